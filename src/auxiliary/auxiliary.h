// Raw lines, string lists, byte dumps and the trade log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auxiliary/auxiliary_state.h"
#include "core/text_buffer.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace velq {

void logOneItem(CoreState& core, RecordState& record, AuxiliaryState& own, const char* appName, const char* logName,
                const char* text);
// The same from the states composed for it, handed on apart: three references go in registers.
inline void logOneItem(AuxiliaryStates state, const char* appName, const char* logName, const char* text) {
    logOneItem(state.core, state.record, state.auxiliary, appName, logName, text);
}

// A caller's text and its line feed, for one write.
using TextLine = TextBuffer<2048>;
void buildTextLine(TextLine& line, std::string_view text);

// logStringArray's message: the caption, a blank, then "[" + items joined by blanks, trailing
// blanks cut, + "]". Put straight into the line with its line breaks removed: a long list is held
// once, in the line.
class ListMessage final : public Message {
public:
    ListMessage(const char* caption, const std::vector<std::string>& items) : caption_(caption), items_(&items) {}
    bool appendTo(LineBuffer& line) const override;

private:
    const char* caption_;
    const std::vector<std::string>* items_;
};

// logVectoruchar's message: the caption, a blank, then two lower-case hex digits per byte (none
// when count is not positive), put straight into the line as ListMessage is.
class DumpMessage final : public Message {
public:
    DumpMessage(const char* caption, const unsigned char* data, int count)
        : caption_(caption), data_(data), count_(count) {}
    bool appendTo(LineBuffer& line) const override;

private:
    const char* caption_;
    const unsigned char* data_;
    int count_;
};

void logStringArray(RecordStates state, const CallSite& site, const char* caption,
                    const std::vector<std::string>& items);
void logVectoruchar(RecordStates state, const CallSite& site, const char* caption,
                    const unsigned char* data, int count);

inline constexpr uint32_t kTradeLogLimit = 0x500000;

void logTradeInfo(TradeStates state, const char* text);
// One line appended to the trade log at path, the log emptied first once it has reached its limit.
AppendResult appendTradeLine(const std::string& path, std::string_view text,
                             platform::WriteAs who = platform::WriteAs::self());

}  // namespace velq
