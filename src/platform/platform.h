// The narrow seam between the logger's own logic and the operating system.
// Each function does one whole task; the build links exactly one implementation
// (win32/ or posix/). Nothing outside src/platform/ includes a system header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ground/ground.h"

namespace velq::platform {

// '\\' on Windows, '/' on POSIX: the separator the logger adds and looks for.
extern const char kPathSeparator;

// ---- Paths and process-wide objects (the same on every system) -----------------------------------

// The separators the logger looks for: kPathSeparator alone.
ground::Separators nativeSeparators();
// The part of path after its last separator, or all of it.
std::string_view nameOf(std::string_view path);
// The part of path up to and with its last separator; empty when it has none.
std::string_view folderOf(std::string_view path);

// The one object of type T in this process, made on first use and never destroyed: threads that
// still log while the process exits must not find it gone.
template <typename T>
T& processWide() {
    static ground::NoDestructor<T> object;
    return *object;
}

// ---- Fork -----------------------------------------------------------------------------------
// Runs prepare in the forking thread just before fork(), then parent in the parent and child in
// the child; does nothing where processes do not fork. As with the system's own, prepare handlers
// registered later run first, parent and child handlers in the order registered: a lock taken
// while another is held registers after that other one. A child inherits only the forking
// thread, so every process-local lock another thread might hold must be taken in prepare and let
// go in both, or its state reset in the child.
void onFork(void (*prepare)(), void (*parent)(), void (*child)());

// ---- Thread cancellation ------------------------------------------------------------------------
// While one lives, the calling thread is not cancelled: a cancel that comes meanwhile waits for the
// thread's next cancellation point after the guard has gone. Every wait of a call is bounded, so
// the cancel is held off for a bounded time, and a call never stops half-way through a line, with
// the lock held, or inside the system's bus library. Nothing where threads are not cancelled.
class CancelGuard {
public:
    CancelGuard();
    ~CancelGuard();
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

private:
    int previous_;
};

// ---- Clock, places and identity --------------------------------------------------------------
// These live in host_*.cpp so that tests can link their own pinned versions instead.

// Milliseconds since system start, wrapping at 2^32.
uint32_t tickCount();

struct LocalTime {
    int year, month, day, hour, minute, second, milliseconds;
};
LocalTime localTime();

// Machine-wide folder the configuration file lives under, without a trailing separator;
// empty when the system cannot say.
std::string programFilesFolder();

// Root the fallback log folder lives under, ending in a separator; empty when unknown.
std::string systemRoot();

// The wall clock files' times of change are kept in, as nanoseconds since 1970 (UTC): how long
// ago the configuration file changed.
int64_t wallClockNs();

uint32_t processId();
uint32_t threadId();
// Full path of the host executable; empty when it cannot be read.
std::string executablePath();

#ifndef _WIN32
// What /proc/<pid>/stat says of a process or thread of this pid namespace: its state letter
// (field 3) and its start time (field 22, clock ticks since boot).
struct ProcStat {
    char state = 0;
    uint64_t startTime = 0;
};
// Reads the stat file name inside the open /proc/<pid> folder procFolder, or at the path name when
// procFolder is kNoFolder; false when it cannot be read or holds no such fields. The command name
// may hold any byte: the fields are counted after its last ')'.
inline constexpr int kNoFolder = -1;
bool readProcStat(int procFolder, const char* name, ProcStat& out);
#endif

// ---- Text ------------------------------------------------------------------------------------

// The text a printf-style format and its arguments give, as the C runtime formats it, into room
// bytes at buffer, as vsnprintf does: the whole text's length (the buffer then holds as much of it
// as fits, terminated), or -1 when the format cannot be applied. args is left for the caller to
// use again.
int formatInto(char* buffer, std::size_t room, const char* format, va_list args);

// The ground floor's text helpers, by the names the layers above have always used.
using ground::appendUtf8;
using ground::equalsIgnoringAsciiCase;
using ground::fnv1a32;
using ground::fnv1a64;
using ground::kFnv32Basis;
using ground::kFnv64Basis;
using ground::utf8SequenceAt;

// ---- Configuration file ----------------------------------------------------------------------

// How a reading of the configuration file went, for a caller with settings in force to keep.
enum class IniRead {
    // Read whole, and left alone for the last second; or no such file (every answer its fallback).
    Settled,
    // Read whole, but changed within the last second: a writer that rewrites it in place may not
    // be done with it. Good enough where nothing is in force yet; read again before it replaces
    // settings in force.
    Fresh,
    // It could not be read (descriptors used up, no access, an I/O error, a sharing lock) or it
    // changed while it was read: every answer is its fallback, and says nothing of the file.
    Unusable,
};
// The worse of two readings.
inline IniRead worseOf(IniRead a, IniRead b) { return a > b ? a : b; }
// A changed file counts as Fresh for this long after its time of change.
inline constexpr int64_t kIniSettleNs = 1000000000;

// The profile-string lookup: the value of key in section, at most 259 bytes,
// or fallback when the key is absent or the file unreadable.
std::string readIniString(const std::string& file, const char* section, const char* key,
                          const char* fallback, IniRead* read = nullptr);
// Several profile-string lookups in one file, answered from one reading of it where the
// platform allows: the values in the order asked. A folder, a FIFO or a device at the path, or a
// file too large to be a configuration, reads as no such file.
struct IniLookup {
    const char* section;
    const char* key;
    const char* fallback;
};
std::vector<std::string> readIniStrings(const std::string& file, std::initializer_list<IniLookup> lookups,
                                        IniRead* read = nullptr);
// A number that stays the same while the lookups in file would answer the same: it changes with
// the text they read. 0 when that cannot be told (the caller then reads the file again).
uint64_t iniFileVersion(const std::string& file);
// The profile-integer lookup, with the platform's conversion rules.
uint32_t readIniUnsigned(const std::string& file, const char* section, const char* key,
                         uint32_t fallback, IniRead* read = nullptr);
// True when text names word under the system's case-blind word comparison.
bool sameWord(const std::string& text, const char* word);

// ---- Files -------------------------------------------------------------------------------------

// Whose rights a write uses: this process's own (self), or a caller's account (a uid; -1 when
// unknown) that a privileged service writes on behalf of. For a caller, what is opened, made,
// moved, listed and removed is judged as that account's own writes would be: only into folders
// of root or the caller, only files of the caller, root or the folder's owner, following only
// root's links. Nothing changes where the system does the same by impersonating the caller.
// A small value, handed to each call that needs it.
struct WriteAs {
    bool forCaller = false;
    uint32_t caller = 0;  // while forCaller; UINT32_MAX, which owns nothing, when the account is unknown

    static constexpr WriteAs self() { return {}; }
    static constexpr WriteAs forAccount(int64_t account) {
        return {true, account >= 0 && account < int64_t(UINT32_MAX) ? static_cast<uint32_t>(account) : UINT32_MAX};
    }
    constexpr bool operator==(const WriteAs& o) const {
        return forCaller == o.forCaller && (!forCaller || caller == o.caller);
    }
};

// Creates every missing folder up to the last separator of path; failures are silent.
void makeFolderPath(const std::string& path, WriteAs who);
// True when a file or folder exists at path.
bool pathExists(const std::string& path);
// Size of the file at path; 0 when path is empty, missing, a folder, or cannot be queried.
uint64_t fileSize(const std::string& path);
// Moves a file to a name that does not exist yet, copying across volumes when it must; a move
// done as a copy returns once the copy is on disk. Never replaces an existing file.
bool moveWithoutReplacing(const std::string& from, const std::string& to, WriteAs who);

// Puts a new empty file of this account's at path and moves whatever stood there to to, in one
// step, so that no other account can take the name in between; false when the system cannot do
// that here or to is taken (nothing then changed).
bool exchangeForNewFile(const std::string& path, const std::string& to, WriteAs who);

// Calls visit with each name in a folder (given with its trailing separator), without keeping
// them; false when the folder cannot be read.
bool visitFolder(const std::string& folder, WriteAs who, const std::function<void(std::string_view)>& visit);
// True where the file system ignores letter case in names.
extern const bool kCaseBlindNames;
// True when a and b name the same file part under that rule.
inline bool sameFileName(std::string_view a, std::string_view b) {
    return kCaseBlindNames ? equalsIgnoringAsciiCase(a, b) : a == b;
}

// ---- Archives kept (retention) ----------------------------------------------------------------

// A plain file of a folder as one listing found it: a regular file with one name, no link,
// folder, device or reparse point.
struct ListedFile {
    std::string name;
    int64_t modified = 0;   // time of its last change, in 100 ns or 1 ns ticks: compared within one folder
    uint64_t bytes = 0;
    uint64_t identity = 0;  // which file it is (inode, file index)
    bool removable = false;  // this writer may remove it under the rules of the folder
};

// The plain files of folder (ending in a separator) whose names wanted accepts, reached without
// following a link another account made and listed without following any. removable tells, where
// other accounts may write the folder, whether this writer may remove the file all the same: only
// a file of its own account or of the folder's owner (for a service writing for a caller: of the
// caller, root or the folder's owner, in a folder of root or the caller), as for writing one.
// false when the folder cannot be read.
bool listPlainFiles(const std::string& folder, WriteAs who, const std::function<bool(std::string_view)>& wanted,
                    std::vector<ListedFile>& out);
// Removes a file a listing of folder found, when its name still holds that very file and it is
// still removable; never follows a link. true when it is gone (removed now, or by another writer).
bool removeListedFile(const std::string& folder, const ListedFile& file, WriteAs who);

// Missing means the file's folder does not exist (and was not to be made).
enum class OpenResult { Opened, AccessDenied, Missing, Failed };
// A file that is no plain file (a second name of another file, a link, a FIFO, a device, a
// reparse point) is not written; nor is it a case for the broker, which would write it with more
// rights still.
inline constexpr OpenResult kNotAPlainFile = OpenResult::Failed;

// How a write to a log file ended. Full: the file cannot grow by the text (the process's
// file-size limit): nothing of it was written, and the file is to be taken as full.
enum class WriteResult { Written, Full, Failed };

// A log file opened for appending one record, in text mode (line feeds become the native line
// end), shared with every other reader and writer, created when absent. When its folder is
// missing and makeFolder (a folder ending in a separator) is given, that folder is made and the
// file opened again. The path is not copied: it must outlive the object.
class LogFile {
public:
    LogFile(const char* path, WriteAs who, std::string_view makeFolder = {});
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    OpenResult result() const { return result_; }
    // With AccessDenied: the name holds another account's file in a folder others can write, and
    // this writer may move that file aside to make its own.
    bool othersFileMovable() const { return othersFileMovable_; }
    // Closes the file and opens the same path again (never making folders).
    void reopen();
    void close();
    // Its size now (as its open found it, until it is written or emptied).
    uint64_t size() const;
    // False when the process may not grow the file by length bytes (its file-size limit): a write
    // would then be refused, or cut short.
    bool hasRoomFor(std::size_t length) const;
    // Empties the open file; false when it cannot.
    bool truncate();
    // Writes text with one system write; it lands whole at the end, whatever other writers do
    // meanwhile. A write never raises the file-size limit's signal in the process, and never
    // leaves a part of text glued to the line that follows.
    WriteResult write(const char* text, std::size_t length);

private:
    void open();
    const char* path_;
    WriteAs who_;
    intptr_t handle_ = -1;
    OpenResult result_ = OpenResult::Failed;
    mutable int64_t knownSize_ = -1;  // the size last found, until the file is written or emptied
    bool othersFileMovable_ = false;
};

// ---- The library's own notices to the system's log -----------------------------------------------

// One notice of what the library dropped: to the journal under SYSLOG_IDENTIFIER "velqlog" with
// the fields VELQLOG_CAUSE, VELQLOG_APP and VELQLOG_COUNT (to syslog's socket where no journal
// listens) on Linux; to the Application event log under the source "velqlog" on Windows, as a
// warning with eventId and the strings text, cause, application and count. false when the
// system took nothing.
struct SystemLogNotice {
    const char* cause;
    const char* application;
    uint64_t count;
    uint32_t eventId;
    const char* text;
};
bool sendToSystemLog(const SystemLogNotice& notice);

// Set once by the layer above: called on the writing thread whenever a log file's write finds
// the disk or the account's quota full, or is cut short.
using DiskFullHook = void (*)();
void setDiskFullHook(DiskFullHook hook);
// For the file layer: a write found the disk full.
void noteDiskFull();

// True when the configuration file can be read now: a regular file this process may open.
bool iniFileReadable(const std::string& file);

// ---- System-wide named lock --------------------------------------------------------------------

class NamedLock;  // defined by each implementation; closed when the last owner lets go
enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

// Opens or creates the named lock, usable by every account and integrity level;
// null when the system refuses the name or the object.
std::shared_ptr<NamedLock> openNamedLock(const std::string& name);
// Waits at most timeoutMs; Acquired and Abandoned both mean the caller now owns it.
WaitResult waitFor(NamedLock& lock, uint32_t timeoutMs);
// Gives the lock back; harmless when the calling thread does not own it.
void release(NamedLock& lock);

// ---- Broker service ---------------------------------------------------------------------------

// Where each target finds the service: a COM class, or a D-Bus name, object and interface.
struct BrokerAddress {
    const char* classId;        // COM
    const char* busName;        // D-Bus
    const char* objectPath;     // D-Bus
    const char* interfaceName;  // D-Bus
};

// One call: a method and its text arguments, in order. With lineAsBytes the last argument is a
// record line, sent as the bytes it is where the transport tells text from bytes.
// With lines (a batch) the lines follow the arguments as one array of bytes each, and the
// service's answer is a word per line.
struct BrokerCall {
    const char* method;
    std::initializer_list<const char*> args;
    bool lineAsBytes = false;
    const std::vector<std::string>* lines = nullptr;
};

// How a call ended. Taken and Refused are the service's own answers (a refusal by the bus's
// policy counts as Refused: it never gets through); Unknown: the service does not know the
// method (an older one); NotTaken: no answer of the service's (no service, no bus, the
// connection broke, the service died before it answered): the call may be made again.
enum class BrokerAnswer { Taken, Refused, Unknown, NotTaken };
// words: a batch's answer, when Taken (empty when the answer held none).
using BrokerAnswered = void (*)(void* context, uint64_t token, BrokerAnswer answer, std::vector<std::string>&& words);

// The process's one connection to the service, used by one thread at a time (the library's
// hand-off worker), kept between calls. Calls go without waiting for their answers, which come
// back through wait() in the order the service gave them. On COM a call is made on the spot and
// its answer given at the next wait().
class BrokerLink {
public:
    virtual ~BrokerLink() = default;
    // Connected, opening a connection when there is none or the one held is no longer usable (its
    // descriptor closed or taken over by the host, the peer gone): the connection's number, a new
    // one for each connection opened; 0 when there is no bus or service now.
    virtual uint64_t ready() = 0;
    // Whether calls may carry lines (a batch).
    virtual bool batches() const { return false; }
    // One call, its answer to come through wait() with token; false when it could not be built
    // or queued (the connection is then let go, and the call counts as not taken).
    virtual bool send(const BrokerCall& call, uint64_t token) = 0;
    // Waits at most timeoutMs (UINT32_MAX: no bound) for answers, or until wake(); gives each
    // answer that came to answered. Calls still unanswered when the connection breaks are
    // answered NotTaken.
    virtual void wait(uint32_t timeoutMs, BrokerAnswered answered, void* context) = 0;
    // Ends a wait() early; from any thread.
    virtual void wake() = 0;
    // Lets the connection go; its unanswered calls are forgotten, and the next ready() opens anew.
    virtual void close() = 0;
    // In a fork child, for the parent's link (which another thread of the parent may have been
    // using): closes the descriptors that are still its own without touching anything else; the
    // object is then left behind unfreed.
    virtual void letGoInForkChild() = 0;
};
// A link to the service at address (not connected yet); null when the system has no way to it.
std::unique_ptr<BrokerLink> newBrokerLink(const BrokerAddress& address);

// Makes the calling thread one of the library's own: the host cannot cancel it, and its signals
// go to its own threads, not to this one.
void becomeLibraryThread();

}  // namespace velq::platform
