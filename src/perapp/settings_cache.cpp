#include "perapp/settings_cache.h"

#include <algorithm>
#include <limits>

namespace velq {
namespace {

template <typename Table>
const std::string* lookUp(const Table& table, std::string_view key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::string_view textOf(const std::string* value) { return value ? std::string_view(*value) : std::string_view(); }

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string numberToText(int32_t value) { return std::to_string(value); }

int32_t textToNumber(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && isSpace(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Accumulate the magnitude and stop growing once past the range: the result saturates.
    constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int32_t>::max()) + 1;
    uint64_t magnitude = 0;
    for (unsigned digit; p != end && (digit = unsigned(*p) - '0') <= 9; ++p)
        magnitude = std::min(magnitude * 10 + digit, kLimit);
    if (negative) return magnitude >= kLimit ? std::numeric_limits<int32_t>::min() : int32_t(-int64_t(magnitude));
    return magnitude >= kLimit ? std::numeric_limits<int32_t>::max() : int32_t(magnitude);
}

void SettingsCache::setAppValue(const std::string& app, const std::string& key, const std::string& value) {
    byApplication[app][key] = value;
}

const std::string* SettingsCache::findAppValue(std::string_view app, std::string_view key) const {
    auto it = byApplication.find(app);
    return it == byApplication.end() ? nullptr : lookUp(it->second, key);
}

std::string SettingsCache::getAppValue(std::string_view app, std::string_view key) const {
    return std::string(textOf(findAppValue(app, key)));
}

void SettingsCache::setSharedValue(const std::string& key, const std::string& value) {
    sharedValues[key] = value;
}

std::string SettingsCache::getSharedValue(std::string_view key) const {
    return std::string(textOf(lookUp(sharedValues, key)));
}

void SettingsCache::setAppNumber(const std::string& app, const std::string& key, int32_t value) {
    setAppValue(app, key, numberToText(value));
}

int32_t SettingsCache::getAppNumber(std::string_view app, std::string_view key) const {
    return textToNumber(textOf(findAppValue(app, key)));
}

void SettingsCache::setSharedNumber(const std::string& key, int32_t value) {
    setSharedValue(key, numberToText(value));
}

int32_t SettingsCache::getSharedNumber(std::string_view key) const {
    return textToNumber(textOf(lookUp(sharedValues, key)));
}

}  // namespace velq
