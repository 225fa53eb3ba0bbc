// Records the library drops, told to the system's log when LogDropNotices is set: counted by
// cause and application where they are dropped (an atomic increment), and sent later, at most one
// notice per cause and application a minute, with the count since the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velq {

enum class DropCause : uint8_t {
    FolderRefusedNoBroker,  // the log file refused the process and no broker took the line
    BrokerNotAnswering,     // the broker refused the line or did not answer in time
    KeptLinesDropped,       // more lines waited for the broker than are kept
    NoArchiveName,          // the file was full and every archive name taken
    DiskFull,               // the disk or the account's quota was full
    SettingsUnreadable,     // the configuration could not be read: no level let the record through
    Count
};

// The causes' words (the journal's VELQLOG_CAUSE, the event's second string), then a sentinel.
inline constexpr const char* kDropCauseWords[] = {
    "folder-refused-no-broker", "broker-not-answering", "kept-lines-dropped", "no-archive-name",
    "disk-full",                "settings-unreadable",  nullptr};
static_assert(sizeof kDropCauseWords / sizeof kDropCauseWords[0] == std::size_t(DropCause::Count) + 1,
              "one word per cause");

// At most one notice per cause and application in this many milliseconds.
inline constexpr uint32_t kDropNoticeIntervalMs = 60000;

// Counts records dropped for cause; appName null: the application of the call under way on this
// thread (see DropScope).
void countDrop(DropCause cause, const char* appName = nullptr, uint64_t records = 1);

// While one lives, drops counted on this thread without an application are that application's.
class DropScope {
public:
    explicit DropScope(const char* appName);
    ~DropScope();
    DropScope(const DropScope&) = delete;
    DropScope& operator=(const DropScope&) = delete;

private:
    const char* previous_;
};

// Sends the notices that are due (nothing when LogDropNotices is not set: the counts are then
// let go). Called first in an entry point, outside every lock: with nothing counted it costs one
// load; with counts waiting, a look at the clock at most, and the notices once they are due.
void sendDueDropNotices();

// logFmt's refresh: whether configFile can be read, and LogDropNotices when it can.
void noteSettingsReadable(const std::string& configFile);
// A record logFmt let go for its level: counted when the settings could not be read.
void countIfSettingsUnreadable(const char* appName);

}  // namespace velq
