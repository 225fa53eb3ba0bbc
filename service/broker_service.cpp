#include "broker_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "auxiliary/auxiliary.h"
#include "broker/broker_address.h"
#include "core/settings.h"
#include "ground/ground.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velqbroker {
namespace {

constexpr std::size_t kMostCallers = 4096;  // beyond this the bounds start afresh for everyone
constexpr std::size_t kMostNoted = 1024;
constexpr uint32_t kNotedForMs = 3600 * 1000;  // a caller noted once is noted again an hour later
// Named locks the service holds open. Each is a System V segment and a shared-memory name of the
// machine's, which stay after the service (another writer may be using them): the service makes
// them only for applications the configuration names, and at most this many.
constexpr std::size_t kMostLocks = 256;
// Applications whose last whole reading of the configuration is kept: the names are the callers'.
constexpr std::size_t kMostSettled = 256;

bool isDeviceName(std::string_view name) {
    // Windows opens these as devices whatever extension follows.
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices)
        if (stem == device) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

const char* serviceVersion() { return VELQLOG_BROKER_VERSION; }

const char* verdictName(Verdict verdict) {
    static const char* const kNames[] = {"written",      "bad-name",     "bad-line",     "forged-pid",
                                         "not-a-record", "rate-limited", "byte-limited", "write-failed",
                                         "unverified",   "forged-name",  "below-level",  "too-many-logs"};
    static_assert(sizeof kNames / sizeof kNames[0] == kVerdicts);
    return kNames[static_cast<int>(verdict)];
}

bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option.empty()) continue;  // an activation file's trailing blank
        if (i + 1 >= args.size()) {
            error = "no value for " + option;
            return false;
        }
        const std::string& text = args[++i];
        if (option == "--log") {
            out.logFile = text;
            continue;
        }
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(value >= 0)) {
            error = "bad value for " + option + ": " + text;
            return false;
        }
        if (option == "--rate") out.limits.recordsPerSecond = value;
        else if (option == "--burst") out.limits.recordBurst = value;
        else if (option == "--byte-rate") out.limits.bytesPerSecond = value;
        else if (option == "--byte-burst") out.limits.byteBurst = value;
        else if (option == "--busy-ms") out.limits.busyMsPerSecond = value;
        else if (option == "--busy-burst-ms") out.limits.busyBurstMs = value;
        else if (option == "--trade-byte-rate") out.limits.tradeBytesPerSecond = value;
        else if (option == "--trade-byte-burst") out.limits.tradeByteBurst = value;
        else if (option == "--new-logs") out.limits.newLogs = value;
        else if (option == "--new-log-seconds") out.limits.newLogSeconds = value;
        else if (option == "--report-seconds") out.limits.reportSeconds = static_cast<uint32_t>(value);
        else if (option == "--idle-seconds") out.idleSeconds = value;
        else {
            error = "unknown option " + option;
            return false;
        }
    }
    return true;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() > kLongestName || name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return name != "." && !isDeviceName(name);
}

std::string programNameOf(std::string_view path) {
    constexpr std::string_view kReplaced = " (deleted)";
    if (path.size() > kReplaced.size() && path.substr(path.size() - kReplaced.size()) == kReplaced)
        path.remove_suffix(kReplaced.size());
    return std::string(velq::ground::nameOf(path, velq::ground::Separators::Slash));
}

int32_t levelOfRecord(std::string_view line) {
    constexpr std::string_view kLevelField = "] [loglevel=";
    const std::size_t at = line.find(kLevelField);
    if (at == std::string_view::npos) return velq::LevelError;
    const std::string_view word = line.substr(at + kLevelField.size());
    for (int32_t level : {velq::LevelNotice, velq::LevelTrace}) {
        const std::string_view name = velq::levelName(level);
        if (word.substr(0, name.size()) == name) return level;
    }
    return velq::LevelError;
}

std::string withWriterPid(std::string_view line, int64_t pid) {
    velq::RecordWriter writer;
    if (!velq::readRecordWriter(line, writer)) return std::string(line);
    // The digits follow the name and its colon, up to the thread field.
    const std::size_t digits = static_cast<std::size_t>(writer.processName.data() - line.data()) +
                               writer.processName.size() + 1;
    const std::size_t end = line.find(") tid(", digits);
    std::string out(line.substr(0, digits));
    out += std::to_string(pid);
    out.append(line.substr(end));
    return out;
}

bool isAbsoluteFolder(std::string_view folder) {
    if (velq::platform::kPathSeparator == '/') return !folder.empty() && folder[0] == '/';
    const bool drive = folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
    const bool share = folder.size() >= 2 && folder[0] == '\\' && folder[1] == '\\';
    return drive || share;
}

bool hasControlCharacter(std::string_view line) {
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        const auto next = i + 1 < n ? static_cast<unsigned char>(line[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
        if (c == 0xE2 && next == 0x80 && i + 2 < n &&
            (static_cast<unsigned char>(line[i + 2]) == 0xA8 || static_cast<unsigned char>(line[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

BrokerService::BrokerService(const Limits& limits, std::function<void(const std::string&)> note,
                             ProcessInspector inspect)
    : limits_(limits), note_(std::move(note)), inspect_(std::move(inspect)), lastReport_(velq::platform::tickCount()) {}

Verdict BrokerService::count(const Caller& caller, Verdict verdict, std::size_t bytes) {
    if (verdict == Verdict::Written) return verdict;
    if (refused_.size() >= kMostCallers && !refused_.count(caller.key)) summarise(true);
    Counts& counts = refused_[caller.key];
    ++counts.refused[static_cast<int>(verdict)];
    counts.refusedBytes += bytes;
    counts.identity = caller.identity;
    return verdict;
}

Verdict BrokerService::admit(const Caller& caller, std::size_t bytes, bool trade) {
    const uint32_t now = velq::platform::tickCount();
    if (buckets_.size() >= kMostCallers && !buckets_.count(caller.key)) buckets_.clear();
    Bucket& b = buckets_[caller.key];
    if (b.fresh) {
        b = Bucket{limits_.recordBurst, limits_.byteBurst, limits_.busyBurstMs, limits_.tradeByteBurst, now, false};
    } else {
        const double seconds = static_cast<uint32_t>(now - b.lastTick) / 1000.0;
        b.records = std::min(limits_.recordBurst, b.records + seconds * limits_.recordsPerSecond);
        b.bytes = std::min(limits_.byteBurst, b.bytes + seconds * limits_.bytesPerSecond);
        b.busyMs = std::min(limits_.busyBurstMs, b.busyMs + seconds * limits_.busyMsPerSecond);
        b.tradeBytes = std::min(limits_.tradeByteBurst, b.tradeBytes + seconds * limits_.tradeBytesPerSecond);
        b.lastTick = now;
    }
    if (b.records < 1 || b.busyMs <= 0) return Verdict::RateLimited;
    if (b.bytes < static_cast<double>(bytes)) return Verdict::ByteLimited;
    if (trade && b.tradeBytes < static_cast<double>(bytes)) return Verdict::ByteLimited;
    b.records -= 1;
    b.bytes -= static_cast<double>(bytes);
    if (trade) b.tradeBytes -= static_cast<double>(bytes);
    return Verdict::Written;
}

// The time a call took is paid after it: the budget may go below zero, and the caller then waits
// for it to refill.
void BrokerService::charge(const Caller& caller, double busyMs) {
    auto found = buckets_.find(caller.key);
    if (found != buckets_.end()) found->second.busyMs -= busyMs;
}

void BrokerService::noteOnce(const std::string& key, const std::string& text) {
    const uint32_t now = velq::platform::tickCount();
    auto found = noted_.find(key);
    if (found != noted_.end() && now - found->second < kNotedForMs) return;
    if (found == noted_.end() && noted_.size() >= kMostNoted) {
        for (auto it = noted_.begin(); it != noted_.end();)
            it = now - it->second >= kNotedForMs ? noted_.erase(it) : std::next(it);
        if (noted_.size() >= kMostNoted)
            noted_.erase(std::min_element(noted_.begin(), noted_.end(), [now](const auto& a, const auto& b) {
                return now - a.second > now - b.second;
            }));
    }
    noted_[key] = now;
    note_(text);
}

// The line's pid field must name the process that sent it, as it is now: alive, the one the
// connection was made by, of the connection's account, and running the program the field names.
// namedPid receives the pid the field gives.
// The process is looked at once per call: the lines of one call were sent together, by the
// process as it was then.
Verdict BrokerService::verifySender(const Caller& caller, std::string_view line, int64_t& namedPid, OneCall& call) {
    velq::RecordWriter writer;
    if (!velq::readRecordWriter(line, writer)) return Verdict::NotARecord;
    namedPid = writer.processId;
    const int64_t pid = writer.processId;
    const std::string_view name = writer.processName;
    if (!call.inspected) {
        call.inspected = true;
        call.alive = caller.pid > 0 && inspect_ && inspect_(caller.pid, call.facts);
        if (call.alive && call.facts.pids.empty()) call.facts.pids.push_back(caller.pid);
    }
    const ProcessFacts& facts = call.facts;
    if (!call.alive) return Verdict::Unverified;
    if (caller.startTime != 0 && facts.startTime != caller.startTime) return Verdict::Unverified;
    if (caller.uid >= 0 && facts.uid != caller.uid) return Verdict::Unverified;
    if (std::find(facts.pids.begin(), facts.pids.end(), pid) == facts.pids.end()) return Verdict::ForgedPid;
    if (facts.imageName.empty()) return Verdict::Unverified;
    if (name != facts.imageName) return Verdict::ForgedName;
    if (pid != caller.pid)
        noteOnce(caller.key + " " + caller.identity,
                 "records of " + caller.identity + " name it by its pid " + std::to_string(pid) +
                     " in another pid namespace: written with its pid " + std::to_string(caller.pid));
    return Verdict::Written;
}

// A new log name costs the caller one of its new names in that folder; a name that exists costs
// nothing.
bool BrokerService::mayMakeLog(const Caller& caller, const std::string& folder) {
    const uint32_t now = velq::platform::tickCount();
    const std::string key = caller.key + "\n" + folder;
    if (newLogs_.size() >= kMostCallers && !newLogs_.count(key)) newLogs_.clear();
    auto [found, fresh] = newLogs_.try_emplace(key, NewLogs{limits_.newLogs, now});
    NewLogs& n = found->second;
    if (!fresh && limits_.newLogSeconds > 0) {
        const double seconds = static_cast<uint32_t>(now - n.lastTick) / 1000.0;
        n.left = std::min(limits_.newLogs, n.left + seconds * limits_.newLogs / limits_.newLogSeconds);
    }
    n.lastTick = now;
    if (n.left < 1) return false;
    n.left -= 1;
    return true;
}

// The application's system-wide lock, when the configuration names the application (gives it a
// folder or a level) and the service holds fewer than kMostLocks; else none, and the line is
// written as by a writer whose wait ran out. So what any account may name costs the machine none
// of its shared memory.
std::shared_ptr<velq::platform::NamedLock> BrokerService::lockOf(const std::string& appName,
                                                                 const velq::Settings& settings) {
    if (!settings.dirNameUsed && !settings.levelConfigured) return nullptr;
    auto found = locks_.find(appName);
    if (found != locks_.end()) return found->second;
    if (locks_.size() >= kMostLocks) return nullptr;
    auto lock = velq::platform::openNamedLock(velq::processLockName(appName));
    locks_[appName] = lock;
    return lock;
}

Verdict BrokerService::logInit(const Caller& caller, std::string_view appName) {
    std::lock_guard<std::mutex> hold(guard_);
    if (!isPlainName(appName)) return count(caller, Verdict::BadName, appName.size());
    return Verdict::Written;
}

Verdict BrokerService::logOneMessage(const Caller& caller, std::string_view appName, std::string_view logName,
                                     std::string_view line) {
    std::lock_guard<std::mutex> hold(guard_);
    OneCall call;
    return writeRecord(caller, appName, logName, line, EntryPoint::FmtEx, call);
}

Verdict BrokerService::logFmtMessage(const Caller& caller, std::string_view appName, std::string_view logName,
                                     std::string_view line) {
    std::lock_guard<std::mutex> hold(guard_);
    OneCall call;
    return writeRecord(caller, appName, logName, line, EntryPoint::Fmt, call);
}

Verdict BrokerService::logMessages(const Caller& caller, std::string_view appName, std::string_view logName,
                                   EntryPoint entry, const std::vector<std::string_view>& lines,
                                   std::vector<Verdict>& verdicts) {
    std::lock_guard<std::mutex> hold(guard_);
    verdicts.clear();
    if (lines.size() > velq::kBrokerMostBatchLines) {
        std::size_t bytes = 0;
        for (std::string_view line : lines) bytes += line.size();
        return count(caller, Verdict::BadLine, bytes);
    }
    OneCall call;
    for (std::string_view line : lines) verdicts.push_back(writeRecord(caller, appName, logName, line, entry, call));
    return Verdict::Written;
}

Verdict BrokerService::writeRecord(const Caller& caller, std::string_view appName, std::string_view logName,
                                   std::string_view line, EntryPoint entry, OneCall& call) {
    const std::size_t bytes = line.size();
    if (!isPlainName(appName) || !isPlainName(logName)) return count(caller, Verdict::BadName, bytes);
    if (bytes > kLongestLine || hasControlCharacter(line)) return count(caller, Verdict::BadLine, bytes);
    int64_t namedPid = -1;
    if (Verdict v = verifySender(caller, line, namedPid, call); v != Verdict::Written) return count(caller, v, bytes);
    if (Verdict v = admit(caller, bytes, false); v != Verdict::Written) return count(caller, v, bytes);

    const auto started = std::chrono::steady_clock::now();
    const auto paid = [&] {
        charge(caller, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    };
    const std::string app(appName), log(logName);
    // Folder, level and size limit as the entry point itself reads them, once per call.
    if (!call.configured) {
        call.configured = true;
        call.settings = settingsOf(app, entry);
    }
    const velq::Settings& settings = call.settings;
    // A file that could not be read says nothing of where the line goes: as in the library, it is
    // not written into the fallback folder on the strength of the fallbacks.
    if (settings.read == velq::platform::IniRead::Unusable) {
        noteOnce("unreadable", "the configuration " + configFile_ + " could not be read: handed-off records are not written");
        paid();
        return count(caller, Verdict::WriteFailed, bytes);
    }
    if (levelOfRecord(line) > settings.level) {
        paid();
        return count(caller, Verdict::BelowLevel, bytes);
    }
    // logFmt's folder may be relative to its caller's current folder, which is no place the
    // service may write for it.
    if (!isAbsoluteFolder(settings.folder)) {
        noteOnce("relative " + app, "application " + app + " has a folder relative to each caller's current folder (" +
                                        settings.folder + "): its handed-off records are not written");
        paid();
        return count(caller, Verdict::WriteFailed, bytes);
    }
    if (!velq::platform::pathExists(velq::logFilePath(settings.folder, log)) && !mayMakeLog(caller, settings.folder)) {
        paid();
        return count(caller, Verdict::TooManyLogs, bytes);
    }
    // A caller in a pid namespace of its own is written with its pid as the service sees it: the
    // pid it gave may be that of any process here.
    std::string record = namedPid == caller.pid ? std::string(line) : withWriterPid(line, caller.pid);
    record.push_back('\n');

    // Every caller is served in turn: the lock is taken only when free, and the line written
    // without it otherwise, as a writer does whose wait ran out, so that no holder of one
    // application's lock stalls the others.
    auto lock = lockOf(app, settings);
    auto waited = lock ? velq::platform::waitFor(*lock, 0) : velq::platform::WaitResult::Failed;
    // The application's rotation settings all go from here to the library's own rotation. A logFmt 0
    // keeps the limit in force, and each line here is read as a fresh process reads. Written only
    // where the caller could write.
    const auto result = velq::appendLine(settings.folder, log, record,
                                         velq::SizeLimit{settings.size.limit.heldTo(), settings.archivesKept},
                                         velq::platform::WriteAs::forAccount(caller.uid));
    if (waited == velq::platform::WaitResult::Acquired || waited == velq::platform::WaitResult::Abandoned)
        velq::platform::release(*lock);
    paid();
    if (result != velq::AppendResult::Written) return count(caller, Verdict::WriteFailed, bytes);
    // Who writes into which application's logs: any account may name any application. Noted
    // per account and folder, which the configuration bounds (application names it does not).
    noteOnce("writes " + caller.key + " " + settings.folder,
             caller.identity + " writes records of application " + app + " into " + settings.folder + " (log " + log + ")");
    return Verdict::Written;
}

// An application's settings as its entry point reads them. As in the library, a reading that may
// be torn (the file changed within the last second, or while it was read) does not replace the
// last whole one; with none, a fresh one stands in, and one that could not be read says nothing.
velq::Settings BrokerService::settingsOf(const std::string& appName, EntryPoint entry) {
    const bool fmt = entry == EntryPoint::Fmt;
    velq::Settings read =
        velq::readSettings(configFile_, appName, fmt ? velq::SettingsRule::Process : velq::SettingsRule::Application);
    const std::string key = (fmt ? "fmt " : "ex ") + appName;
    const auto kept = settled_.find(key);
    if (read.read == velq::platform::IniRead::Settled) {
        if (kept != settled_.end()) kept->second = read;
        else if (settled_.size() < kMostSettled) settled_.emplace(key, read);
        return read;
    }
    return kept != settled_.end() ? kept->second : read;
}

Verdict BrokerService::logTrade(const Caller& caller, std::string_view line) {
    std::lock_guard<std::mutex> hold(guard_);
    if (line.size() > kLongestLine || hasControlCharacter(line)) return count(caller, Verdict::BadLine, line.size());
    if (Verdict v = admit(caller, line.size(), true); v != Verdict::Written) return count(caller, v, line.size());
    const auto started = std::chrono::steady_clock::now();
    // The trade log's path is read anew for each line, as a new process would read it.
    const std::string path = velq::readTradeLogPath(configFile_);
    // Only where the caller could write.
    const velq::AppendResult result =
        path.empty() ? velq::AppendResult::Failed
                     : velq::appendTradeLine(path, line, velq::platform::WriteAs::forAccount(caller.uid));
    charge(caller, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return count(caller, result == velq::AppendResult::Written ? Verdict::Written : Verdict::WriteFailed, line.size());
}

uint32_t BrokerService::report(bool force) {
    std::lock_guard<std::mutex> hold(guard_);
    return summarise(force);
}

uint32_t BrokerService::summarise(bool force) {
    const uint32_t interval = limits_.reportSeconds * 1000u;
    const uint32_t now = velq::platform::tickCount();
    const uint32_t elapsed = now - lastReport_;
    if (!force && elapsed < interval) return interval - elapsed;
    lastReport_ = now;
    for (const auto& [key, counts] : refused_) {
        std::string text = "refused from " + counts.identity + ":";
        for (int v = 1; v < kVerdicts; ++v)
            if (counts.refused[v]) text += " " + std::string(verdictName(static_cast<Verdict>(v))) + "=" + std::to_string(counts.refused[v]);
        text += " bytes=" + std::to_string(counts.refusedBytes);
        note_(text);
    }
    refused_.clear();
    return interval;
}

}  // namespace velqbroker
