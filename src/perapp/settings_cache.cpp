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
const SettingsCache::Value* lookUp(const Table* table, std::string_view key) {
    const auto* entry = table ? entryOf(*table, key) : nullptr;
    return entry ? &entry->value : nullptr;
}

template <typename Table>
void store(Table& table, const std::string& key, const std::string& value) {
    SettingsCache::Value stored{value, textToNumber(value)};
    if (auto* entry = entryOf(table, key)) entry->value = std::move(stored);
    else table.push_back({key, std::move(stored)});
}

std::string textOf(const SettingsCache::Value* value) { return value ? value->text : std::string(); }
int32_t numberOf(const SettingsCache::Value* value) { return value ? value->number : 0; }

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

SettingsCache::AppValues SettingsCache::findApp(std::string_view app) const {
    auto it = byApplication.find(app);
    return AppValues(it == byApplication.end() ? nullptr : &it->second);
}

const SettingsCache::Value* SettingsCache::AppValues::find(std::string_view key) const { return lookUp(table_, key); }

const SettingsCache::Value* SettingsCache::findSharedValue(std::string_view key) const {
    return lookUp(&sharedValues, key);
}

std::string SettingsCache::getAppValue(std::string_view app, std::string_view key) const {
    return textOf(findApp(app).find(key));
}

void SettingsCache::setSharedValue(const std::string& key, const std::string& value) {
    store(sharedValues, key, value);
}

std::string SettingsCache::getSharedValue(std::string_view key) const { return textOf(findSharedValue(key)); }

void SettingsCache::setAppNumber(const std::string& app, const std::string& key, int32_t value) {
    setAppValue(app, key, numberToText(value));
}

int32_t SettingsCache::getAppNumber(std::string_view app, std::string_view key) const {
    return numberOf(findApp(app).find(key));
}

void SettingsCache::setSharedNumber(const std::string& key, int32_t value) {
    setSharedValue(key, numberToText(value));
}

int32_t SettingsCache::getSharedNumber(std::string_view key) const { return numberOf(findSharedValue(key)); }

}  // namespace velq
