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

void logOneItem(AuxiliaryStates state, const char* appName, const char* logName, const char* text);

// A caller's text and its line feed, for one write.
using TextLine = TextBuffer<2048>;
void buildTextLine(TextLine& line, std::string_view text);

// "[" + items joined by blanks, trailing blanks cut, + "]".
std::string listMessage(const std::vector<std::string>& items);
// Two lower-case hex digits per byte; nothing when count is not positive.
std::string hexDump(const unsigned char* data, int count);

void logStringArray(RecordStates state, const CallSite& site, const char* caption,
                    const std::vector<std::string>& items);
void logVectoruchar(RecordStates state, const CallSite& site, const char* caption,
                    const unsigned char* data, int count);

inline constexpr uint32_t kTradeLogLimit = 0x500000;

void logTradeInfo(TradeStates state, const char* text);
// One line appended to the trade log at path, the log emptied first once it has reached its limit.
AppendResult appendTradeLine(const std::string& path, std::string_view text);

}  // namespace velq
