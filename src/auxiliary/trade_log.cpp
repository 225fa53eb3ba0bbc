#include <mutex>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "platform/platform.h"
#include "record/log_file.h"

namespace velq {

std::string tradeLogPath(LoggerState& state) {
    std::string path = platform::readIniString(configFilePath(state), "QOJConfig", "TradeLogPath", "empty");
    if (!platform::sameWord(path, "empty")) return path;
    return fallbackRoot() + "qojtradelog" + platform::kPathSeparator + "qoj_trade.log";
}

void logTradeInfo(LoggerState& state, const char* text) {
    if (!text) return;
    std::string path;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        path = state.cachedTradeLogPath;
    }
    if (path.empty()) {
        path = tradeLogPath(state);
        if (path.empty()) return;  // the key is present but blank: nothing to open, read it again next time
        std::lock_guard<std::mutex> hold(state.guard);
        if (state.cachedTradeLogPath.empty()) state.cachedTradeLogPath = path;
        path = state.cachedTradeLogPath;
    }
    std::size_t sep = path.rfind(platform::kPathSeparator);
    if (sep != std::string::npos) platform::makeFolderPath(path.substr(0, sep + 1));

    auto mode = fileSizeOf(path) < kTradeLogLimit ? platform::WriteMode::Append : platform::WriteMode::Truncate;
    std::string line = text;
    line += '\n';
    if (platform::writeText(path, line.data(), line.size(), mode) == platform::WriteResult::AccessDenied)
        forwardTrade("qoj_trade", text);
}

}  // namespace velq
