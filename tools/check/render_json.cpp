#include "render.h"

#include "platform/platform.h"

#include <cstdio>
#include <vector>

namespace check {
namespace {


void quoted(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
#ifndef _WIN32
                // Linux names are mostly UTF-8: kept as they are when they are.
                if (const std::size_t n = c >= 0x80 ? velq::platform::utf8SequenceAt(s, i) : 0) {
                    out.append(s, i, n);
                    i += n - 1;
                    break;
                }
#endif
                if (c < 0x20 || c >= 0x7F) {
                    // A control byte, or a byte of the ANSI code page: as the code point of that number.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
    }
    out += '"';
}

// Writes one document as it goes: two spaces a level, one member or element a line.
class Writer {
public:
    void beginObject(const char* key = nullptr) { open(key, '{'); }
    void beginArray(const char* key = nullptr) { open(key, '['); }
    void end() {
        const Level level = levels_.back();
        levels_.pop_back();
        if (!level.empty) out_ += '\n' + std::string(levels_.size() * 2, ' ');
        out_ += level.object ? '}' : ']';
    }
    void text(const char* key, const std::string& value) { item(key), quoted(out_, value); }
    void text(const char* key, const char* value) { text(key, std::string(value)); }
    void text(const char* key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
        else null(key);
    }
    void number(const char* key, long long value) { item(key), out_ += std::to_string(value); }
    void flag(const char* key, bool value) { item(key), out_ += value ? "true" : "false"; }
    void flag(const char* key, const std::optional<bool>& value) {
        if (value) flag(key, *value);
        else null(key);
    }
    void null(const char* key) { item(key), out_ += "null"; }
    std::string done() { return std::move(out_) + '\n'; }

private:
    struct Level {
        bool object;
        bool empty = true;
    };
    void item(const char* key) {
        if (levels_.empty()) return;
        Level& level = levels_.back();
        out_ += level.empty ? "\n" : ",\n";
        level.empty = false;
        out_ += std::string(levels_.size() * 2, ' ');
        if (level.object) {
            quoted(out_, key ? key : "");
            out_ += ": ";
        }
    }
    void open(const char* key, char bracket) {
        item(key);
        out_ += bracket;
        levels_.push_back({bracket == '{'});
    }
    std::string out_;
    std::vector<Level> levels_;
};

void entryPoint(Writer& w, const char* name, const EntryPoint& p) {
    w.beginObject(name);
    w.text("folder", p.folder);
    w.text("source", p.source);
    w.text("level_value", p.levelValue);
    w.number("level", p.level);
    w.beginArray("passes");
    for (const char* pass : passesOf(p.level)) w.text(nullptr, pass);
    w.end();
    w.number("size_limit", p.sizeLimit);
    w.text("verdict", nameOf(p.verdict));
    w.end();
}

void verdictOnly(Writer& w, const char* name, Verdict v) {
    w.beginObject(name);
    w.text("verdict", nameOf(v));
    w.end();
}

void application(Writer& w, const Application& a) {
    w.beginObject();
    w.text("name", a.name);
    w.flag("section", a.section);
    w.beginObject("entry_points");
    entryPoint(w, "logFmt", a.logFmt);
    entryPoint(w, "logFmtEx", a.logFmtEx);
    verdictOnly(w, "logStringArray", a.logStringArray);
    verdictOnly(w, "logVectoruchar", a.logVectoruchar);
    w.beginObject("logOneItem");
    w.text("folder", a.oneItemFolder);
    w.text("verdict", nameOf(a.logOneItem));
    w.end();
    w.end();
    w.text("log_path", a.logPath);
    w.text("dir_name", a.dirName);
    w.beginArray("folders");
    for (const FolderProbe& f : a.folders) {
        w.beginObject();
        w.text("folder", f.folder);
        w.flag("existed", f.existed);
        w.text("access", nameOf(f.access));
        if (const auto& log = f.logFile) {
            w.beginObject("log_file");
            w.text("path", log->path);
            w.flag("exists", log->exists);
            if (log->exists) {
                w.text("access", nameOf(log->access));
                w.number("size", static_cast<long long>(log->size));
            }
            w.end();
        }
        w.end();
    }
    w.end();
    w.beginObject("lock");
    w.text("name", a.lock.name);
    w.flag("existed", a.lock.existed);
    w.text("state", a.lock.state);
    w.end();
    w.text("verdict", nameOf(a.verdict));
    w.end();
}

}  // namespace

std::string renderJson(const Diagnosis& d) {
    Writer w;
    w.beginObject();
    w.beginObject("config");
    w.text("path", d.config.path);
    w.text("status", nameOf(d.config.status));
    w.end();
    w.beginObject("size_limit");
    w.text("value", d.sizeLimit.value);
    w.number("read", d.sizeLimit.read);
    w.number("floor", d.sizeLimit.floor);
    w.end();
    w.beginObject("trade_log");
    w.text("path", d.tradeLog.path);
    w.text("source", d.tradeLog.source);
    w.number("limit", d.tradeLog.limit);
    w.end();
    w.beginObject("broker");
    w.text("where", d.broker.where);
    w.flag("registered", d.broker.registered);
    w.flag("answers", d.broker.answers());
    w.text("answer", nameOf(d.broker.answer));
    w.text("version", d.broker.answer == BrokerAnswer::Answers ? std::optional<std::string>(d.broker.version)
                                                                : std::nullopt);
    w.text("detail", d.broker.detail);
    w.end();
    w.beginArray("applications");
    for (const Application& a : d.applications) application(w, a);
    w.end();
    w.beginArray("warnings");
    for (const Warning& warning : d.warnings) {
        w.beginObject();
        w.text("code", warning.code);
        if (warning.line > 0) w.number("line", warning.line);
        else w.null("line");
        w.text("text", warning.text);
        w.end();
    }
    w.end();
    w.number("exit_code", d.exitCode);
    w.end();
    return w.done();
}

}  // namespace check
