#include "broker_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/config.h"
#include "record/log_file.h"

namespace velqbroker {
namespace {

constexpr std::size_t kMostCallers = 4096;  // beyond this the bounds start afresh for everyone
constexpr char kPidField[] = "] <<===>> [pid(";
constexpr char kTidField[] = ") tid(";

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

const char* verdictName(Verdict verdict) {
    static const char* const kNames[] = {"written",      "bad-name",     "bad-line",    "forged-pid",
                                         "not-a-record", "rate-limited", "byte-limited", "write-failed"};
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

bool recordPid(std::string_view line, int64_t& pid) {
    const std::size_t field = line.find(kPidField);
    if (field == std::string_view::npos) return false;
    const std::size_t start = field + sizeof kPidField - 1;
    const std::size_t end = line.find(kTidField, start);
    if (end == std::string_view::npos) return false;
    const std::size_t colon = line.rfind(':', end);
    if (colon == std::string_view::npos || colon < start) return false;
    std::string_view digits = line.substr(colon + 1, end - colon - 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 10) return false;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pid = negative ? -value : value;
    return true;
}

BrokerService::BrokerService(const Limits& limits, std::function<void(const std::string&)> note)
    : limits_(limits), note_(std::move(note)), lastReport_(velq::platform::tickCount()) {
    // Whatever this service cannot write stays with it: handing it on would call the service itself.
    velq::disableBrokerForwarding();
}

Verdict BrokerService::count(const Caller& caller, Verdict verdict, std::size_t bytes) {
    if (verdict == Verdict::Written) return verdict;
    if (refused_.size() >= kMostCallers && !refused_.count(caller.key)) summarise(true);
    Counts& counts = refused_[caller.key];
    ++counts.refused[static_cast<int>(verdict)];
    counts.refusedBytes += bytes;
    counts.identity = caller.identity;
    return verdict;
}

Verdict BrokerService::admit(const Caller& caller, std::size_t bytes) {
    const uint32_t now = velq::platform::tickCount();
    if (buckets_.size() >= kMostCallers && !buckets_.count(caller.key)) buckets_.clear();
    Bucket& b = buckets_[caller.key];
    if (b.fresh) {
        b = Bucket{limits_.recordBurst, limits_.byteBurst, now, false};
    } else {
        const double seconds = static_cast<uint32_t>(now - b.lastTick) / 1000.0;
        b.records = std::min(limits_.recordBurst, b.records + seconds * limits_.recordsPerSecond);
        b.bytes = std::min(limits_.byteBurst, b.bytes + seconds * limits_.bytesPerSecond);
        b.lastTick = now;
    }
    if (b.records < 1) return Verdict::RateLimited;
    if (b.bytes < static_cast<double>(bytes)) return Verdict::ByteLimited;
    b.records -= 1;
    b.bytes -= static_cast<double>(bytes);
    return Verdict::Written;
}

std::shared_ptr<velq::platform::NamedLock> BrokerService::lockOf(const std::string& appName) {
    auto found = locks_.find(appName);
    if (found != locks_.end()) return found->second;
    if (locks_.size() >= 256) locks_.clear();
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
    const std::size_t bytes = line.size();
    if (!isPlainName(appName) || !isPlainName(logName)) return count(caller, Verdict::BadName, bytes);
    if (bytes > kLongestLine || line.find_first_of("\r\n") != std::string_view::npos ||
        line.find('\0') != std::string_view::npos)
        return count(caller, Verdict::BadLine, bytes);
    int64_t pid = 0;
    if (!recordPid(line, pid)) return count(caller, Verdict::NotARecord, bytes);
    if (caller.pids.empty() || caller.pids.size() > 1) {
        // The transport cannot say which pid the caller sees itself as, or it runs in another
        // pid namespace: the line is written, and who sent it is noted once.
        if (!caller.pids.empty() && std::find(caller.pids.begin(), caller.pids.end(), pid) == caller.pids.end())
            return count(caller, Verdict::ForgedPid, bytes);
        if (notedUnverified_.size() < kMostCallers && notedUnverified_.emplace(caller.key + caller.identity, true).second)
            note_("records of " + caller.identity + " written without a pid check (" +
                  (caller.pids.empty() ? "the caller's pid is unknown" : "another pid namespace") + ")");
    } else if (caller.pids[0] != pid) {
        return count(caller, Verdict::ForgedPid, bytes);
    }
    if (Verdict v = admit(caller, bytes); v != Verdict::Written) return count(caller, v, bytes);

    const std::string app(appName);
    std::string folder = velq::resolveAppLogDirectory(state_, app);
    if (folder.empty()) folder = velq::fallbackRoot();
    const int32_t configured = static_cast<int32_t>(velq::readMaxFileSize(state_));
    const uint64_t limit = static_cast<uint64_t>(std::max(configured, static_cast<int32_t>(velq::kSmallestSizeLimit)));
    std::string record;
    record.reserve(bytes + 1);
    record.append(line).push_back('\n');

    auto lock = lockOf(app);
    auto waited = lock ? velq::platform::waitFor(*lock, velq::kLockWaitMs) : velq::platform::WaitResult::Failed;
    const auto result = [&] {
        const velq::platform::WritingFor forCaller(caller.uid);  // only where the caller could write
        return velq::appendLine(folder, logName, record, velq::SizeLimit{limit});
    }();
    if (waited == velq::platform::WaitResult::Acquired || waited == velq::platform::WaitResult::Abandoned)
        velq::platform::release(*lock);
    return count(caller, result == velq::AppendResult::Written ? Verdict::Written : Verdict::WriteFailed, bytes);
}

Verdict BrokerService::logTrade(const Caller& caller, std::string_view line) {
    std::lock_guard<std::mutex> hold(guard_);
    if (line.size() > kLongestLine || line.find_first_of("\r\n") != std::string_view::npos ||
        line.find('\0') != std::string_view::npos)
        return count(caller, Verdict::BadLine, line.size());
    if (Verdict v = admit(caller, line.size()); v != Verdict::Written) return count(caller, v, line.size());
    // A state of its own per line: the trade log's path is read anew, as a new process would.
    velq::LoggerState trade;
    trade.configPath = velq::configFilePath(state_);
    velq::logTradeInfo(trade, std::string(line).c_str());
    return Verdict::Written;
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
        for (int v = 1; v < 8; ++v)
            if (counts.refused[v]) text += " " + std::string(verdictName(static_cast<Verdict>(v))) + "=" + std::to_string(counts.refused[v]);
        text += " bytes=" + std::to_string(counts.refusedBytes);
        note_(text);
    }
    refused_.clear();
    return interval;
}

}  // namespace velqbroker
