#include "record/log_fmt.h"

#include <mutex>

#include "broker/broker_client.h"
#include "core/core_state.h"
#include "core/drop_notices.h"
#include "core/settings.h"
#include "core/text_buffer.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velq {
namespace {

// A setting copied for one record, in the call's own frame.
using CopiedText = TextBuffer<512>;

// What one record takes from the state, copied once under the guard.
struct RecordSettings {
    CopiedText folder;
    CopiedText processFileName;
    CopiedText appName;
    uint32_t limit = 0;
    uint32_t archivesKept = 0;
};

// Under the guard: copies the settings for a record of this level; false when it is not written.
bool copySettings(RecordStates state, int32_t level, RecordSettings& out) {
    RecordState& record = state.record;
    if (level > record.configuredLevel || record.logFolder.empty()) {
        countIfSettingsUnreadable(state.core.appName.c_str());
        return false;
    }
    out.limit = record.maxFileSize;
    out.archivesKept = record.archivesKept;
    out.folder.append(record.logFolder);
    out.processFileName.append(state.core.processFileName);
    out.appName.append(state.core.appName);
    return true;
}
// Under the guard: true when this call is to re-read folder, level and size limit. The new tick is
// stored before anything is read, so that other threads do not read along; but while the first
// refresh of the process is still reading, a thread that would find no folder at all reads for
// itself rather than drop its record.
bool takeRefresh(RecordState& record, uint32_t now) {
    if (refreshDue(now, record.refreshTick)) {
        record.refreshTick = now;
        record.refreshBegun = true;
        return true;
    }
    return record.refreshBegun && record.logFolder.empty();
}

}  // namespace

bool writeRecord(std::string_view folder, SizeLimit limit, const CallSite& site, std::string_view processFileName,
                 const Message& message, LineBuffer& built) {
    const RecordFields fields{platform::localTime(),
                              site.level,
                              site.status,
                              processFileName,
                              platform::processId(),
                              platform::threadId(),
                              sourceFileName(site.sourceFile),
                              site.sourceLine,
                              site.functionName};
    appendRecordHead(built, fields);
    if (!message.appendTo(built)) {
        archiveIfFull(folder, site.logName, limit);  // the record is lost, the rotation is not
        return false;
    }
    appendRecordTail(built, true);
    if (appendLine(folder, site.logName, built.view(), limit) != AppendResult::AccessDenied) return false;
    built.cut(built.size() - 1);  // the broker is handed the line without its line feed
    return true;
}

void applySettings(RecordStates state, const std::string& folder, int32_t level, SizeLimitSet sizeLimit,
                   const std::string& hostProcessName) {
    if (folder.empty()) return;
    forgetUsedUpArchives();  // what another account took may be free again
    std::lock_guard<std::mutex> hold(state.core.guard);
    RecordState& record = state.record;
    record.logFolder = folder;
    char last = folder.back();
    if (last != '\\' && last != '/') record.logFolder += platform::kPathSeparator;
    record.maxFileSize = sizeLimit.heldTo(record.maxFileSize);
    record.configuredLevel = level;
    if (state.core.processFileName.empty()) state.core.processFileName = hostProcessName;
}

void refreshSettings(RecordStates state, bool nameMissing) {
    std::string app;
    {
        std::lock_guard<std::mutex> hold(state.core.guard);
        app = state.core.appName;
    }
    const Settings read = readSettings(configFilePath(state.core), app, SettingsRule::Process);
    noteSettingsReadable(configFilePath(state.core));
    bool inForce;
    {
        std::lock_guard<std::mutex> hold(state.core.guard);
        inForce = !state.record.logFolder.empty();
    }
    if (mayApply(read.read, inForce)) {
        applySettings(state, read.folder, read.level, read.size.limit, nameMissing ? processName() : std::string());
        std::lock_guard<std::mutex> hold(state.core.guard);
        state.record.archivesKept = read.archivesKept;
        return;
    }
    // Not read for good: the settings in force stay, and the next call reads again.
    const uint32_t now = platform::tickCount();
    std::lock_guard<std::mutex> hold(state.core.guard);
    state.record.refreshTick = now - kRefreshIntervalMs - 1;
}

void logRecord(RecordStates state, const CallSite& site, const Message& message) {
    sendDueDropNotices();
    if (!staysInFolder(site.logName)) return;
    RecordSettings settings;
    LineBuffer line;
    bool refused;
    {
        ProcessLockGuard lock(state.core);
        const uint32_t now = platform::tickCount();
        bool refresh, nameMissing;
        {
            std::lock_guard<std::mutex> hold(state.core.guard);
            refresh = takeRefresh(state.record, now);
            nameMissing = state.core.processFileName.empty();
            if (!refresh && !copySettings(state, site.level, settings)) return;
        }
        if (refresh) {
            refreshSettings(state, nameMissing);
            std::lock_guard<std::mutex> hold(state.core.guard);
            if (!copySettings(state, site.level, settings)) return;
        }
        const DropScope dropsOf(settings.appName.c_str());
        refused = writeRecord(settings.folder.view(), SizeLimit{settings.limit, settings.archivesKept}, site,
                              settings.processFileName.view(), message, line);
    }
    // Handed over after the lock is given back: a slow broker must not hold up the other writers.
    if (refused) forwardRecord(settings.appName.c_str(), site.logName, line.c_str(), RecordFrom::LogFmt);
}

void logFmtV(RecordStates state, const CallSite& site, const char* format, va_list args) {
    if (!format) return;
    logRecord(state, site, FormattedMessage(format, args));
}

void logFmt(RecordStates state, const CallSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFmtV(state, site, format, args);
    va_end(args);
}

}  // namespace velq
