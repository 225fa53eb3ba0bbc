// What the check asks the system directly: the broker service, whether a named lock is there
// before the check opens it, folders and files looked at without following a link, the system's
// log of the library's drop notices. Each target has its own half.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace check {

// How the broker answered the check's Probe, a call of its own interface that writes nothing.
enum class BrokerAnswer {
    Answers,    // it gave its version
    NoProbe,    // it answered, but is a broker without Probe
    Refused,    // the bus or COM refused this account the call
    NoService,  // nothing owns or starts the broker
    TimedOut,   // no answer within the bound
    Failed,     // any other failure, in detail
};

// A hand-off method called without its arguments: the bus's policy applies to it as to a real
// hand-off, and the broker answers it with an argument error before its handler sees it, so
// nothing is written.
struct HandOffTry {
    const char* method;
    bool letThrough = false;  // the call reached the broker
    std::string detail;
};

struct BrokerStatus {
    std::string where;        // the bus or the registry key looked at
    bool registered = false;  // has an owner or can be started (D-Bus); class registered (COM)
    BrokerAnswer answer = BrokerAnswer::Failed;
    std::string version;      // what Probe returned
    std::string detail;       // why not, when not
    std::vector<HandOffTry> handOff;  // empty where the transport has no such try (COM: activation is the gate)

    bool answers() const { return answer == BrokerAnswer::Answers || answer == BrokerAnswer::NoProbe; }
    // The first of the record hand-off's methods the bus refuses this account; null when none.
    const HandOffTry* refusedHandOff() const {
        for (const HandOffTry& t : handOff)
            if (!t.letThrough) return &t;
        return nullptr;
    }
    // Whether a record handed off reaches a broker that takes it, as far as the check can tell.
    bool takesRecords() const {
        if (refusedHandOff()) return false;
        // A refused Probe with every hand-off method let through: the broker answered those.
        return answers() || (answer == BrokerAnswer::Refused && !handOff.empty());
    }
};

// The bound of the probe: twice a hand-off's, so that a slow start is not taken for none.
inline constexpr int kProbeTimeoutMs = 2000;

BrokerStatus probeBroker();

// True or false when the system can tell without making the lock; nothing when it cannot.
std::optional<bool> namedLockExists(const std::string& name);

// ---- Folders and files, never through a link --------------------------------------------------

enum class EntryKind { File, Folder, Link, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
    uint64_t size = 0;
    int64_t modified = 0;  // seconds since 1970, UTC
};

// The entries of folder (with or without its separator) as they are, links not followed; false
// when the folder cannot be read.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& out);
// What path is without following a link at its end; nothing when it is not there.
std::optional<EntryKind> kindOf(const std::string& path);
// The bytes this account may still write on the file system that holds path; nothing when the
// system cannot say.
std::optional<uint64_t> freeBytes(const std::string& path);

struct FileTail {
    bool taken = false;
    std::string why;  // when not taken
    uint64_t size = 0;
    int64_t modified = 0;
    std::string bytes;  // the last bytes, at most the tail asked for
};
// The last tail bytes of the plain file at path, opened so that a link, a reparse point, a FIFO
// or a device at its place is refused rather than followed or read.
FileTail readTail(const std::string& path, uint64_t tail);

// The system's name and version, as its own calls give them.
std::string systemVersion();
// The broker service's state as the service manager says it; empty when there is none to ask.
std::string serviceState();

// ---- The library's drop notices in the system's log ---------------------------------------------

struct Notice {
    std::string time;  // local, as the log keeps it
    std::string text;
};
struct NoticeRead {
    std::string source;       // the log asked
    bool available = false;   // the log could be read
    std::string detail;       // why not
    std::vector<Notice> notices;  // the latest, oldest first
};
NoticeRead latestNotices(std::size_t most);

// ---- The bundle file -----------------------------------------------------------------------------

// One archive file, made new (never over an existing file, never through a link): a .tar.gz on
// Linux, a .zip on Windows.
class Bundle {
public:
    explicit Bundle(const std::string& path);
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void add(const std::string& name, const std::string& bytes, int64_t modified);
    // Writes what is left; false (with error()) when the file is not whole.
    bool finish();

private:
    struct Impl;
    Impl* impl_ = nullptr;
    std::string error_;
};

}  // namespace check
