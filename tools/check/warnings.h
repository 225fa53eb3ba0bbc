// The check's warning rules, one table per kind of fact they look at: a line of the file, the
// file and its shared settings, one application. Each rule names its code and says, from the
// facts alone, whether it fires and what it says.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "diagnosis.h"

namespace check {

// One line of the file, with what the diagnosis read for it.
struct LineFacts {
    const IniLine& line;
    bool read;              // in the first section of a name that the library reads here
    bool shared;            // that section is [PublicConfig] or [QOJConfig]
    bool repeated;          // its key stood earlier in the section
    bool known;             // a key the library reads, in some section
    std::string value;      // the value the library reads for it (a known key with '=')
    uint32_t number = 0;    // the number it reads as (LogFileMaxSize)
    // LogLevel: whether each entry point's rule reads the value as a level word.
    struct {
        bool logFmt = false, logFmtEx = false;
    } levelWord = {};
    bool secondSection = false;  // a header of a section read here that stood before
    bool ignored = false;        // a line of such a second section
    std::optional<std::string> firstValue = std::nullopt;  // for a known key there: what the first section gives
};

// The file as a whole, before the lines (start) and after them (end).
struct FileFacts {
    const ConfigFile& config;
    const std::vector<std::string>& apps;  // the applications checked
    bool appsNamed;                        // given on the command line
    const SizeLimit& sizeLimit;  // LogFileMaxSize as written
    // LogFileMaxSize under logFmt's and logFmtEx's rules, as the library's reader gives it.
    const velq::SizeSetting& logFmtSize;
    const velq::SizeSetting& logFmtExSize;
    const velq::TradeLogSetting& tradeLog;
};

struct AppFacts {
    const Application& app;
    const ConfigFile& config;
    const BrokerStatus& broker;
};

// True when key is a key the library reads, in any section.
bool isKnownKey(const std::string& key);
// True when section is one of the two shared sections.
bool isSharedSection(const std::string& section);

void fileStartWarnings(const FileFacts& facts, std::vector<Warning>& out);
void lineWarnings(const LineFacts& facts, std::vector<Warning>& out);
void fileEndWarnings(const FileFacts& facts, std::vector<Warning>& out);
void applicationWarnings(const AppFacts& facts, std::vector<Warning>& out);

}  // namespace check
