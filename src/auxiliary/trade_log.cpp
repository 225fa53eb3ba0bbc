#include <mutex>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "record/log_file.h"

namespace velq {

void logTradeInfo(TradeStates state, const char* text) {
    if (!text) return;
    // The path is kept once it is known and never changed after: once published, it is read
    // without the guard and without copying.
    const std::string* kept = state.auxiliary.tradeLogPathKept.load(std::memory_order_acquire);
    if (!kept) {
        platform::IniRead how = platform::IniRead::Settled;
        const std::string read = readTradeLogPath(configFilePath(state.core), &how);
        // The key is present but blank, or the file could not be read: nothing to open, read it
        // again next time.
        if (read.empty()) return;
        if (how != platform::IniRead::Settled) {
            // Changed within the last second: used, for want of any other, but not kept.
            if (appendTradeLine(read, text) == AppendResult::AccessDenied) forwardTrade("qoj_trade", text);
            return;
        }
        AuxiliaryState& own = state.auxiliary;
        std::lock_guard<std::mutex> hold(state.core.guard);
        if (own.cachedTradeLogPath.empty()) own.cachedTradeLogPath = read;
        kept = &own.cachedTradeLogPath;
        own.tradeLogPathKept.store(kept, std::memory_order_release);
    }
    if (appendTradeLine(*kept, text) == AppendResult::AccessDenied) forwardTrade("qoj_trade", text);
}

AppendResult appendTradeLine(const std::string& path, std::string_view text, platform::WriteAs who) {
    platform::LogFile file(path.c_str(), who, platform::folderOf(path));
    // Emptied once it has reached the limit, measured before the line is added.
    if (file.result() == platform::OpenResult::Opened && file.size() >= kTradeLogLimit) file.truncate();
    switch (file.result()) {
        case platform::OpenResult::Opened: {
            TextLine line;
            buildTextLine(line, text);
            file.write(line.view().data(), line.view().size());
            return AppendResult::Written;
        }
        case platform::OpenResult::AccessDenied:
            return AppendResult::AccessDenied;
        default:
            return AppendResult::Failed;
    }
}

}  // namespace velq
