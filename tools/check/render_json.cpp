/*
 * Turns a finished Diagnosis into one indented JSON document. renderJson builds the document from
 * the top and hands each nested part to a small builder, which returns its own JSON value; strings
 * that come from the system or the configuration pass through text on the way. The builders read
 * the diagnosis and keep no state. Null stands for what is absent or could not be told, so a
 * reader can tell it from an empty string, a zero or false.
 */
#include "render.h"

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace check {
namespace {

// Members stay in the order written: readers diff reports by eye too.
using Json = nlohmann::ordered_json;

// A text of the system's as JSON text. Linux names are mostly UTF-8 and are kept when they are;
// any other byte (a byte of Windows' ANSI code page, a stray byte) stands for the code point of
// its number, as it always has in this report.
Json text(const std::string& s) {
    // dump throws on a string that is not valid UTF-8, so the result has to be valid whatever
    // bytes come in. On Linux the bytes C3 A9 are kept as they are, while a lone E9 becomes
    // U+00E9, written as C3 A9.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
#ifndef _WIN32
        if (const std::size_t n = c >= 0x80 ? velq::platform::utf8SequenceAt(s, i) : 0) {
            out.append(s, i, n);
            // The loop adds the last step itself, so a sequence of 3 bytes moves i by 2 here.
            i += n - 1;
            continue;
        }
#endif
        if (c < 0x80) out += static_cast<char>(c);
        else velq::platform::appendUtf8(out, c);
    }
    return out;
}
// An absent value gives null, an empty one gives "".
Json text(const std::optional<std::string>& s) { return s ? text(*s) : Json(nullptr); }

Json entryPoint(const EntryPoint& p) {
    // Made as an array at once: a plain Json is null until something is pushed, and a level that
    // passes nothing must show as [].
    Json passes = Json::array();
    for (const char* pass : passesOf(p.level)) passes.push_back(pass);
    return {{"folder", text(p.folder)},
            {"source", p.source},
            {"level_value", text(p.levelValue)},
            {"level", p.level},
            {"passes", passes},
            {"size_limit", p.sizeLimit},
            {"verdict", nameOf(p.verdict)}};
}

Json logSet(const LogSet& l) {
    return {{"name", text(l.name)},         {"kind", nameOf(l.kind)},        {"size", l.size},
            {"archives", l.archives},       {"archive_bytes", l.archiveBytes}, {"archive_names_free", l.namesFree}};
}

// blocked_by and free_bytes are written in both cases, null when there is nothing to say. log_file
// is left out when the probe has none, and its access, size and kind are left out when the file is
// not there.
Json folder(const FolderProbe& f) {
    Json out = {{"folder", text(f.folder)}, {"existed", f.existed}, {"access", nameOf(f.access)}};
    out["blocked_by"] = f.blockedBy.empty() ? Json(nullptr) : text(f.blockedBy);
    out["free_bytes"] = f.freeBytes ? Json(*f.freeBytes) : Json(nullptr);
    if (const auto& log = f.logFile) {
        Json file = {{"path", text(log->path)}, {"exists", log->exists}};
        if (log->exists) {
            file["access"] = nameOf(log->access);
            file["size"] = log->size;
            file["kind"] = nameOf(log->kind);
        }
        out["log_file"] = file;
    }
    Json logs = Json::array();
    for (const LogSet& l : f.logs) logs.push_back(logSet(l));
    out["logs"] = logs;
    return out;
}

// Used for the general setting and for each application's own, so both have the same shape: the
// text as found beside the number it is read as.
Json limit(const CountSetting& s) {
    return {{"value", text(s.value)}, {"read", s.read}, {"source", s.source}};
}

Json application(const Application& a) {
    Json folders = Json::array();
    for (const FolderProbe& f : a.folders) folders.push_back(folder(f));
    // The library makes an object of a braced list only when each element is a pair that starts
    // with a string. That is why a lone verdict needs doubled braces: {"verdict", x} alone would
    // become an array of two.
    return {{"name", text(a.name)},
            {"section", a.section},
            {"entry_points",
             {{"logFmt", entryPoint(a.logFmt)},
              {"logFmtEx", entryPoint(a.logFmtEx)},
              {"logStringArray", {{"verdict", nameOf(a.logStringArray)}}},
              {"logVectoruchar", {{"verdict", nameOf(a.logVectoruchar)}}},
              {"logOneItem", {{"folder", text(a.oneItemFolder)}, {"verdict", nameOf(a.logOneItem)}}}}},
            {"log_path", text(a.logPath)},
            {"dir_name", text(a.dirName)},
            {"max_archives", limit(a.maxArchives)},
            {"folders", folders},
            {"lock", {{"name", text(a.lock.name)}, {"existed", a.lock.existed ? Json(*a.lock.existed) : Json(nullptr)},
                      {"state", a.lock.state}}},
            {"verdict", nameOf(a.verdict)}};
}

// answers is true for a broker without Probe as well, so answer is the member that tells the two
// apart. In that case version is null although answers is true.
Json broker(const BrokerStatus& b) {
    Json out = {{"where", text(b.where)},
                {"registered", b.registered},
                {"answers", b.answers()},
                {"answer", nameOf(b.answer)},
                {"version", b.answer == BrokerAnswer::Answers ? text(b.version) : Json(nullptr)},
                {"detail", text(b.detail)}};
    // Null means that no hand-off call was tried, which is not the same as tried and refused.
    // Otherwise the method names are the keys.
    if (b.handOff.empty()) {
        out["hand_off"] = nullptr;
    } else {
        Json calls = Json::object();
        for (const HandOffTry& t : b.handOff) calls[t.method] = {{"let_through", t.letThrough}, {"detail", text(t.detail)}};
        out["hand_off"] = calls;
    }
    return out;
}

Json notices(const NoticeRead& n) {
    Json list = Json::array();
    for (const Notice& notice : n.notices) list.push_back({{"time", text(notice.time)}, {"text", text(notice.text)}});
    return {{"source", text(n.source)}, {"available", n.available}, {"detail", text(n.detail)}, {"latest", list}};
}

}  // namespace

std::string renderJson(const Diagnosis& d) {
    Json apps = Json::array();
    for (const Application& a : d.applications) apps.push_back(application(a));
    Json warnings = Json::array();
    for (const Warning& w : d.warnings)
        warnings.push_back({{"code", w.code}, {"line", w.line > 0 ? Json(w.line) : Json(nullptr)}, {"text", text(w.text)}});
    // A warning that belongs to no line carries 0 and is written with a null line. The order of
    // the members here is the order in the report.
    const Json doc = {
        {"config", {{"path", text(d.config.path)}, {"status", nameOf(d.config.status)}}},
        {"size_limit", {{"value", text(d.sizeLimit.value)}, {"read", d.sizeLimit.read}, {"floor", d.sizeLimit.floor}}},
        {"max_archives", limit(d.maxArchives)},
        {"trade_log", {{"path", text(d.tradeLog.path)}, {"source", d.tradeLog.source}, {"limit", d.tradeLog.limit}}},
        {"broker", broker(d.broker)},
        {"notices", notices(d.notices)},
        {"applications", apps},
        {"warnings", warnings},
        {"exit_code", d.exitCode},
    };
    return doc.dump(2) + '\n';
}

}  // namespace check
