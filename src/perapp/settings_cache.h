// Per-application settings last read from the configuration, and one set shared by all
// applications. Keys and values are byte strings; numbers are stored as decimal text, and each
// value keeps the number its text reads as, so that reading a number parses nothing.
// Not safe for concurrent use: its user keeps calls apart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velq {

class SettingsCache {
public:
    struct Value {
        std::string text;
        int32_t number = 0;  // textToNumber(text)
    };
    void setAppValue(const std::string& app, const std::string& key, const std::string& value);
    void setAppNumber(const std::string& app, const std::string& key, int32_t value);
    void setSharedNumber(const std::string& key, int32_t value);

    // Null when absent; valid until the next set. A look-up never adds an application.
    const Value* findAppValue(std::string_view app, std::string_view key) const;
    const Value* findSharedValue(std::string_view key) const;

private:
    struct Entry {
        std::string key;
        Value value;
    };
    // A table holds a handful of keys, searched in order.
    using Table = std::vector<Entry>;
    std::map<std::string, Table, std::less<>> byApplication;  // found by the caller's text
    Table sharedValues;
};

// Decimal text of a number, and the number a text starts with (saturating, 0 when none).
std::string numberToText(int32_t value);
int32_t textToNumber(std::string_view text);

}  // namespace velq
