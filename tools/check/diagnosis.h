// The check's diagnosis: what the library of this build would do with the records of each
// application, as one value. Reading it does the probing; printing it is the renderers' part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "ini_scan.h"
#include "probe.h"

namespace check {

struct Request {
    std::string configOverride;     // --config FILE, or empty for the machine's file
    std::string logName;            // --log NAME, or empty
    std::vector<std::string> apps;  // empty: every application section of the file
};

// Free space below this on a log folder's file system is taken for none: a record line with its
// call site fills more than one block of most file systems only rarely, and a file system that
// cannot give one block takes no record.
inline constexpr uint64_t kFullBelowBytes = 4096;
// How many drop notices the check shows.
inline constexpr std::size_t kNoticesShown = 20;

enum class ConfigStatus { Read, Missing, NotAFile, Unreadable };

struct ConfigFile {
    std::string path;
    ConfigStatus status = ConfigStatus::Read;
    std::vector<IniLine> lines;
};

// Whether this account may create and append to a file, as the library's open answers.
enum class Access { Writable, Denied, CannotMake, Failed };

enum class Verdict { Written, HandedOff, Dropped };

struct Warning {
    const char* code;
    int line;  // 0: no line of the file
    std::string text;
    bool loses = false;  // records are lost because of it: the exit code is 1
};

struct SizeLimit {
    std::optional<std::string> value;  // as read, absent when the key is
    uint32_t read = 0;                 // the number the library reads from it
    uint32_t floor = 0;
};

// A count the file sets, as read.
struct CountSetting {
    std::optional<std::string> value;  // as read, absent when the key is
    uint32_t read = 0;                 // the number read from it; 0: no bound
    const char* source = "absent";     // PublicConfig, the application's section, absent
};

struct TradeLog {
    std::string path;
    const char* source = "";  // TradeLogPath, blank, fallback, unread (the file could not be read)
    uint32_t limit = 0;
};

struct EntryPoint {
    std::string folder;
    const char* source = "";  // LogPath+DirName, LogPath, fallback
    std::optional<std::string> levelValue;
    int32_t level = 0;
    uint32_t sizeLimit = 0;  // after the floor
    Verdict verdict = Verdict::Dropped;
};

struct LogFileProbe {
    std::string path;
    bool exists = false;
    Access access = Access::Failed;  // when it exists
    uint64_t size = 0;               // when it exists
    EntryKind kind = EntryKind::File;  // when it exists
};

// One log of a folder: NAME.log and its archives NAME_00001.log ... as listed.
struct LogSet {
    std::string name;                  // NAME
    EntryKind kind = EntryKind::File;  // of NAME.log; File with size 0 when only archives are there
    uint64_t size = 0;
    uint32_t archives = 0;
    uint64_t archiveBytes = 0;
    bool namesFree = true;  // some archive name is still free
};

struct FolderProbe {
    std::string folder;
    bool existed = false;
    std::string blockedBy;  // something other than a folder that stands where a folder of the path must
    Access access = Access::Failed;
    std::optional<uint64_t> freeBytes;
    std::optional<LogFileProbe> logFile;  // with --log
    std::vector<LogSet> logs;
};

struct LockProbe {
    std::string name;
    std::optional<bool> existed;
    const char* state = "";  // free, free_abandoned, held, failed, refused
};

struct Application {
    std::string name;
    bool section = false;
    EntryPoint logFmt, logFmtEx;
    Verdict logStringArray = Verdict::Dropped, logVectoruchar = Verdict::Dropped;
    std::string oneItemFolder;
    Verdict logOneItem = Verdict::Dropped;
    std::optional<std::string> logPath, dirName;
    struct {
        bool logFmt = false, logFmtEx = false;
    } dirNameUnusedBy;  // a DirName is set, and that entry point's folder does not use it
    CountSetting maxArchives;
    std::vector<FolderProbe> folders;
    LockProbe lock;
    Verdict verdict = Verdict::Dropped;
};

struct Diagnosis {
    ConfigFile config;
    SizeLimit sizeLimit;
    CountSetting maxArchives;  // [PublicConfig]'s
    TradeLog tradeLog;
    BrokerStatus broker;
    NoticeRead notices;
    std::vector<Application> applications;
    std::vector<Warning> warnings;
    int exitCode = 1;  // 0 when the records of every application checked would be written
};

Diagnosis diagnose(const Request& request);

// The words the renderers print for the values above.
const char* nameOf(ConfigStatus status);
const char* nameOf(velq::TradeLogSetting::Source source);
const char* nameOf(Access access);
const char* nameOf(Verdict verdict);
const char* nameOf(BrokerAnswer answer);
const char* nameOf(EntryKind kind);
// The record levels a level lets through: "error", "notice", "trace".
std::vector<const char*> passesOf(int32_t level);

}  // namespace check
