#include "record/log_fmt.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velq {
namespace {

// A setting copied for one record, into the call's own room when it fits: copying it to the heap,
// right after the previous record's system calls, cost about 0.02-0.03x of a record's bound (A/B
// run). A longer one goes to the heap.
class CopiedText {
public:
    CopiedText() = default;
    CopiedText(const CopiedText&) = delete;
    CopiedText& operator=(const CopiedText&) = delete;

    void assign(const std::string& text) {
        char* at = room_;
        if (text.size() >= sizeof room_) {
            long_.assign(text.size(), '\0');
            at = &long_[0];
        }
        std::memcpy(at, text.c_str(), text.size() + 1);
        view_ = std::string_view(at, text.size());
    }
    std::string_view view() const { return view_; }
    const char* c_str() const { return view_.data(); }

private:
    char room_[512];
    std::string long_;
    std::string_view view_;
};

// What one record takes from the state, copied once under the guard.
struct RecordSettings {
    CopiedText folder;
    CopiedText processFileName;
    CopiedText appName;
    uint32_t limit = 0;
};

// Under the guard: copies the settings for a record of this level; false when it is not written.
bool copySettings(LoggerState& state, int32_t level, RecordSettings& out) {
    if (level > state.configuredLevel || state.logFolder.empty()) return false;
    if (state.maxFileSize < kSmallestSizeLimit) state.maxFileSize = kSmallestSizeLimit;
    out.limit = state.maxFileSize;
    out.folder.assign(state.logFolder);
    out.processFileName.assign(state.processFileName);
    out.appName.assign(state.appName);
    return true;
}
// Under the guard: true when this call is to re-read folder, level and size limit. The new tick is
// stored before anything is read, so that other threads do not read along; but while the first
// refresh of the process is still reading, a thread that would find no folder at all reads for
// itself rather than drop its record.
bool takeRefresh(LoggerState& state, uint32_t now) {
    if (refreshDue(now, state.refreshTick)) {
        state.refreshTick = now;
        state.refreshBegun = true;
        return true;
    }
    return state.refreshBegun && state.logFolder.empty();
}

}  // namespace

std::string writeRecord(std::string_view folder, SizeLimit limit, const CallSite& site,
                        std::string_view processFileName, const char* format, va_list args) {
    MessageText message;
    if (!message.format(format, args)) {
        // The record is lost, but a full file is still moved aside as for any other record.
        platform::makeFolderPath(std::string(folder));
        const std::string path = logFilePath(folder, site.logName);
        if (limit.reachedBy(fileSizeOf(path))) archiveFullFile(folder, site.logName, path);
        return {};
    }
    RecordFields fields{platform::localTime(),
                        site.level,
                        site.status,
                        processFileName,
                        platform::processId(),
                        platform::threadId(),
                        sourceFileName(site.sourceFile),
                        site.sourceLine,
                        site.functionName,
                        message.text()};
    // A typical line is built on the stack.
    char stackLine[2048];
    std::unique_ptr<char[]> heapLine;  // not zeroed: every byte used is written
    char* out = stackLine;
    if (const std::size_t bound = recordLineBound(fields); bound > sizeof stackLine) {
        heapLine.reset(new char[bound]);
        out = heapLine.get();
    }
    const std::string_view line(out, writeRecordLine(fields, true, out));
    if (appendLine(folder, site.logName, line, limit) != AppendResult::AccessDenied) return {};
    return std::string(line.substr(0, line.size() - 1));
}

void logFmtV(LoggerState& state, const CallSite& site, const char* format, va_list args) {
    if (!format || !staysInFolder(site.logName)) return;
    RecordSettings settings;
    std::string refused;
    {
        ProcessLockGuard lock(state);
        const uint32_t now = platform::tickCount();
        bool refresh, nameMissing;
        {
            std::lock_guard<std::mutex> hold(state.guard);
            refresh = takeRefresh(state, now);
            nameMissing = state.processFileName.empty();
            if (!refresh && !copySettings(state, site.level, settings)) return;
        }
        if (refresh) {
            refreshSettings(state, nameMissing);
            std::lock_guard<std::mutex> hold(state.guard);
            if (!copySettings(state, site.level, settings)) return;
        }
        refused = writeRecord(settings.folder.view(), SizeLimit{settings.limit}, site, settings.processFileName.view(),
                              format, args);
    }
    // Handed over after the lock is given back: a slow broker must not hold up the other writers.
    if (!refused.empty()) forwardRecord(settings.appName.c_str(), site.logName, refused.c_str());
}

void logFmt(LoggerState& state, const CallSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFmtV(state, site, format, args);
    va_end(args);
}

}  // namespace velq
