#include "record/retention.h"

#include <algorithm>
#include <numeric>

#include "record/log_file.h"

namespace velq {

int archiveNumberOf(std::string_view name, std::string_view baseName) {
    constexpr std::size_t kDigits = 5;
    if (name.size() != baseName.size() + 1 + kDigits + kLogExtension.size()) return 0;
    if (!platform::sameFileName(name.substr(0, baseName.size()), baseName) || name[baseName.size()] != '_' ||
        !platform::sameFileName(name.substr(name.size() - kLogExtension.size()), kLogExtension))
        return 0;
    int number = 0;
    for (char c : name.substr(baseName.size() + 1, kDigits)) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= kArchiveCount ? number : 0;
}

std::vector<std::size_t> archivesToRemove(const std::vector<platform::ListedFile>& archives,
                                          const std::vector<int>& numbers, uint32_t keep) {
    std::vector<std::size_t> order;
    if (keep == 0) return order;
    // Only what this writer may remove counts: a file another account put in a shared folder is
    // neither removed nor allowed to push this writer's own archives out.
    for (std::size_t i = 0; i < archives.size(); ++i)
        if (archives[i].removable) order.push_back(i);
    if (order.size() <= keep) return {};
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (archives[a].modified != archives[b].modified) return archives[a].modified < archives[b].modified;
        return numbers[a] < numbers[b];
    });
    order.resize(order.size() - keep);
    return order;
}

ArchiveListing listArchives(std::string_view folder, std::string_view logName, platform::WriteAs who) {
    // logName may hold a sub-folder: its archives lie beside its file, as archiveName puts them.
    const std::string file = logFilePath(folder, logName);
    ArchiveListing listing;
    listing.folder = std::string(ground::folderOf(
        file, platform::kPathSeparator == '\\' ? ground::Separators::Either : ground::Separators::Slash));
    const std::string_view path(file);
    const std::string_view base = path.substr(listing.folder.size(), path.size() - listing.folder.size() - kLogExtension.size());
    if (listing.folder.empty() || base.empty()) return listing;
    platform::listPlainFiles(listing.folder, who,
                             [&](std::string_view name) { return archiveNumberOf(name, base) != 0; }, listing.files);
    listing.numbers.reserve(listing.files.size());
    for (const platform::ListedFile& f : listing.files) listing.numbers.push_back(archiveNumberOf(f.name, base));
    return listing;
}

std::size_t removeOldArchives(std::string_view folder, std::string_view logName, uint32_t keep, platform::WriteAs who) {
    if (keep == 0) return 0;
    const ArchiveListing listing = listArchives(folder, logName, who);
    std::size_t removed = 0;
    // Oldest first. One that cannot go now (a reader on Windows holding it without delete
    // sharing) stays, and the next goes, so that the count stays bounded.
    for (std::size_t i : archivesToRemove(listing.files, listing.numbers, keep))
        if (platform::removeListedFile(listing.folder, listing.files[i], who)) ++removed;
    return removed;
}

}  // namespace velq
