#include "perapp/settings_cache.h"

#include <algorithm>
#include <limits>

namespace velq {
namespace {

template <typename Table>
auto entryOf(Table& table, std::string_view key) -> decltype(table.data()) {
    for (auto& entry : table)
        if (std::string_view(entry.key) == key) return &entry;
    return nullptr;
}

template <typename Table>
void store(Table& table, const std::string& key, const std::string& value) {
    SettingsCache::Value stored{value, textToNumber(value)};
    if (auto* entry = entryOf(table, key)) entry->value = std::move(stored);
    else table.push_back({key, std::move(stored)});
}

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
    store(byApplication[app], key, value);
}

void SettingsCache::setAppNumber(const std::string& app, const std::string& key, int32_t value) {
    setAppValue(app, key, numberToText(value));
}

void SettingsCache::setSharedNumber(const std::string& key, int32_t value) {
    store(sharedValues, key, numberToText(value));
}

const SettingsCache::Value* SettingsCache::findAppValue(std::string_view app, std::string_view key) const {
    const auto it = byApplication.find(app);
    const Entry* entry = it == byApplication.end() ? nullptr : entryOf(it->second, key);
    return entry ? &entry->value : nullptr;
}

const SettingsCache::Value* SettingsCache::findSharedValue(std::string_view key) const {
    const Entry* entry = entryOf(sharedValues, key);
    return entry ? &entry->value : nullptr;
}

}  // namespace velq
