#include "perapp/settings_cache.h"

#include <limits>

namespace velq {
namespace {

const std::string& lookUp(const std::map<std::string, std::string>& table, const std::string& key) {
    static const std::string* const kNone = new std::string;
    auto it = table.find(key);
    return it == table.end() ? *kNone : it->second;
}

const std::string& appValue(const std::map<std::string, std::map<std::string, std::string>>& byApplication,
                            const std::string& app, const std::string& key) {
    static const std::map<std::string, std::string>* const kNoApp = new std::map<std::string, std::string>;
    auto it = byApplication.find(app);
    return lookUp(it == byApplication.end() ? *kNoApp : it->second, key);
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string numberToText(int32_t value) { return std::to_string(value); }

int32_t textToNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate the magnitude and stop growing once past the range: the result saturates.
    constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
    if (negative) return magnitude >= kLimit ? std::numeric_limits<int32_t>::min() : int32_t(-magnitude);
    return magnitude >= kLimit ? std::numeric_limits<int32_t>::max() : int32_t(magnitude);
}

void SettingsCache::setAppValue(const std::string& app, const std::string& key, const std::string& value) {
    byApplication[app][key] = value;
}

std::string SettingsCache::getAppValue(const std::string& app, const std::string& key) const {
    return appValue(byApplication, app, key);
}

void SettingsCache::setSharedValue(const std::string& key, const std::string& value) {
    sharedValues[key] = value;
}

std::string SettingsCache::getSharedValue(const std::string& key) const { return lookUp(sharedValues, key); }

void SettingsCache::setAppNumber(const std::string& app, const std::string& key, int32_t value) {
    setAppValue(app, key, numberToText(value));
}

int32_t SettingsCache::getAppNumber(const std::string& app, const std::string& key) const {
    return textToNumber(appValue(byApplication, app, key));
}

void SettingsCache::setSharedNumber(const std::string& key, int32_t value) {
    setSharedValue(key, numberToText(value));
}

int32_t SettingsCache::getSharedNumber(const std::string& key) const {
    return textToNumber(lookUp(sharedValues, key));
}

}  // namespace velq
