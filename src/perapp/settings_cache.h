// logFmtEx's settings as last read, per application, and the size limit last read by any of them.
// Not safe for concurrent use: its user keeps calls apart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velq {

class SettingsCache {
public:
    struct Entry {
        std::string folder;
        int32_t level = 0;
        uint32_t archivesKept = 0;
    };
    // Null when the application was never stored; valid until the next store.
    const Entry* find(std::string_view app) const;
    void store(const std::string& app, Entry entry, uint64_t sizeLimit);
    uint64_t sizeLimit() const { return sizeLimit_; }

private:
    std::map<std::string, Entry, std::less<>> byApplication_;  // found by the caller's text
    uint64_t sizeLimit_ = 0;
};

}  // namespace velq
