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

namespace velq::platform {

// '\\' on Windows, '/' on POSIX: the separator the logger adds and looks for.
extern const char kPathSeparator;

// ---- Paths and process-wide objects (the same on every system) -----------------------------------

// The part of path after its last separator, or all of it.
std::string_view nameOf(std::string_view path);
// The part of path up to and with its last separator; empty when it has none.
std::string_view folderOf(std::string_view path);

// The one object of type T in this process, made on first use and never destroyed: threads that
// still log while the process exits must not find it gone.
template <typename T>
T& processWide() {
    static T* const object = new T;
    return *object;
}

// ---- Clock, places and identity --------------------------------------------------------------
// These four live in host_*.cpp so that tests can link their own pinned versions instead.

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

uint32_t processId();
uint32_t threadId();
// Full path of the host executable; empty when it cannot be read.
std::string executablePath();

// ---- Text ------------------------------------------------------------------------------------

// The text a printf-style format and its arguments give, as the C runtime formats it, into room
// bytes at buffer, as vsnprintf does: the whole text's length (the buffer then holds as much of it
// as fits, terminated), or -1 when the format cannot be applied. args is left for the caller to
// use again.
int formatInto(char* buffer, std::size_t room, const char* format, va_list args);

// True when a and b hold the same bytes, ASCII letters compared without their case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// ---- Configuration file ----------------------------------------------------------------------

// The profile-string lookup: the value of key in section, at most 259 bytes,
// or fallback when the key is absent or the file unreadable.
std::string readIniString(const std::string& file, const char* section, const char* key,
                          const char* fallback);
// Several profile-string lookups in one file, answered from one reading of it where the
// platform allows: the values in the order asked.
struct IniLookup {
    const char* section;
    const char* key;
    const char* fallback;
};
std::vector<std::string> readIniStrings(const std::string& file, std::initializer_list<IniLookup> lookups);
// A number that stays the same while the lookups in file would answer the same: it changes with
// the text they read. 0 when that cannot be told (the caller then reads the file again).
uint64_t iniFileVersion(const std::string& file);
// The profile-integer lookup, with the platform's conversion rules.
uint32_t readIniUnsigned(const std::string& file, const char* section, const char* key,
                         uint32_t fallback);
// True when text names word under the system's case-blind word comparison.
bool sameWord(const std::string& text, const char* word);

// ---- Files -------------------------------------------------------------------------------------

// Creates every missing folder up to the last separator of path; failures are silent.
void makeFolderPath(const std::string& path);
// True when a file or folder exists at path.
bool pathExists(const std::string& path);
// Size of the file at path; 0 when path is empty, missing, a folder, or cannot be queried.
uint64_t fileSize(const std::string& path);
// Moves a file to a name that does not exist yet, copying across volumes when it must; a move
// done as a copy returns once the copy is on disk. Never replaces an existing file.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

// Calls visit with each name in a folder (given with its trailing separator), without keeping
// them; false when the folder cannot be read.
bool visitFolder(const std::string& folder, const std::function<void(std::string_view)>& visit);
// True where the file system ignores letter case in names.
extern const bool kCaseBlindNames;

// Missing means the file's folder does not exist (and was not to be made).
enum class OpenResult { Opened, AccessDenied, Missing, Failed };

// A log file opened for appending one record, in text mode (line feeds become the native line
// end), shared with every other reader and writer, created when absent. When its folder is
// missing and makeFolder (a folder ending in a separator) is given, that folder is made and the
// file opened again. The path is not copied: it must outlive the object.
class LogFile {
public:
    explicit LogFile(const char* path, std::string_view makeFolder = {});
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    OpenResult result() const { return result_; }
    std::string_view path() const { return path_; }
    // Closes the file and opens the same path again (never making folders).
    void reopen();
    void close();
    // Its size now.
    uint64_t size() const;
    // Empties the open file; false when it cannot.
    bool truncate();
    // Writes text with one system write; it lands whole at the end, whatever other writers do
    // meanwhile.
    void write(const char* text, std::size_t length);

private:
    void open();
    const char* path_;
    intptr_t handle_ = -1;
    OpenResult result_ = OpenResult::Failed;
};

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
#if defined(_WIN32)
    const char* classId;
#else
    const char* busName;
    const char* objectPath;
    const char* interfaceName;
#endif
};

// One call of a hand-off: a method and its text arguments, in order.
struct BrokerCall {
    const char* method;
    std::initializer_list<const char*> args;
};
enum class HandOffResult { Answered, Unreachable, TimedOut, StillRunning };

// One hand-off to the broker service: connect, make the calls in order, let go, all within
// timeoutMs. Unreachable: no service, or none that took the calls; TimedOut: the time ran out
// before the last answer, and the hand-off ended there.
HandOffResult handOffToBroker(const BrokerAddress& address, std::initializer_list<BrokerCall> calls,
                              uint32_t timeoutMs);

// How a hand-off its caller stopped waiting for ended, told on the thread that finished it:
// delivered when the service took every call.
using LateHandOff = void (*)(void* context, bool delivered);
// The same, where a hand-off that ran out of time may go on without its caller: then the
// result is StillRunning and late(context, ...) follows exactly once; otherwise late is never
// called.
HandOffResult handOffToBroker(const BrokerAddress& address, std::initializer_list<BrokerCall> calls,
                              uint32_t timeoutMs, LateHandOff late, void* context);

}  // namespace velq::platform
