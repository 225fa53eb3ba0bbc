#include <mutex>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "core/logger_state.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velq {

void logOneItem(LoggerState& state, const char* appName, const char* logName, const char* text) {
    if (!text || !staysInFolder(logName)) return;
    ProcessLockGuard lock(state);
    const std::string_view app = appName ? appName : "";
    const std::string& config = configFilePath(state);
    // The folder is resolved again only when the configuration's text or the application changed;
    // the look at the file that tells is made on every call.
    const uint64_t version = platform::iniFileVersion(config);
    TextBuffer<1024> path;  // the folder, then the file's path
    bool known;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        if (state.appName != app) state.appName.assign(app);
        known = version != 0 && version == state.oneItemVersion && state.oneItemApp == app;
        if (known) {
            if (state.logFolder != state.oneItemFolder) state.logFolder = state.oneItemFolder;
            path.append(state.oneItemFolder);
        }
    }
    if (!known) {
        platform::IniRead read = platform::IniRead::Settled;
        const std::string folder = readFolder(config, std::string(app), SettingsRule::Process, &read);
        std::lock_guard<std::mutex> hold(state.guard);
        const bool inForce = state.oneItemApp == app && !state.oneItemFolder.empty();
        if (mayApply(read, inForce)) {
            state.logFolder = folder;
            state.oneItemApp.assign(app);
            state.oneItemFolder = folder;
            state.oneItemVersion = read == platform::IniRead::Settled ? version : 0;  // 0: read again next time
            path.append(folder);
        } else if (inForce) {
            path.append(state.oneItemFolder);  // read again next time; what is in force stays meanwhile
        } else {
            return;  // nowhere the record is known to go
        }
    }
    appendLogFilePath(path, {}, logName);
    TextLine line;
    buildTextLine(line, text);
    appendText(path.c_str(), line.view());
}

void buildTextLine(TextLine& line, std::string_view text) { line.append(text).push('\n'); }

std::string listMessage(const std::vector<std::string>& items) {
    std::string list = "[";
    for (const std::string& item : items) {
        list += item;
        list += ' ';
    }
    list.erase(list.find_last_not_of(' ') + 1);
    list += ']';
    return list;
}

std::string hexDump(const unsigned char* data, int count) {
    std::string dump;
    if (count <= 0) return dump;
    dump.reserve(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        dump += kHexDigits[data[i] >> 4];
        dump += kHexDigits[data[i] & 0xF];
    }
    return dump;
}

void logStringArray(LoggerState& state, const CallSite& site, const char* caption,
                    const std::vector<std::string>& items) {
    if (!staysInFolder(site.logName)) return;
    CallSite trace = site;
    trace.level = LevelTrace;
    trace.status = 0;
    logFmt(state, trace, "%s %s", caption, listMessage(items).c_str());
}

void logVectoruchar(LoggerState& state, const CallSite& site, const char* caption,
                    const unsigned char* data, int count) {
    if (!data && count > 0) return;
    CallSite trace = site;
    trace.level = LevelTrace;
    trace.status = 0;
    logFmt(state, trace, "%s %s", caption, hexDump(data, count).c_str());
}

}  // namespace velq
