// logFmt: one formatted record from a call into the process-wide log folder.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "core/call_site.h"
#include "core/settings.h"
#include "record/log_file.h"
#include "record/record_line.h"
#include "record/record_state.h"

namespace velq {

// What a record says, put into its line after the head: false when it cannot be made. Built in
// place, so that a long message is held once, in the line.
class Message {
public:
    virtual bool appendTo(LineBuffer& line) const = 0;

protected:
    ~Message() = default;
};

// A printf-style format and its arguments.
class FormattedMessage final : public Message {
public:
    FormattedMessage(const char* format, va_list args) : format_(format) { va_copy(args_, args); }
    ~FormattedMessage() { va_end(args_); }
    FormattedMessage(const FormattedMessage&) = delete;
    FormattedMessage& operator=(const FormattedMessage&) = delete;
    bool appendTo(LineBuffer& line) const override { return appendMessage(line, format_, args_); }

private:
    const char* format_;
    mutable va_list args_;
};

void logFmtV(RecordStates state, const CallSite& site, const char* format, va_list args);
void logFmt(RecordStates state, const CallSite& site, const char* format, ...);
// logFmt's record with any message.
void logRecord(RecordStates state, const CallSite& site, const Message& message);

// logFmt's refresh: reads the application's settings under the Process rule and stores them as
// applySettings does. With nameMissing the host's name is stored too. A reading that may not
// replace what is in force (see mayApply) leaves it, and the next call reads again; a Fresh one
// used for want of any settings stands until the next refresh, as any other.
void refreshSettings(RecordStates state, bool nameMissing);

// Stores refreshed settings, and lets archive names found all taken be looked for again; an
// empty folder leaves everything as it was. The process's file name is filled in while empty;
// pass the host's name (computed outside the guard).
void applySettings(RecordStates state, const std::string& folder, int32_t level, SizeLimitSet sizeLimit,
                   const std::string& hostProcessName);

// The last steps every formatted record shares: the message made, the record line built into
// line and appended to folder's file of the call's logName (a full file moved aside first). True
// when the file refuses the process: line then holds the line without its line feed, for the
// broker service.
bool writeRecord(std::string_view folder, SizeLimit limit, const CallSite& site, std::string_view processFileName,
                 const Message& message, LineBuffer& line);

}  // namespace velq
