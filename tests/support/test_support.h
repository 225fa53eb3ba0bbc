// Small helpers shared by the tests: a private folder per test, files read back, child processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/call_site.h"
#include "exports/logger_state.h"
#include "fake_host.h"
#include "record/record_line.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "private_bus.h"
#endif

namespace support {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr const char* kLineEnd = "\r\n";
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kLineEnd = "\n";
inline constexpr const char* kExeSuffix = "";
#endif
inline const std::string kSep(1, velq::platform::kPathSeparator);

// A folder of its own for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    // The folder as text, ending in a separator.
    std::string folder() const { return path_.string() + kSep; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& file);
void writeFile(const fs::path& file, const std::string& content);
// The lines of a file, line ends removed; checks that every line ends in the native line end.
std::vector<std::string> readLines(const fs::path& file);
// The lines of a file another process is still writing, less the one it may be in the middle of.
std::vector<std::string> readWrittenLines(const fs::path& file);
std::vector<std::string> listFolder(const fs::path& folder);
// Every file below root, relative to it, sorted: a write anywhere in it shows.
std::vector<std::string> filesUnder(const fs::path& root);
// The message of each record line of a file written with the function name "Fn", with the
// line's closing "]"; nothing when the file is missing.
std::vector<std::string> messages(const fs::path& file);

// The record line of fields with message as its message, put together from the library's
// three steps; with its line feed when withLineFeed.
std::string recordLine(const velq::RecordFields& fields, std::string_view message, bool withLineFeed);

// The line this test process writes at the fake host's pinned time (2024-03-05 14:07:09.042),
// spelled out here field by field as the documentation gives it.
std::string pinnedLine(const std::string& level, uint32_t status, const std::string& source, int line,
                       const std::string& function, const std::string& message);

// The entry points that take a va_list, called with arguments.
void logFmtEx(velq::LoggerState& state, const char* app, const velq::CallSite& site, const char* format, ...);
// What the platform's formatter makes of a format; nothing when it cannot be applied.
std::optional<std::string> formatted(const char* format, ...);
// A record's message as the library makes it of a format (line breaks taken out); nothing when
// the format cannot be applied.
std::optional<std::string> messageOf(const char* format, ...);

// True when no other thread or process holds lock: asked from another thread, since the lock is
// recursive for its owner.
bool lockIsFree(velq::platform::NamedLock& lock);

#ifndef _WIN32
// The account that owns nothing here (nobody), as user and group.
inline constexpr unsigned kUnprivilegedId = 65534;

// In a forked child: becomes account id (user, group, no further groups) for good, or ends the
// child with exit code 3 when it cannot.
void becomeUnprivileged(unsigned id = kUnprivilegedId);

// Runs body in a child process under an account that owns nothing here (nobody, when this runs
// as root; the same account otherwise, which already lacks the rights of another); its exit code.
int runUnprivileged(const std::function<void()>& body);
#endif

// A child process running one of the test helpers beside the test program.
class Child {
public:
    Child(const std::string& helper, const std::vector<std::string>& args);
    ~Child();
    int wait();  // exit code
    void kill();

private:
    intptr_t handle_ = 0;
};

#ifndef _WIN32
// A System V shared memory segment, as /proc/sysvipc/shm lists it.
struct SharedSegment {
    long long key, id, size;
};
// The segments the process pid made.
std::vector<SharedSegment> segmentsMadeBy(long long pid);

#endif

// Waits until file exists, at most timeoutMs; true when it does.
bool waitForFile(const fs::path& file, int timeoutMs = 10000);

// A LoggerState of its own with the clock and places pinned inside a private folder:
// configuration under <tmp>/pf, fallback root <tmp>/sys/.
class LoggerFixture : public ::testing::Test {
protected:
    LoggerFixture();
    fs::path configFile() const;
    void writeConfig(const std::string& ini);
    std::string fallbackRootFolder() const { return tmp.folder() + "sys" + kSep + "VELQROOT" + kSep; }

    TempDir tmp;
    velq::LoggerState state;
};

}  // namespace support
