// The check's diagnosis: what the library of this build would do with the records of each
// application, as one value. Reading it does the probing; printing it is the renderers' part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ini_scan.h"
#include "probe.h"

namespace check {

struct Request {
    std::string configOverride;     // --config FILE, or empty for the machine's file
    std::string logName;            // --log NAME, or empty
    std::vector<std::string> apps;  // empty: every application section of the file
};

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
};

struct SizeLimit {
    std::optional<std::string> value;  // as read, absent when the key is
    uint32_t read = 0;                 // the number the library reads from it
    uint32_t floor = 0;
};

struct TradeLog {
    std::string path;
    const char* source = "";  // TradeLogPath, blank, fallback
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
};

struct FolderProbe {
    std::string folder;
    bool existed = false;
    Access access = Access::Failed;
    std::optional<LogFileProbe> logFile;  // with --log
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
    std::vector<FolderProbe> folders;
    LockProbe lock;
    Verdict verdict = Verdict::Dropped;
};

struct Diagnosis {
    ConfigFile config;
    SizeLimit sizeLimit;
    TradeLog tradeLog;
    BrokerStatus broker;
    std::vector<Application> applications;
    std::vector<Warning> warnings;
    int exitCode = 1;  // 0 when the records of every application checked would be written
};

Diagnosis diagnose(const Request& request);

// The words the renderers print for the values above.
const char* nameOf(ConfigStatus status);
const char* nameOf(Access access);
const char* nameOf(Verdict verdict);
const char* nameOf(BrokerAnswer answer);
// The record levels a level lets through: "error", "notice", "trace".
std::vector<const char*> passesOf(int32_t level);

}  // namespace check
