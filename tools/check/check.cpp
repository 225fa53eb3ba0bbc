// velqlog-check: says what the library of this build would do with the records of one
// application, or of every application the configuration names, and why it would drop them.
// Every value comes from the library's own functions; the file is scanned here only to point at
// the lines that make records disappear.
//
//   velqlog-check [--json] [--config FILE] [--log NAME] [APPLICATION...]
//
// Exit code: 0 when the records of every application checked would be written, 1 when some
// would be dropped or handed to the broker service, 2 on bad usage.
#include <cstdint>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "core/logger_state.h"
#include "ini_scan.h"
#include "perapp/log_fmt_ex.h"
#include "platform/platform.h"
#include "probe.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace fs = std::filesystem;
using velq::platform::kPathSeparator;

namespace {

constexpr char kPublic[] = "PublicConfig";
constexpr char kTrade[] = "QOJConfig";
const char* const kLevelWords[] = {"error", "warning", "trace"};

// ---- Output: one tree, printed as text or JSON ----------------------------------------------

struct Node {
    enum Kind { Null, Bool, Number, Text, Array, Object } kind = Null;
    bool flag = false;
    long long number = 0;
    std::string text;
    std::deque<std::pair<std::string, Node>> items;  // keys unused in arrays; a deque keeps references to them

    static Node of(bool b) { Node n; n.kind = Bool; n.flag = b; return n; }
    static Node of(long long v) { Node n; n.kind = Number; n.number = v; return n; }
    static Node of(const std::string& s) { Node n; n.kind = Text; n.text = s; return n; }
    static Node of(const char* s) { return of(std::string(s)); }
    static Node of(std::optional<std::string> s) { return s ? of(*s) : Node(); }
    static Node object() { Node n; n.kind = Object; return n; }
    static Node array() { Node n; n.kind = Array; return n; }
    template <typename T> Node& set(const std::string& key, T value) { return add(key, of(value)); }
    Node& add(const std::string& key, Node node) { items.emplace_back(key, std::move(node)); return items.back().second; }
    Node& push(Node node) { return add("", std::move(node)); }
};

#ifndef _WIN32
// The length of the UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}
#endif

void jsonText(std::string& out, const std::string& s) {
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
                if (const std::size_t n = c >= 0x80 ? utf8Length(s, i) : 0) {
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

void json(std::string& out, const Node& n, int depth) {
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    switch (n.kind) {
        case Node::Null: out += "null"; break;
        case Node::Bool: out += n.flag ? "true" : "false"; break;
        case Node::Number: out += std::to_string(n.number); break;
        case Node::Text: jsonText(out, n.text); break;
        case Node::Array:
        case Node::Object: {
            const bool object = n.kind == Node::Object;
            out += object ? '{' : '[';
            if (n.items.empty()) { out += object ? '}' : ']'; break; }
            bool first = true;
            for (const auto& [key, child] : n.items) {
                out += first ? "\n" : ",\n";
                first = false;
                out += pad;
                if (object) {
                    jsonText(out, key);
                    out += ": ";
                }
                json(out, child, depth + 1);
            }
            out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' ') + (object ? '}' : ']');
        }
    }
}

// ---- Reading the file as the library does -----------------------------------------------------

// The value the library's reader gives, or nothing when the key is absent.
std::optional<std::string> readRaw(const std::string& file, const std::string& section, const char* key) {
    static const char kAbsent[] = "\x01";
    std::string value = velq::platform::readIniString(file, section.c_str(), key, kAbsent);
    if (value == kAbsent) return std::nullopt;
    return value;
}

struct ConfigFile {
    std::string path;
    std::string status;  // read, missing, not_a_file, unreadable
    std::vector<check::IniLine> lines;
};

ConfigFile inspectConfig(const std::string& path) {
    ConfigFile c{path, "read", {}};
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        c.status = "missing";
    } else if (!fs::is_regular_file(st)) {
        c.status = "not_a_file";
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            c.status = "unreadable";
        } else {
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) c.status = "unreadable";
            else c.lines = check::scanIni(bytes);
        }
    }
    return c;
}

// ---- Warnings -----------------------------------------------------------------------------

struct Warnings {
    Node list = Node::array();
    int count = 0;
    void add(const char* code, int line, const std::string& text) {
        Node& w = list.push(Node::object());
        w.set("code", code);
        w.add("line", line > 0 ? Node::of(static_cast<long long>(line)) : Node());
        w.set("text", text);
        ++count;
    }
};

struct KnownKey {
    const char* section;  // nullptr: an application's section
    const char* key;
};
const KnownKey kKnownKeys[] = {{kPublic, "LogPath"},   {kPublic, "LogFileMaxSize"}, {kTrade, "TradeLogPath"},
                               {nullptr, "DirName"},   {nullptr, "LogLevel"}};

bool isSharedSection(const std::string& name) { return check::sameName(name, kPublic) || check::sameName(name, kTrade); }

std::string where(const check::IniLine& l) { return "line " + std::to_string(l.number) + " [" + l.section + "] "; }

// What a value holds that the reader keeps although its writer did not mean it to.
void valueWarnings(Warnings& w, const check::IniLine& l, const std::string& read) {
    const std::string& v = l.value;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if ((v[i] == ';' || v[i] == '#') && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
            w.add("trailing-comment", l.number,
                  where(l) + l.key + "=" + v + ": the reader has no comments, '" + v.substr(i) +
                      "' is part of the value; put comments on lines of their own");
            break;
        }
    }
    if (read.find_first_of("\"'") != std::string::npos)
        w.add("quote-in-value", l.number,
              where(l) + l.key + "=" + v + ": quotes are removed only when one pair encloses the whole value; " +
                  "the value read is " + read);
    if (v.size() > 259)
        w.add("value-cut", l.number, where(l) + l.key + ": the reader keeps only the first 259 bytes of the value");
}

void levelWarnings(Warnings& w, const check::IniLine& l, const std::string& read) {
    bool caseBlind = false, exact = false;
    for (const char* word : kLevelWords) {
        caseBlind = caseBlind || velq::platform::sameWord(read, word);
        exact = exact || read == word;
    }
    if (!caseBlind)
        w.add("unknown-level", l.number,
              where(l) + "LogLevel=" + l.value + ": not one of error, warning, trace: logFmt, logStringArray and "
                  "logVectoruchar drop every record, logFmtEx writes errors only");
    else if (!exact)
        w.add("level-case", l.number,
              where(l) + "LogLevel=" + l.value + ": logFmt compares without case, logFmtEx exactly: logFmtEx "
                  "writes errors only; write it in lower case");
}

void sizeWarnings(Warnings& w, const check::IniLine& l, const std::string& read, uint32_t value) {
    std::size_t i = 0;
    while (i < read.size() && static_cast<unsigned char>(read[i]) <= 0x20) ++i;
    if (i < read.size() && (read[i] == '+' || read[i] == '-')) ++i;
    std::string digits = "0123456789";
    if (read.compare(i, 2, "0x") == 0) digits = "0123456789abcdefABCDEF", i += 2;
    else if (read.compare(i, 2, "0o") == 0) digits = "01234567", i += 2;
    else if (read.compare(i, 2, "0b") == 0) digits = "01", i += 2;
    if (read.empty()) return;
    if (i == read.size() || read.find_first_not_of(digits, i) != std::string::npos)
        w.add("size-not-number", l.number,
              where(l) + "LogFileMaxSize=" + l.value + ": not a plain number: read as " + std::to_string(value) +
                  " (the digits up to the first other character)");
}

// Keys of one section that the library does not read but probably meant to.
void keyWarnings(Warnings& w, const check::IniLine& l, bool shared) {
    // Empty names and lines commented out on purpose are no misspellings.
    if (l.key.empty() || l.key[0] == ';' || l.key[0] == '#') return;
    for (const KnownKey& k : kKnownKeys) {
        const bool here = shared ? (k.section && check::sameName(k.section, l.section)) : !k.section;
        if (here && check::sameName(l.key, k.key)) return;  // a key the library reads here
    }
    for (const KnownKey& k : kKnownKeys) {
        const bool here = shared ? (k.section && check::sameName(k.section, l.section)) : !k.section;
        if (!here && check::sameName(l.key, k.key)) {
            w.add("misplaced-key", l.number,
                  where(l) + l.key + ": the library reads " + k.key + " only in " +
                      (k.section ? "[" + std::string(k.section) + "]" : std::string("an application's section")));
            return;
        }
    }
    for (const KnownKey& k : kKnownKeys) {
        const bool here = shared ? (k.section && check::sameName(k.section, l.section)) : !k.section;
        if (here && check::nearMiss(l.key, k.key)) {
            w.add("near-miss-key", l.number,
                  where(l) + l.key + ": not a key the library reads; did you mean " + k.key + "?");
            return;
        }
    }
}

// Scans the lines of the sections the library reads for these applications.
void scanWarnings(Warnings& w, const ConfigFile& c, const std::vector<std::string>& apps) {
    if (c.status != "read") return;
    std::vector<std::string> seenSections;
    bool firstOfName = false;
    bool relevant = false;
    bool shared = false;
    std::vector<std::string> keysSeen;
    for (const check::IniLine& l : c.lines) {
        if (l.header) {
            firstOfName = true;
            for (const std::string& s : seenSections)
                if (check::sameName(s, l.section)) firstOfName = false;
            seenSections.push_back(l.section);
            shared = isSharedSection(l.section);
            relevant = shared;
            for (const std::string& a : apps) relevant = relevant || check::sameName(a, l.section);
            keysSeen.clear();
            if (relevant && !firstOfName)
                w.add("duplicate-section", l.number,
                      "line " + std::to_string(l.number) + ": a second [" + l.section +
                          "]: only the first section of a name is read, these lines are ignored");
            continue;
        }
        if (l.brokenHeader)
            w.add("broken-header", l.number,
                  "line " + std::to_string(l.number) + ": " + l.key + ": a header needs its ']': this line starts no "
                  "section and the lines after it stay in [" + l.section + "]");
        if (!relevant || !firstOfName || l.section.empty()) continue;
        keyWarnings(w, l, shared);
        bool repeated = false;
        for (const std::string& k : keysSeen) repeated = repeated || check::sameName(k, l.key);
        if (repeated) {
            w.add("duplicate-key", l.number, where(l) + l.key + ": a repeated key: the first one is read");
            continue;
        }
        keysSeen.push_back(l.key);
        const bool known = [&] {
            for (const KnownKey& k : kKnownKeys)
                if (check::sameName(l.key, k.key)) return true;
            return false;
        }();
        if (!known) continue;
        if (!l.hasEquals) {
            w.add("key-without-value", l.number,
                  where(l) + l.key + ": no '=': the key reads as absent, and hides a later " + l.key + "=...");
            continue;
        }
        const std::string section = l.section;
        std::string read = velq::platform::readIniString(c.path, section.c_str(), l.key.c_str(), "");
        valueWarnings(w, l, read);
        if (!shared && check::sameName(l.key, "LogLevel")) levelWarnings(w, l, read);
        if (shared && check::sameName(l.key, "LogFileMaxSize"))
            sizeWarnings(w, l, read, velq::platform::readIniUnsigned(c.path, kPublic, "LogFileMaxSize", 1048576));
    }
    for (const char* wanted : {kPublic, kTrade}) {
        bool present = false;
        for (const std::string& s : seenSections) present = present || check::sameName(s, wanted);
        if (present) continue;
        std::string hint;
        for (const check::IniLine& l : c.lines)
            if (l.header && check::nearMiss(l.section, wanted) && hint.empty())
                hint = "; [" + l.section + "] at line " + std::to_string(l.number) + " is not read as it";
        if (!hint.empty() || check::sameName(wanted, kPublic))
            w.add(check::sameName(wanted, kPublic) ? "absent-public-section" : "absent-trade-section", 0,
                  std::string("no [") + wanted + "] section" +
                      (check::sameName(wanted, kPublic)
                           ? ": no LogPath (logFmt writes under the fallback root, logFmtEx into it) and the default size limit"
                           : ": the trade log is the fallback one") +
                      hint);
    }
}

// ---- Files and folders --------------------------------------------------------------------

bool isRelative(const std::string& folder) {
#ifdef _WIN32
    return !(folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) &&
           folder.compare(0, 2, "\\\\") != 0;
#else
    return folder.empty() || folder[0] != '/';
#endif
}

const char* openResultName(velq::platform::OpenResult r) {
    switch (r) {
        case velq::platform::OpenResult::Opened: return "writable";
        case velq::platform::OpenResult::AccessDenied: return "denied";
        case velq::platform::OpenResult::Missing: return "cannot_make";
        default: return "failed";
    }
}

// Whether this account may create and append to a log file in folder, found with a file of the
// check's own that it removes again: a probe of the log file's own name could be opened by a writer
// between the check's open and its removal, and that writer's record would be lost with it.
// Folders the check had to make are removed again when still empty. With a log name, an existing
// log file is opened for appending too, and nothing is written.
Node probeFolder(const std::string& folder, const std::string& logName, velq::platform::OpenResult& result) {
    Node n = Node::object();
    n.set("folder", folder);
    std::error_code ec;
    std::vector<fs::path> missing;
    fs::path p = fs::path(folder).parent_path();  // the folder without its separator
    while (!p.empty() && !fs::exists(p, ec) && p != p.parent_path()) {
        missing.push_back(p);
        p = p.parent_path();
    }
    n.set("existed", missing.empty());
    const std::string probe = folder + ".velqlog-check-" + std::to_string(velq::platform::processId()) + ".probe";
    {
        velq::platform::LogFile file(probe.c_str(), folder);
        result = file.result();
    }
    if (result == velq::platform::OpenResult::Opened) fs::remove(probe, ec);
    for (const fs::path& made : missing) fs::remove(made, ec);  // deepest first; only when empty
    n.set("access", openResultName(result));
    if (!logName.empty()) {
        const std::string path = velq::logFilePath(folder, logName);
        Node& file = n.add("log_file", Node::object());
        file.set("path", path);
        const bool exists = velq::platform::pathExists(path);
        file.set("exists", exists);
        if (exists) {
            velq::platform::LogFile log(path.c_str());
            file.set("access", openResultName(log.result()));
            file.set("size", static_cast<long long>(velq::platform::fileSize(path)));
            if (log.result() != velq::platform::OpenResult::Opened && result == velq::platform::OpenResult::Opened)
                result = log.result();
        }
    }
    return n;
}

// ---- One application ----------------------------------------------------------------------

Node passesOf(int32_t level) {
    Node list = Node::array();
    const char* names[] = {"error", "notice", "trace"};
    for (int32_t l = velq::LevelError; l <= velq::LevelTrace; ++l)
        if (l <= level) list.push(Node::of(names[l - 1]));
    return list;
}

struct AppResult {
    Node node = Node::object();
    std::string verdict;
};

std::string verdictOf(bool anyPasses, velq::platform::OpenResult access, bool forwards) {
    if (!anyPasses) return "dropped";
    if (access == velq::platform::OpenResult::Opened) return "written";
    if (access == velq::platform::OpenResult::AccessDenied && forwards) return "handed_off";
    return "dropped";
}

AppResult checkApplication(const std::string& app, const ConfigFile& c, const std::string& configOverride,
                           const std::string& logName, Warnings& w) {
    AppResult r;
    Node& n = r.node;
    n.set("name", app);
    bool section = false;
    for (const check::IniLine& l : c.lines) section = section || (l.header && check::sameName(l.section, app));
    n.set("section", section);
    if (!section && c.status == "read") {
        std::string hint;
        for (const check::IniLine& l : c.lines)
            if (l.header && !isSharedSection(l.section) && check::nearMiss(l.section, app) && hint.empty())
                hint = "; [" + l.section + "] at line " + std::to_string(l.number) + " is another name";
        w.add("absent-section", 0,
              "no [" + app + "] section: logFmt drops every record (no LogLevel), logFmtEx writes errors only, "
              "both without a DirName" + hint);
    }

    // logFmt's own refresh, through the library: a record of a level no setting lets through makes it
    // read the folder, the level and the limit, and write nothing.
    velq::LoggerState state;
    if (!configOverride.empty()) state.configPath = configOverride;
    state.appName = app;
    state.refreshTick = velq::platform::tickCount() - velq::kRefreshIntervalMs - 1;
    velq::logFmt(state,
                 velq::CallSite{"velqlog-check", __FILE__, __LINE__, __func__, std::numeric_limits<int32_t>::max(), 0},
                 "%s", "");
    std::string fmtFolder;
    int32_t fmtLevel;
    uint32_t fmtLimit;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        fmtFolder = state.logFolder;
        fmtLevel = state.configuredLevel;
        fmtLimit = std::max(state.maxFileSize, velq::kSmallestSizeLimit);
    }
    const velq::AppSettings ex = velq::appSettings(state, app);
    const std::string& exFolder = ex.folder;
    const int32_t exLevel = ex.level;
    const uint64_t exLimit = ex.sizeLimit;

    const std::string cfg = velq::configFilePath(state);
    const std::optional<std::string> logPath = readRaw(cfg, kPublic, "LogPath");
    const std::optional<std::string> dirName = readRaw(cfg, app, "DirName");
    const std::optional<std::string> levelValue = readRaw(cfg, app, "LogLevel");
    if (section && !levelValue)
        w.add("absent-level", 0, "[" + app + "] has no LogLevel: logFmt drops every record, logFmtEx writes errors only");
    const bool fmtFromRoot = velq::readSettings(cfg, app, velq::SettingsRule::Process).folderConfigured;
    const bool exFromRoot = velq::readSettings(cfg, app, velq::SettingsRule::Application).folderConfigured;
    const bool dirUsedFmt = dirName && !velq::platform::sameWord(*dirName, "empty");
    const bool dirUsedEx = dirName && *dirName != "empty";

    Node& points = n.add("entry_points", Node::object());
    auto entryPoint = [&](const char* name, const std::string& folder, bool fromRoot, bool dirUsed, int32_t level,
                          long long limit) -> Node& {
        Node& e = points.add(name, Node::object());
        e.set("folder", folder);
        e.set("source", fromRoot ? (dirUsed ? "LogPath+DirName" : "LogPath") : "fallback");
        e.set("level_value", levelValue);
        e.set("level", static_cast<long long>(level));
        e.add("passes", passesOf(level));
        e.set("size_limit", limit);
        return e;
    };
    Node& fmt = entryPoint("logFmt", fmtFolder, fmtFromRoot, dirUsedFmt, fmtLevel, static_cast<long long>(fmtLimit));
    Node& fx = entryPoint("logFmtEx", exFolder, exFromRoot, dirUsedEx, exLevel, static_cast<long long>(exLimit));
    n.set("log_path", logPath);
    n.set("dir_name", dirName);
    for (const std::string& folder : {fmtFolder, exFolder})
        if (isRelative(folder))
            w.add("relative-folder", 0,
                  app + ": the folder " + folder + " is relative: each process writes under its own working folder");

    // The folders, each tried once.
    velq::platform::OpenResult fmtAccess, exAccess;
    Node& folders = n.add("folders", Node::array());
    folders.push(probeFolder(fmtFolder, logName, fmtAccess));
    if (exFolder != fmtFolder) folders.push(probeFolder(exFolder, logName, exAccess));
    else exAccess = fmtAccess;

    fmt.set("verdict", verdictOf(fmtLevel >= velq::LevelError, fmtAccess, true));
    fx.set("verdict", verdictOf(exLevel >= velq::LevelError, exAccess, true));
    const std::string traceVerdict = verdictOf(fmtLevel >= velq::LevelTrace, fmtAccess, true);
    points.add("logStringArray", Node::object()).set("verdict", traceVerdict);
    points.add("logVectoruchar", Node::object()).set("verdict", traceVerdict);
    Node& one = points.add("logOneItem", Node::object());
    one.set("folder", fmtFolder);
    one.set("verdict", verdictOf(true, fmtAccess, false));  // no level, no broker

    // The application's lock, tried without waiting and let go at once.
    Node& lock = n.add("lock", Node::object());
    const std::string lockName = velq::processLockName(app);
    lock.set("name", lockName);
    const std::optional<bool> existed = check::namedLockExists(lockName);
    lock.add("existed", existed ? Node::of(*existed) : Node());
    if (existed && !*existed) {
        // Nobody has made it, so nobody holds it; making it here would leave an object behind.
        lock.set("state", "free");
    } else if (auto handle = velq::platform::openNamedLock(lockName)) {
        const velq::platform::WaitResult got = velq::platform::waitFor(*handle, 0);
        const bool owned = got == velq::platform::WaitResult::Acquired || got == velq::platform::WaitResult::Abandoned;
        if (owned) velq::platform::release(*handle);
        lock.set("state", owned ? (got == velq::platform::WaitResult::Abandoned ? "free_abandoned" : "free")
                                : got == velq::platform::WaitResult::TimedOut ? "held" : "failed");
    } else {
        lock.set("state", "refused");
    }

    const bool fmtWritten = fmtLevel >= velq::LevelError && fmtAccess == velq::platform::OpenResult::Opened;
    const bool exWritten = exLevel >= velq::LevelError && exAccess == velq::platform::OpenResult::Opened;
    if (fmtWritten && exWritten) r.verdict = "written";
    else if (fmtAccess == velq::platform::OpenResult::AccessDenied || exAccess == velq::platform::OpenResult::AccessDenied)
        r.verdict = "handed_off";
    else r.verdict = "dropped";
    n.set("verdict", r.verdict);
    return r;
}

// ---- Text form ----------------------------------------------------------------------------

const Node* field(const Node& n, const std::string& key) {
    for (const auto& [k, v] : n.items)
        if (k == key) return &v;
    return nullptr;
}

std::string textOf(const Node* n) {
    if (!n) return "";
    switch (n->kind) {
        case Node::Null: return "(absent)";
        case Node::Bool: return n->flag ? "yes" : "no";
        case Node::Number: return std::to_string(n->number);
        case Node::Text: return n->text;
        default: {
            std::string s;
            for (const auto& item : n->items) s += (s.empty() ? "" : ", ") + textOf(&item.second);
            return s.empty() ? "nothing" : s;
        }
    }
}

std::string textReport(const Node& root) {
    std::ostringstream o;
    const Node& cfg = *field(root, "config");
    o << "configuration: " << textOf(field(cfg, "path")) << " (" << textOf(field(cfg, "status")) << ")\n";
    const Node& size = *field(root, "size_limit");
    o << "LogFileMaxSize: " << textOf(field(size, "value")) << ", read as " << textOf(field(size, "read"))
      << "; floor " << textOf(field(size, "floor")) << "\n";
    const Node& trade = *field(root, "trade_log");
    o << "trade log: " << textOf(field(trade, "path")) << " (" << textOf(field(trade, "source")) << "), emptied at "
      << textOf(field(trade, "limit")) << " bytes\n";
    const Node& broker = *field(root, "broker");
    o << "broker: " << textOf(field(broker, "where")) << ": registered " << textOf(field(broker, "registered"))
      << ", answers " << textOf(field(broker, "answers"));
    if (!textOf(field(broker, "detail")).empty()) o << " (" << textOf(field(broker, "detail")) << ")";
    o << "\n";
    for (const auto& item : field(root, "applications")->items) {
        const Node& app = item.second;
        o << "\napplication " << textOf(field(app, "name")) << ": records " << textOf(field(app, "verdict")) << "\n";
        o << "  section: " << (field(app, "section")->flag ? "present" : "absent") << "; LogPath "
          << textOf(field(app, "log_path")) << ", DirName " << textOf(field(app, "dir_name")) << "\n";
        const Node& points = *field(app, "entry_points");
        for (const char* name : {"logFmt", "logFmtEx"}) {
            const Node& p = *field(points, name);
            o << "  " << name << ": folder " << textOf(field(p, "folder")) << " (" << textOf(field(p, "source"))
              << "); LogLevel " << textOf(field(p, "level_value")) << " -> level " << textOf(field(p, "level"))
              << ", passes " << textOf(field(p, "passes")) << "; size limit " << textOf(field(p, "size_limit"))
              << "; " << textOf(field(p, "verdict")) << "\n";
        }
        for (const char* name : {"logStringArray", "logVectoruchar", "logOneItem"})
            o << "  " << name << ": " << textOf(field(*field(points, name), "verdict")) << "\n";
        for (const auto& f : field(app, "folders")->items) {
            o << "  folder " << textOf(field(f.second, "folder")) << ": " << textOf(field(f.second, "access"))
              << (field(f.second, "existed")->flag ? "" : " (not there yet: the library makes it)") << "\n";
            if (const Node* log = field(f.second, "log_file"))
                o << "    " << textOf(field(*log, "path")) << ": "
                  << (field(*log, "exists")->flag ? textOf(field(*log, "access")) + ", " + textOf(field(*log, "size")) + " bytes"
                                                  : std::string("not there yet"))
                  << "\n";
        }
        const Node& lock = *field(app, "lock");
        o << "  lock " << textOf(field(lock, "name")) << ": existed " << textOf(field(lock, "existed")) << ", now "
          << textOf(field(lock, "state")) << "\n";
    }
    const Node& warnings = *field(root, "warnings");
    if (!warnings.items.empty()) o << "\n";
    for (const auto& item : warnings.items)
        o << "warning [" << textOf(field(item.second, "code")) << "] " << textOf(field(item.second, "text")) << "\n";
    return o.str();
}

int usage(const char* message) {
    std::fprintf(stderr,
                 "velqlog-check: %s\n"
                 "usage: velqlog-check [--json] [--config FILE] [--log NAME] [APPLICATION...]\n"
                 "  Without an application, every application section of the configuration is checked.\n"
                 "  --config FILE  check FILE instead of the machine's configuration file\n"
                 "  --log NAME     also try the existing log file NAME.log in each folder\n"
                 "  exit 0: records written; 1: some dropped or handed to the broker; 2: bad usage\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    std::string configOverride, logName;
    std::vector<std::string> apps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") asJson = true;
        else if (arg == "--config" || arg == "--log") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage(("missing value for " + arg).c_str());
            (arg == "--config" ? configOverride : logName) = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage("says what happens to an application's records");
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else {
            apps.push_back(arg);
        }
    }
    if (!logName.empty() && logName.find_first_of("/\\") != std::string::npos)
        return usage("a log name has no folder in it");

    velq::LoggerState state;
    if (!configOverride.empty()) state.configPath = configOverride;
    const ConfigFile config = inspectConfig(velq::configFilePath(state));
    Warnings warnings;
    if (config.status != "read")
        warnings.add(("config-" + std::string(config.status == "missing" ? "missing"
                                             : config.status == "not_a_file" ? "not-a-file" : "unreadable")).c_str(),
                     0,
                     config.path + ": " + config.status +
                         ": logFmt drops every record (no level), logFmtEx writes errors into the fallback root");

    bool named = !apps.empty();
    if (!named) {
        for (const check::IniLine& l : config.lines) {
            if (!l.header || l.section.empty() || isSharedSection(l.section)) continue;
            bool seen = false;
            for (const std::string& a : apps) seen = seen || check::sameName(a, l.section);
            if (!seen) apps.push_back(l.section);
        }
        if (apps.empty()) warnings.add("no-application", 0, "the configuration names no application");
    }
    scanWarnings(warnings, config, apps);

    Node root = Node::object();
    Node& cfg = root.add("config", Node::object());
    cfg.set("path", config.path);
    cfg.set("status", config.status);

    Node& size = root.add("size_limit", Node::object());
    const std::optional<std::string> sizeValue = readRaw(config.path, kPublic, "LogFileMaxSize");
    const uint32_t sizeRead = velq::readSettings(config.path, {}, velq::SettingsRule::Process).sizeRead;
    size.set("value", sizeValue);
    size.set("read", static_cast<long long>(sizeRead));
    size.set("floor", static_cast<long long>(velq::kSmallestSizeLimit));
    if (sizeValue && sizeRead == 0)
        warnings.add("size-zero", 0,
                     "LogFileMaxSize reads as 0: logFmt keeps the limit it had (1048576 at start), logFmtEx uses 102400");
    else if (sizeRead > 0 && sizeRead < velq::kSmallestSizeLimit)
        warnings.add("size-below-floor", 0, "LogFileMaxSize " + std::to_string(sizeRead) + " is below the floor: 102400 is used");
    else if (sizeRead > 0x7FFFFFFFu)
        warnings.add("size-too-large", 0,
                     "LogFileMaxSize " + std::to_string(sizeRead) + " is above 2147483647: logFmtEx reads it as negative and uses 102400");

    Node& trade = root.add("trade_log", Node::object());
    const std::optional<std::string> tradeValue = readRaw(config.path, kTrade, "TradeLogPath");
    const std::string tradePath = velq::tradeLogPath(state);
    trade.set("path", tradePath);
    trade.set("source", !tradeValue || velq::platform::sameWord(*tradeValue, "empty") ? "fallback"
                        : tradeValue->empty()                                          ? "blank"
                                                                                       : "TradeLogPath");
    trade.set("limit", static_cast<long long>(velq::kTradeLogLimit));
    if (tradeValue && tradeValue->empty())
        warnings.add("trade-log-blank", 0, "TradeLogPath is blank: logTradeInfo writes nothing");

    const check::BrokerStatus broker = check::probeBroker();
    Node& b = root.add("broker", Node::object());
    b.set("where", broker.where);
    b.set("registered", broker.registered);
    b.set("answers", broker.answers);
    b.set("detail", broker.detail);

    Node& list = root.add("applications", Node::array());
    bool allWritten = !apps.empty();
    for (const std::string& app : apps) {
        AppResult r = checkApplication(app, config, configOverride, logName, warnings);
        allWritten = allWritten && r.verdict == "written";
        if (r.verdict == "handed_off" && !broker.answers)
            warnings.add("broker-absent", 0, app + ": its log folder refuses this account and the broker does not answer: "
                                                  "its records are lost");
        list.push(std::move(r.node));
    }
    const int exitCode = allWritten ? 0 : 1;
    root.add("warnings", std::move(warnings.list));
    root.set("exit_code", static_cast<long long>(exitCode));

    std::string out;
    if (asJson) {
        json(out, root, 0);
        out += '\n';
    } else {
        out = textReport(root);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return exitCode;
}
