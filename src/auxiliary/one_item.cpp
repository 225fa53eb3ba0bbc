#include <cstring>
#include <mutex>

#include "auxiliary/auxiliary.h"
#include "core/core_state.h"
#include "core/drop_notices.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/record_line.h"

namespace velq {

void logOneItem(CoreState& core, RecordState& record, AuxiliaryState& own, const char* appName, const char* logName,
                const char* text) {
    sendDueDropNotices();
    if (!text || !staysInFolder(logName)) return;
    const DropScope dropsOf(appName);
    ProcessLockGuard lock(core);
    const std::string_view app = appName ? appName : "";
    const std::string& config = configFilePath(core);
    // The folder is resolved again only when the configuration's text or the application changed;
    // the look at the file that tells is made on every call.
    const uint64_t version = platform::iniFileVersion(config);
    TextBuffer<1024> path;  // the folder, then the file's path
    bool known;
    {
        std::lock_guard<std::mutex> hold(core.guard);
        if (core.appName != app) core.appName.assign(app);
        known = version != 0 && version == own.oneItemVersion && own.oneItemApp == app;
        if (known) {
            if (record.logFolder != own.oneItemFolder) record.logFolder = own.oneItemFolder;
            path.append(own.oneItemFolder);
        }
    }
    if (!known) {
        platform::IniRead read = platform::IniRead::Settled;
        const std::string folder = readFolder(config, std::string(app), SettingsRule::Process, &read);
        std::lock_guard<std::mutex> hold(core.guard);
        const bool inForce = own.oneItemApp == app && !own.oneItemFolder.empty();
        if (mayApply(read, inForce)) {
            record.logFolder = folder;
            own.oneItemApp.assign(app);
            own.oneItemFolder = folder;
            own.oneItemVersion = read == platform::IniRead::Settled ? version : 0;  // 0: read again next time
            path.append(folder);
        } else if (inForce) {
            path.append(own.oneItemFolder);  // read again next time; what is in force stays meanwhile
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

namespace {

// "[" + items joined by blanks + "]" without the blanks before "]", put at out; returns its end.
// Room for listLength(items) bytes.
std::size_t listLength(const std::vector<std::string>& items) {
    std::size_t length = 2;
    for (const std::string& item : items) length += item.size() + 1;
    return length;
}
char* putList(char* out, const std::vector<std::string>& items) {
    char* const start = out;
    *out++ = '[';
    for (const std::string& item : items) {
        if (!item.empty()) std::memcpy(out, item.data(), item.size());
        out += item.size();
        *out++ = ' ';
    }
    while (out - start > 1 && out[-1] == ' ') --out;
    *out++ = ']';
    return out;
}

std::size_t hexLength(int count) { return count > 0 ? static_cast<std::size_t>(count) * 2 : 0; }
void putHex(char* out, const unsigned char* data, int count) {
    for (int i = 0; i < count; ++i) {
        *out++ = kHexDigits[data[i] >> 4];
        *out++ = kHexDigits[data[i] & 0xF];
    }
}

// The message "%s %s" makes of a caption and a body of length bytes, which put writes at the place
// it is given and returns the end of: appended to line, its line breaks removed.
template <typename Put>
void appendCaptioned(LineBuffer& line, const char* captionText, std::size_t length, Put put) {
    const std::size_t start = line.size();
    const std::string_view caption = captionText ? captionText : "(null)";  // as both C runtimes print it
    char* const out = line.tail(caption.size() + 1 + length + kRecordTailBytes);
    if (!caption.empty()) std::memcpy(out, caption.data(), caption.size());
    out[caption.size()] = ' ';
    char* const end = put(out + caption.size() + 1);
    line.commit(static_cast<std::size_t>(end - out));
    line.cut(start + removeLineBreaks(line.data() + start, line.size() - start));
}

}  // namespace

bool ListMessage::appendTo(LineBuffer& line) const {
    appendCaptioned(line, caption_, listLength(*items_), [&](char* out) { return putList(out, *items_); });
    return true;
}

bool DumpMessage::appendTo(LineBuffer& line) const {
    appendCaptioned(line, caption_, hexLength(count_), [&](char* out) {
        putHex(out, data_, count_);
        return out + hexLength(count_);
    });
    return true;
}

void logStringArray(RecordStates state, const CallSite& site, const char* caption,
                    const std::vector<std::string>& items) {
    if (!staysInFolder(site.logName)) return;
    CallSite trace = site;
    trace.level = LevelTrace;
    trace.status = 0;
    logRecord(state, trace, ListMessage(caption, items));
}

void logVectoruchar(RecordStates state, const CallSite& site, const char* caption,
                    const unsigned char* data, int count) {
    if (!data && count > 0) return;
    CallSite trace = site;
    trace.level = LevelTrace;
    trace.status = 0;
    logRecord(state, trace, DumpMessage(caption, data, count));
}

}  // namespace velq
