#include "core/drop_notices.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "platform/platform.h"

namespace velq {
namespace {

constexpr std::size_t kCauses = std::size_t(DropCause::Count);

// What happened to the records, as an operator reads it, one per cause, then a sentinel.
constexpr const char* kCauseTexts[] = {
    "dropped: the log file refused the process and no broker took them",
    "dropped: the broker refused them or did not answer in time",
    "dropped: more lines waited for the broker than are kept",
    "not archived: the log file was full and every archive name was taken, so it grows past its limit",
    "dropped or cut short: the disk or the account's quota was full",
    "dropped: the configuration file could not be read, so no level let them through",
    nullptr};
static_assert(sizeof kCauseTexts / sizeof kCauseTexts[0] == kCauses + 1, "one text per cause");

// One application's counts. No lock anywhere: a fork child may inherit a slot half-claimed by
// another thread, which then only lacks its name.
struct Slot {
    std::atomic<uint32_t> key{0};  // the name's hash, never 0; 0: free
    std::atomic<bool> named{false};
    char name[64] = {};
    std::atomic<uint64_t> counts[kCauses] = {};
    std::atomic<uint32_t> lastSent[kCauses] = {};
    std::atomic<bool> everSent[kCauses] = {};
};
constexpr std::size_t kSlots = 32;  // and one more for every application past them

struct Notices {
    Slot slots[kSlots + 1];
    std::atomic<bool> pending{false};
    std::atomic<bool> sending{false};
    std::atomic<uint32_t> lastScan{0};
    std::atomic<bool> scanned{false};
    std::atomic<int> enabled{-1};  // LogDropNotices as last read: -1 never read
    std::atomic<uint32_t> enabledReadAt{0};
    std::atomic<bool> settingsUnreadable{false};
};
Notices& notices() { return platform::processWide<Notices>(); }

thread_local const char* t_application = nullptr;

// Counts waiting for their minute are looked at no more often than this.
constexpr uint32_t kScanIntervalMs = 1000;

void nameSlot(Slot& slot, const char* app) {
    std::size_t n = 0;
    for (; app[n] && n + 1 < sizeof slot.name; ++n) {
        const auto c = static_cast<unsigned char>(app[n]);
        slot.name[n] = c < 0x20 || c == 0x7F ? '?' : app[n];
    }
    slot.name[n] = '\0';
    slot.named.store(true, std::memory_order_release);
}

Slot& slotOf(const char* app) {
    Notices& all = notices();
    const uint32_t key = platform::fnv1a32(app) | 1u;
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = all.slots[(key + i) % kSlots];
        uint32_t seen = slot.key.load(std::memory_order_acquire);
        if (seen == 0 && slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
            nameSlot(slot, app);
            return slot;
        }
        if (seen == key) return slot;
    }
    Slot& others = all.slots[kSlots];
    if (!others.named.load(std::memory_order_acquire)) {
        uint32_t free = 0;
        if (others.key.compare_exchange_strong(free, 1u)) nameSlot(others, "(other applications)");
    }
    return others;
}

// LogDropNotices, read again at most once an interval; the last value read stands while the file
// cannot be read.
bool enabled(uint32_t now) {
    Notices& all = notices();
    const int known = all.enabled.load(std::memory_order_relaxed);
    if (known >= 0 && uint32_t(now - all.enabledReadAt.load(std::memory_order_relaxed)) < kDropNoticeIntervalMs)
        return known == 1;
    const std::string file = machineConfigFile();  // the file every state reads
    int value = known < 0 ? 0 : known;
    if (platform::iniFileReadable(file)) value = platform::readIniUnsigned(file, kPublicSection, kDropNoticesKey, 0) != 0;
    all.enabled.store(value, std::memory_order_relaxed);
    all.enabledReadAt.store(now, std::memory_order_relaxed);
    return value == 1;
}

void send(const Slot& slot, std::size_t cause, uint64_t count) {
    const char* app = slot.named.load(std::memory_order_acquire) ? slot.name : "";
    char text[512];
    std::snprintf(text, sizeof text, "velqlog: %llu record%s of the application \"%s\" since the last notice %s",
                  static_cast<unsigned long long>(count), count == 1 ? "" : "s", app, kCauseTexts[cause]);
    platform::sendToSystemLog({kDropCauseWords[cause], app, count, static_cast<uint32_t>(1 + cause), text});
}

void countDiskFull() { countDrop(DropCause::DiskFull); }

// A child of fork may inherit the flag from a thread of its parent that was sending.
void childAfterFork() { notices().sending.store(false, std::memory_order_relaxed); }

const bool g_hooked = [] {
    platform::setDiskFullHook(countDiskFull);
    platform::onFork(nullptr, nullptr, childAfterFork);
    return true;
}();

}  // namespace

void countDrop(DropCause cause, const char* appName, uint64_t records) {
    if (cause >= DropCause::Count || records == 0) return;
    const char* app = appName ? appName : t_application ? t_application : "";
    slotOf(app).counts[std::size_t(cause)].fetch_add(records, std::memory_order_relaxed);
    Notices& all = notices();
    if (!all.pending.load(std::memory_order_relaxed)) all.pending.store(true, std::memory_order_release);
}

DropScope::DropScope(const char* appName) : previous_(t_application) { t_application = appName ? appName : ""; }

DropScope::~DropScope() { t_application = previous_; }

void sendDueDropNotices() {
    Notices& all = notices();
    if (!all.pending.load(std::memory_order_relaxed)) return;
    const uint32_t now = platform::tickCount();
    if (all.scanned.load(std::memory_order_relaxed) &&
        uint32_t(now - all.lastScan.load(std::memory_order_relaxed)) < kScanIntervalMs)
        return;
    if (all.sending.exchange(true, std::memory_order_acquire)) return;
    // Let go on every way out, a thread cancelled inside the system's log call included.
    struct Sending {
        std::atomic<bool>& flag;
        ~Sending() { flag.store(false, std::memory_order_release); }
    } sending{all.sending};
    all.lastScan.store(now, std::memory_order_relaxed);
    all.scanned.store(true, std::memory_order_relaxed);
    all.pending.store(false, std::memory_order_relaxed);  // a count made from here on sets it again
    const bool on = enabled(now);
    bool waiting = false;
    for (Slot& slot : all.slots) {
        if (slot.key.load(std::memory_order_acquire) == 0) continue;
        for (std::size_t c = 0; c < kCauses; ++c) {
            const uint64_t count = slot.counts[c].load(std::memory_order_relaxed);
            if (count == 0) continue;
            if (on && slot.everSent[c].load(std::memory_order_relaxed) &&
                uint32_t(now - slot.lastSent[c].load(std::memory_order_relaxed)) < kDropNoticeIntervalMs) {
                waiting = true;
                continue;
            }
            slot.counts[c].fetch_sub(count, std::memory_order_relaxed);
            if (!on) continue;
            slot.lastSent[c].store(now, std::memory_order_relaxed);
            slot.everSent[c].store(true, std::memory_order_relaxed);
            send(slot, c, count);
        }
    }
    if (waiting) all.pending.store(true, std::memory_order_relaxed);
}

void noteSettingsReadable(const std::string& configFile) {
    Notices& all = notices();
    const bool readable = platform::iniFileReadable(configFile);
    all.settingsUnreadable.store(!readable, std::memory_order_relaxed);
    if (!readable) return;
    // Read with the rest, so that a file that cannot be read later still leaves the choice made.
    all.enabled.store(platform::readIniUnsigned(configFile, kPublicSection, kDropNoticesKey, 0) != 0,
                      std::memory_order_relaxed);
    all.enabledReadAt.store(platform::tickCount(), std::memory_order_relaxed);
}

void countIfSettingsUnreadable(const char* appName) {
    if (notices().settingsUnreadable.load(std::memory_order_relaxed)) countDrop(DropCause::SettingsUnreadable, appName);
}

}  // namespace velq
