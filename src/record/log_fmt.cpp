#include "record/log_fmt.h"

#include <mutex>

#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velq {
namespace {

// Re-reads folder, level and size limit when the interval has passed. The new tick is stored
// before anything is read, so that other threads do not read along; but while the first
// refresh of the process is still reading, a thread that would find no folder at all reads for
// itself rather than drop its record.
void refreshSettings(LoggerState& state) {
    uint32_t now = platform::tickCount();
    bool nameMissing;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        if (refreshDue(now, state.refreshTick)) {
            state.refreshTick = now;
            state.refreshBegun = true;
        } else if (!(state.refreshBegun && state.logFolder.empty())) {
            return;
        }
        nameMissing = state.processFileName.empty();
    }
    std::string folder = resolveLogDirectory(state);
    int32_t level = readLogLevel(state);
    uint32_t limit = readMaxFileSize(state);
    if (folder.empty()) folder = fallbackRoot() + "VELQlog" + platform::kPathSeparator;
    applySettings(state, folder, level, limit, nameMissing ? processName() : std::string());
}

}  // namespace

void writeRecord(const std::string& folder, SizeLimit limit, const std::string& appName, const CallSite& site,
                 const std::string& processFileName, const char* format, va_list args) {
    MessageText message;
    if (!message.format(format, args)) {
        // The record is lost, but a full file is still moved aside as for any other record.
        platform::makeFolderPath(folder);
        const std::string path = logFilePath(folder, site.logName);
        if (limit.reachedBy(fileSizeOf(path))) archiveFullFile(folder, site.logName, path);
        return;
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
    std::string heapLine;
    char* out = stackLine;
    if (const std::size_t bound = recordLineBound(fields); bound > sizeof stackLine) {
        heapLine.resize(bound);
        out = &heapLine[0];
    }
    const std::string_view line(out, writeRecordLine(fields, true, out));
    if (appendLine(folder, site.logName, line, limit) == AppendResult::AccessDenied) {
        const std::string withoutLineFeed(line.substr(0, line.size() - 1));
        forwardRecord(appName.c_str(), site.logName, withoutLineFeed.c_str());
    }
}

void logFmtV(LoggerState& state, const CallSite& site, const char* format, va_list args) {
    ProcessLockGuard lock(state);
    refreshSettings(state);

    std::string folder, processFileName, appName;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        if (site.level > state.configuredLevel || state.logFolder.empty()) return;
        if (state.maxFileSize < kSmallestSizeLimit) state.maxFileSize = kSmallestSizeLimit;
        limit = state.maxFileSize;
        folder = state.logFolder;
        processFileName = state.processFileName;
        appName = state.appName;
    }
    writeRecord(folder, SizeLimit{limit, false}, appName, site, processFileName, format, args);
}

void logFmt(LoggerState& state, const CallSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFmtV(state, site, format, args);
    va_end(args);
}

}  // namespace velq
