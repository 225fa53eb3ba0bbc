/*
 * Finds entries by text without building a string; a store replaces the application's entry and
 * the limit all share.
 */
#include "perapp/settings_cache.h"

namespace velq {

const SettingsCache::Entry* SettingsCache::find(std::string_view app) const {
    const auto it = byApplication_.find(app);
    return it == byApplication_.end() ? nullptr : &it->second;
}

void SettingsCache::store(const std::string& app, Entry entry, uint64_t sizeLimit) {
    byApplication_[app] = std::move(entry);
    sizeLimit_ = sizeLimit;
}

}  // namespace velq
