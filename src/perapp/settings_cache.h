// Per-application settings last read from the configuration, and one set shared by all
// applications. Keys and values are byte strings; numbers are stored as decimal text, and each
// value keeps the number its text reads as, so that reading a number parses nothing.
// Not safe for concurrent use: its user keeps calls apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velq {

class SettingsCache {
    // Applications are ordered by name, transparently, so that a look-up by a caller's text builds
    // no key; and by length first: names mostly differ in length, so most comparisons touch no bytes.
    struct KeyOrder {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };

public:
    struct Value {
        std::string text;
        int32_t number = 0;  // textToNumber(text)
    };
    void setAppValue(const std::string& app, const std::string& key, const std::string& value);
    std::string getAppValue(std::string_view app, std::string_view key) const;
    void setSharedValue(const std::string& key, const std::string& value);
    std::string getSharedValue(std::string_view key) const;

    void setAppNumber(const std::string& app, const std::string& key, int32_t value);
    int32_t getAppNumber(std::string_view app, std::string_view key) const;
    void setSharedNumber(const std::string& key, int32_t value);
    int32_t getSharedNumber(std::string_view key) const;

    // The values of one application, found with one look-up and valid until the next set.
    class AppValues {
    public:
        explicit operator bool() const { return table_ != nullptr; }
        const Value* find(std::string_view key) const;  // null when absent

    private:
        friend class SettingsCache;
        struct Entry {
            std::string key;
            Value value;
        };
        // A table holds a handful of keys: kept side by side and searched in order, they take a
        // line or two of memory instead of a node each.
        using Table = std::vector<Entry>;
        explicit AppValues(const Table* table) : table_(table) {}
        const Table* table_;
    };
    AppValues findApp(std::string_view app) const;
    const Value* findSharedValue(std::string_view key) const;  // null when absent

private:
    using Table = AppValues::Table;
    std::map<std::string, Table, KeyOrder> byApplication;
    Table sharedValues;
};

// Decimal text of a number, and the number a text starts with (saturating, 0 when none).
std::string numberToText(int32_t value);
int32_t textToNumber(std::string_view text);

}  // namespace velq
