// Per-application settings last read from the configuration, and one set shared by all
// applications. Keys and values are byte strings; numbers are stored as decimal text.
// Not safe for concurrent use: its user keeps calls apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velq {

class SettingsCache {
public:
    void setAppValue(const std::string& app, const std::string& key, const std::string& value);
    std::string getAppValue(const std::string& app, const std::string& key) const;
    void setSharedValue(const std::string& key, const std::string& value);
    std::string getSharedValue(const std::string& key) const;

    void setAppNumber(const std::string& app, const std::string& key, int32_t value);
    int32_t getAppNumber(const std::string& app, const std::string& key) const;
    void setSharedNumber(const std::string& key, int32_t value);
    int32_t getSharedNumber(const std::string& key) const;

    bool hasApp(const std::string& app) const { return byApplication.count(app) != 0; }

private:
    using Table = std::map<std::string, std::string>;
    std::map<std::string, Table> byApplication;
    Table sharedValues;
};

// Decimal text of a number, and the number a text starts with (saturating, 0 when none).
std::string numberToText(int32_t value);
int32_t textToNumber(const std::string& text);

}  // namespace velq
