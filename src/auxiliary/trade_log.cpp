#include <mutex>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "platform/platform.h"
#include "record/log_file.h"

namespace velq {

std::string tradeLogPath(LoggerState& state) {
    std::string path = platform::readIniString(configFilePath(state), kTradeSection, kTradeLogPathKey, kUnsetValue);
    if (!platform::sameWord(path, kUnsetValue)) return path;
    return fallbackRoot() + "qojtradelog" + platform::kPathSeparator + "qoj_trade.log";
}

void logTradeInfo(LoggerState& state, const char* text) {
    if (!text) return;
    // The path is kept once it is known and never changed after: once seen set under the guard,
    // it is read without copying.
    const std::string* kept;
    {
        std::lock_guard<std::mutex> hold(state.guard);
        kept = &state.cachedTradeLogPath;
        if (kept->empty()) kept = nullptr;
    }
    if (!kept) {
        const std::string read = tradeLogPath(state);
        if (read.empty()) return;  // the key is present but blank: nothing to open, read it again next time
        std::lock_guard<std::mutex> hold(state.guard);
        if (state.cachedTradeLogPath.empty()) state.cachedTradeLogPath = read;
        kept = &state.cachedTradeLogPath;
    }
    const std::string& path = *kept;
    const std::size_t sep = path.rfind(platform::kPathSeparator);
    platform::LogFile file(path.c_str(), sep == std::string::npos ? std::string_view() : std::string_view(path).substr(0, sep + 1));
    // Emptied once it has reached the limit, measured before the line is added.
    if (file.result() == platform::OpenResult::Opened && file.size() >= kTradeLogLimit) file.truncate();
    if (file.result() == platform::OpenResult::Opened) {
        const TextLine line(text);
        file.write(line.view().data(), line.view().size());
    } else if (file.result() == platform::OpenResult::AccessDenied) {
        forwardTrade("qoj_trade", text);
    }
}

}  // namespace velq
