/*
 * Turns facts gathered elsewhere into warnings. Most findings are rows of a table: a code and a
 * function that returns the warning's text, or nothing when it does not apply. apply runs a table
 * from top to bottom over one set of facts and appends to the caller's list, so the order of the
 * rows is the order of the warnings. The four functions at the end each run one table, for the
 * file's start, a line, the file's end and an application; folders are handled by a function of
 * their own, since one application can have several findings there. Nothing is kept between calls.
 */
#include "warnings.h"

#include <algorithm>
#include <cstdio>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/ini_reader.h"
#include "record/log_file.h"

namespace check {
namespace {

using Text = std::optional<std::string>;

// One row of a table, for one kind of facts.
template <typename Facts>
struct Rule {
    // The name shown in both reports. Two rows may share it when they find the same thing in
    // different ways, as relative-folder and broker-refused do.
    const char* code;
    // A plain function pointer: a lambda in a table must capture nothing and work from the facts
    // alone.
    Text (*check)(const Facts&);
    bool stops = false;  // when it fires, the rules after it do not look at these facts
    bool loses = false;  // what it finds loses records
};

// The size N is taken from the table, so a new row needs no count changed.
template <typename Facts, std::size_t N>
void apply(const Rule<Facts> (&table)[N], const Facts& facts, int line, std::vector<Warning>& out) {
    for (const Rule<Facts>& rule : table) {
        // What counts is whether there is a text, not what is in it: an empty string would still
        // make a warning.
        if (Text text = rule.check(facts)) {
            out.push_back({rule.code, line, std::move(*text), rule.loses});
            if (rule.stops) return;
        }
    }
}

// A key together with the place where it counts. The same name elsewhere in the file has no
// effect, which is what misplaced looks for.
struct KnownKey {
    const char* section;  // nullptr: an application's section
    const char* key;
};
// Searches take the first match, so the order decides which key is suggested when a name is close
// to two.
const KnownKey kKnownKeys[] = {{velq::kPublicSection, velq::kLogPathKey},
                               {velq::kPublicSection, velq::kSizeLimitKey},
                               {velq::kTradeSection, velq::kTradeLogPathKey},
                               {nullptr, velq::kDirNameKey},
                               {nullptr, velq::kLogLevelKey}};

// In a shared section the key must belong to that very section; in an application's section only
// the rows without one count. LogLevel is therefore read in [app] but not in the public section.
bool readHere(const KnownKey& k, const LineFacts& f) {
    return f.shared ? (k.section && sameName(k.section, f.line.section)) : !k.section;
}

std::string where(const IniLine& l) { return "line " + std::to_string(l.number) + " [" + l.section + "] "; }

// A line of a section the library reads that holds a key, not a comment.
bool keyLine(const LineFacts& f) { return f.read && !f.line.comment; }
// The rules on a value start from this: the key must be one the library reads here, and there must
// be a '='.
bool valueLine(const LineFacts& f) { return keyLine(f) && f.known && f.line.hasEquals; }

// Gives the row of a key that stands in the wrong section, or null when the key is empty, unknown
// or in its place. The pointer is into kKnownKeys and stays valid.
const KnownKey* misplaced(const LineFacts& f) {
    if (f.line.key.empty()) return nullptr;
    // This pass has to be finished first: were a name listed for two sections, the row for the
    // other one must not make a well-placed key look misplaced.
    for (const KnownKey& k : kKnownKeys)
        if (readHere(k, f) && sameName(f.line.key, k.key)) return nullptr;  // a key the library reads here
    for (const KnownKey& k : kKnownKeys)
        if (!readHere(k, f) && sameName(f.line.key, k.key)) return &k;
    return nullptr;
}

// ---- Lines ----------------------------------------------------------------------------------

Text duplicateSection(const LineFacts& f) {
    if (!f.secondSection) return {};
    return "line " + std::to_string(f.line.number) + ": a second [" + f.line.section +
           "]: only the first section of a name is read, these lines are ignored";
}

// A key the library reads, in a second section of a name it reads: the key is lost with it.
Text ignoredKey(const LineFacts& f) {
    // The section plays no part in isKnownKey here. The text then tells which of two things
    // happened: the first section has its own value, which wins, or it lacks the key, which then
    // reads as absent.
    const IniLine& l = f.line;
    if (!f.ignored || l.comment || !l.hasEquals || !isKnownKey(l.key)) return {};
    return where(l) + l.key + "=" + l.value + ": in a second [" + l.section + "], not read: " +
           (f.firstValue ? "the first [" + l.section + "] gives " + l.key + "=" + *f.firstValue
                         : "the first [" + l.section + "] has no " + l.key + ", so it reads as absent");
}

// The reader takes such a line as an ordinary one, so what was meant as a header is found in key,
// and section is still the one before it.
Text brokenHeader(const LineFacts& f) {
    const IniLine& l = f.line;
    if (!l.brokenHeader) return {};
    return "line " + std::to_string(l.number) + ": " + l.key + ": a header needs its ']': this line starts no "
           "section and the lines after it stay in [" + l.section + "]";
}

Text misplacedKey(const LineFacts& f) {
    // Comments are left out here, since the reader's view of them as keys would only bring false
    // alarms.
    if (!keyLine(f)) return {};
    const KnownKey* k = misplaced(f);
    if (!k) return {};
    return where(f.line) + f.line.key + ": the library reads " + k->key + " only in " +
           (k->section ? "[" + std::string(k->section) + "]" : std::string("an application's section"));
}

// Keys of one section that the library does not read but probably meant to.
Text nearMissKey(const LineFacts& f) {
    // Gives way to misplacedKey, so a line gets one of the two warnings and not both. Only keys
    // that would be read in this section are suggested.
    if (!keyLine(f) || f.known || misplaced(f)) return {};
    for (const KnownKey& k : kKnownKeys)
        if (readHere(k, f) && nearMiss(f.line.key, k.key))
            return where(f.line) + f.line.key + ": not a key the library reads; did you mean " + k.key + "?";
    return {};
}

// Its row stops the table: the value of a repeated key is not used, so remarks on it would
// mislead.
Text duplicateKey(const LineFacts& f) {
    if (!keyLine(f) || !f.repeated) return {};
    return where(f.line) + f.line.key + ": a repeated key: the first one is read";
}

// The reader finds the key and looks no further, so a later line with a value does not help. Its
// row stops the table as well, there being no value to look at.
Text keyWithoutValue(const LineFacts& f) {
    if (!keyLine(f) || !f.known || f.line.hasEquals) return {};
    return where(f.line) + f.line.key + ": no '=': the key reads as absent, and hides a later " + f.line.key + "=...";
}

// What a value holds that the reader keeps although its writer did not mean it to.
Text trailingComment(const LineFacts& f) {
    if (!valueLine(f)) return {};
    const std::string& v = f.line.value;
    // A mark counts only at the start or after a blank. "debug ; all" is caught at index 6 and ';
    // all' is quoted, while "a#b" passes as a likely part of a name.
    for (std::size_t i = 0; i < v.size(); ++i)
        if ((v[i] == ';' || v[i] == '#') && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t'))
            return where(f.line) + f.line.key + "=" + v + ": the reader has no comments, '" + v.substr(i) +
                   "' is part of the value; put comments on lines of their own";
    return {};
}

Text quoteInValue(const LineFacts& f) {
    // Looks at the value as read, not as written: a pair around the whole value is already gone
    // from f.value and gives no warning, while "a" b still has its quotes and does.
    if (!valueLine(f) || f.value.find_first_of("\"'") == std::string::npos) return {};
    return where(f.line) + f.line.key + "=" + f.line.value +
           ": quotes are removed only when one pair encloses the whole value; the value read is " + f.value;
}

Text valueCut(const LineFacts& f) {
    // 259 bytes pass, 260 are cut. The number stands again in the text below, and the two must
    // change together.
    if (!valueLine(f) || f.line.value.size() <= 259) return {};
    return where(f.line) + f.line.key + ": the reader keeps only the first 259 bytes of the value";
}

// LogLevel counts in an application's section only; in a shared one misplacedKey speaks.
bool levelLine(const LineFacts& f) { return valueLine(f) && !f.shared && sameName(f.line.key, velq::kLogLevelKey); }

// Built from the library's own table, so the warning lists the words that are in force.
std::string levelWordList() {
    std::string list;
    for (const velq::LevelWord& w : velq::kLevelWords) list += (list.empty() ? "" : ", ") + std::string(w.word);
    return list;
}

Text unknownLevel(const LineFacts& f) {
    // Together with levelCase this covers the four cases: neither function knows the word (here),
    // only one does (there), or both do and no warning is made.
    if (!levelLine(f) || f.levelWord.logFmt || f.levelWord.logFmtEx) return {};
    return where(f.line) + "LogLevel=" + f.line.value + ": not one of " + levelWordList() +
           ": logFmt, logStringArray and logVectoruchar drop every record, logFmtEx writes errors only";
}

// A word one rule reads as a level and the other not: logFmt's rule is the case-blind one.
Text levelCase(const LineFacts& f) {
    if (!levelLine(f) || f.levelWord.logFmt == f.levelWord.logFmtEx) return {};
    return where(f.line) + "LogLevel=" + f.line.value +
           ": logFmt compares without case, logFmtEx exactly: logFmtEx writes errors only; write it in lower case";
}

Text sizeNotNumber(const LineFacts& f) {
    // An empty value is left alone, since it holds no character that could be wrong.
    if (!valueLine(f) || !f.shared || !sameName(f.line.key, velq::kSizeLimitKey) || f.value.empty()) return {};
    std::size_t end = 0;
    // Called for end alone, the number being in f.number already. For "5000k" the reading stops at
    // 4 of 5 characters, so the value is not a plain number.
    velq::platform::ini::toUnsigned(f.value, &end);
    if (end == f.value.size()) return {};
    return where(f.line) + "LogFileMaxSize=" + f.line.value + ": not a plain number: read as " +
           std::to_string(f.number) + " (the digits up to the first other character)";
}

// The order matters around the two rows that stop. A repeated key without '=' is reported as
// repeated only, and the rows after them can rely on a first key that has a value. The rows before
// them do not stop, so one line can get several warnings.
const Rule<LineFacts> kLineRules[] = {
    {"duplicate-section", duplicateSection},
    {"ignored-key", ignoredKey},
    {"broken-header", brokenHeader},
    {"misplaced-key", misplacedKey},
    {"near-miss-key", nearMissKey},
    {"duplicate-key", duplicateKey, true},
    {"key-without-value", keyWithoutValue, true},
    {"trailing-comment", trailingComment},
    {"quote-in-value", quoteInValue},
    {"value-cut", valueCut},
    {"unknown-level", unknownLevel},
    {"level-case", levelCase},
    {"size-not-number", sizeNotNumber},
};

// ---- The file -------------------------------------------------------------------------------

Text configStatus(const FileFacts& f, ConfigStatus status) {
    // The status has one value, so at most one of the three rows that call this can fire for a
    // file.
    if (f.config.status != status) return {};
    return f.config.path + ": " + nameOf(status) +
           ": logFmt drops every record (no level), logFmtEx writes errors into the fallback root";
}

// Silent when the applications were named to the check, as the file then need not name one.
Text noApplication(const FileFacts& f) {
    if (f.appsNamed || !f.apps.empty()) return {};
    return std::string("the configuration names no application");
}

const Rule<FileFacts> kFileStartRules[] = {
    {"config-missing", [](const FileFacts& f) { return configStatus(f, ConfigStatus::Missing); }},
    {"config-not-a-file", [](const FileFacts& f) { return configStatus(f, ConfigStatus::NotAFile); }},
    {"config-unreadable", [](const FileFacts& f) { return configStatus(f, ConfigStatus::Unreadable); }},
    {"no-application", noApplication},
};

// The section wanted is absent: with the line of a header spelt close to it, if there is one.
std::optional<std::string> absentSection(const FileFacts& f, const char* wanted) {
    // The result has three forms: nothing when the section is there or the file was not read, an
    // empty string when it is absent, and a hint when a similar header was found. Callers must
    // test for the first before they use the text.
    if (f.config.status != ConfigStatus::Read) return {};
    for (const IniLine& l : f.config.lines)
        if (l.header && sameName(l.section, wanted)) return {};
    // Begun only after the whole file was searched for the right name, so a similar header above
    // the real one raises no alarm.
    for (const IniLine& l : f.config.lines)
        if (l.header && nearMiss(l.section, wanted))
            return "; [" + l.section + "] at line " + std::to_string(l.number) + " is not read as it";
    // An explicit empty string: {} here would mean nothing to report.
    return std::string();
}

Text absentPublic(const FileFacts& f) {
    // Warns with or without a hint, as the missing section changes where records go.
    const auto hint = absentSection(f, velq::kPublicSection);
    if (!hint) return {};
    return std::string("no [") + velq::kPublicSection +
           "] section: no LogPath (logFmt writes under the fallback root, logFmtEx into it) and the default size limit" +
           *hint;
}

Text absentTrade(const FileFacts& f) {
    // The trade log's fallback is a fine choice: only a near spelling is worth a word.
    const auto hint = absentSection(f, velq::kTradeSection);
    if (!hint || hint->empty()) return {};
    return std::string("no [") + velq::kTradeSection + "] section: the trade log is the fallback one" + *hint;
}

Text sizeZero(const FileFacts& f) {
    // A 0 is not a limit but leaves logFmt's earlier one in force, while logFmtEx has a value of
    // its own to use. Both numbers are given because they can differ.
    if (!f.logFmtSize.limit.keepsInForce()) return {};
    return "LogFileMaxSize reads as 0: logFmt keeps the limit it had (" + std::to_string(f.logFmtSize.limit.heldTo()) +
           " at start), logFmtEx uses " + std::to_string(f.logFmtExSize.limit.heldTo());
}

Text sizeBelowFloor(const FileFacts& f) {
    // The text shows both the number read and the one that took its place.
    if (f.logFmtSize.floored != velq::SizeSetting::Floored::BelowFloor) return {};
    return "LogFileMaxSize " + std::to_string(f.logFmtSize.read) + " is below the floor: " +
           std::to_string(f.logFmtSize.limit.heldTo()) + " is used";
}

Text sizeTooLarge(const FileFacts& f) {
    // The two functions read the same digits differently: logFmt as unsigned, logFmtEx as signed
    // 32-bit. 3000000000 stays so for the first and becomes -1294967296 for the second, which is
    // what is tested here.
    if (f.logFmtExSize.floored != velq::SizeSetting::Floored::Negative) return {};
    // When the file's text is not the number read, both are shown: "-1" gives "LogFileMaxSize=-1
    // reads as 4294967295". A value written as that very number is given once.
    const uint32_t read = f.logFmtSize.read;
    // A negative value wraps to a number close to 2^32: logFmt takes that as its limit.
    const std::string as = f.sizeLimit.value && *f.sizeLimit.value != std::to_string(read)
                               ? "LogFileMaxSize=" + *f.sizeLimit.value + " reads as " + std::to_string(read)
                               : "LogFileMaxSize " + std::to_string(read);
    return as + ", above 2147483647: logFmt lets a file grow to " + std::to_string(f.logFmtSize.limit.heldTo()) +
           " bytes before it moves it aside; logFmtEx reads it as negative and uses " +
           std::to_string(f.logFmtExSize.limit.heldTo());
}

Text tradeLogBlank(const FileFacts& f) {
    if (f.tradeLog.source != velq::TradeLogSetting::Source::Blank) return {};
    return std::string("TradeLogPath is blank: logTradeInfo writes nothing");
}

const Rule<FileFacts> kFileEndRules[] = {
    {"absent-public-section", absentPublic},
    {"absent-trade-section", absentTrade},
    {"size-zero", sizeZero},
    {"size-below-floor", sizeBelowFloor},
    {"size-too-large", sizeTooLarge},
    {"trade-log-blank", tradeLogBlank},
};

// ---- One application ------------------------------------------------------------------------

Text absentAppSection(const AppFacts& f) {
    // When the file could not be read, each section would seem absent; configStatus has already
    // told the reason.
    if (f.app.section || f.config.status != ConfigStatus::Read) return {};
    std::string hint;
    // The first similar header is enough, hence hint.empty(). Shared sections are passed over,
    // since their names are not an application's.
    for (const IniLine& l : f.config.lines)
        if (l.header && !isSharedSection(l.section) && nearMiss(l.section, f.app.name) && hint.empty())
            hint = "; [" + l.section + "] at line " + std::to_string(l.number) + " is another name";
    return "no [" + f.app.name + "] section: logFmt drops every record (no LogLevel), logFmtEx writes errors only, "
           "both without a DirName" + hint;
}

Text absentLevel(const AppFacts& f) {
    // Needs the section to be there, so an application without one gets absent-section and not
    // this as well.
    if (!f.app.section || f.app.logFmt.levelValue) return {};
    return "[" + f.app.name + "] has no LogLevel: logFmt drops every record, logFmtEx writes errors only";
}

// On Windows "C:\logs" and "\\server\share" are absolute. "C:logs" and "\logs" count as relative,
// as they depend on the current folder or drive. An empty folder is relative on both systems.
bool isRelative(const std::string& folder) {
#ifdef _WIN32
    return !(folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) &&
           folder.compare(0, 2, "\\\\") != 0;
#else
    return folder.empty() || folder[0] != '/';
#endif
}

Text relativeFolder(const AppFacts& f, const EntryPoint& e) {
    if (!isRelative(e.folder)) return {};
    return f.app.name + ": the folder " + e.folder + " is relative: each process writes under its own working folder";
}

// Records handed to the broker, and what its probe said; each answer is named for what it is.
Text brokerSays(const AppFacts& f, std::initializer_list<BrokerAnswer> answers, const char* what) {
    // The broker matters only to an application whose records are handed off; one that can write
    // its own folder gets no broker warning, whatever the probe found.
    if (f.app.verdict != Verdict::HandedOff) return {};
    for (BrokerAnswer a : answers)
        if (f.broker.answer == a) return f.app.name + ": its log folder refuses this account and " + what;
    return {};
}

// The bus refuses this account a method of the record hand-off: whatever Probe met, those
// records never reach the broker.
Text handOffRefused(const AppFacts& f) {
    // Can fire even when Probe was answered, as the bus may allow one method and refuse another. A
    // missing broker is left to broker-absent. Where no hand-off call was tried, refusedHandOff
    // gives null and this rule is silent.
    if (f.app.verdict != Verdict::HandedOff) return {};
    const HandOffTry* refused = f.broker.refusedHandOff();
    if (!refused || f.broker.answer == BrokerAnswer::NoService) return {};
    return f.app.name + ": its log folder refuses this account, and its " + refused->method +
           " calls do not reach the broker (" + refused->detail + "): its records are lost";
}

// Probe refused while the hand-off's own methods get through: the broker answered those.
Text probeRefused(const AppFacts& f) {
    // The counterpart of handOffRefused under the same code: it requires that no hand-off method
    // was refused, so the two do not both fire.
    if (f.app.verdict != Verdict::HandedOff || f.broker.answer != BrokerAnswer::Refused || f.broker.refusedHandOff())
        return {};
    // An empty list means that no call was tried, as with COM, so the refusal of Probe leaves the
    // question open.
    if (f.broker.handOff.empty())
        return f.app.name + ": its log folder refuses this account and the broker's Probe was refused to this "
                            "account: whether the broker takes its records cannot be told from here";
    return f.app.name + ": its log folder refuses this account; the broker's Probe is refused to this account, "
                        "but its hand-off calls reach the broker";
}

Text dirNameUnused(const AppFacts& f) {
    // dirName is dereferenced below without a test: whoever sets either flag must have found a
    // DirName.
    const auto& by = f.app.dirNameUnusedBy;
    if (!by.logFmt && !by.logFmtEx) return {};
    const char* who = by.logFmt && by.logFmtEx ? "logFmt and logFmtEx write" : by.logFmt ? "logFmt writes" : "logFmtEx writes";
    // The name in brackets is added only when one of the two functions is concerned, to say whose
    // fallback folder is meant.
    return "[" + f.app.name + "] DirName=" + *f.app.dirName + " is not used: without a LogPath " + who +
           " into the fallback folder" + (by.logFmt != by.logFmtEx ? std::string(" (") + (by.logFmt ? "logFmt" : "logFmtEx") + "'s)" : std::string()) +
           ", not into a folder of that name";
}

// No row stops the table, so an application can collect several warnings. relative-folder has a
// row for each entry point because their folders can differ.
const Rule<AppFacts> kAppRules[] = {
    {"absent-section", absentAppSection},
    {"dir-name-unused", dirNameUnused},
    {"absent-level", absentLevel},
    {"relative-folder", [](const AppFacts& f) { return relativeFolder(f, f.app.logFmt); }},
    {"relative-folder", [](const AppFacts& f) { return relativeFolder(f, f.app.logFmtEx); }},
    {"broker-absent",
     [](const AppFacts& f) {
         return brokerSays(f, {BrokerAnswer::NoService}, "no broker is there to take them: its records are lost");
     }},
    {"broker-refused", handOffRefused, false, true},
    {"broker-refused", probeRefused},
    {"broker-no-answer",
     [](const AppFacts& f) {
         return brokerSays(f, {BrokerAnswer::TimedOut, BrokerAnswer::Failed},
                           "the broker did not answer the probe: its records may be lost");
     }},
};

// The folders' own findings, one warning each.
void folderWarnings(const AppFacts& f, std::vector<Warning>& out) {
    // Works without a table because a rule returns one text at most, while each folder and each
    // log in it can have a finding.
    const Application& a = f.app;
    for (const FolderProbe& p : a.folders) {
        // The limit a file of this folder is held to: the larger where both entry points write it.
        uint64_t limit = 0;
        // With limits of 5000000 and 2000000 on the same folder the result is 5000000, so a file
        // is called overdue only when both functions would find it so. A folder that neither
        // writes keeps 0.
        for (const EntryPoint* e : {&a.logFmt, &a.logFmtEx})
            if (e->folder == p.folder) limit = std::max<uint64_t>(limit, e->sizeLimit);
        if (!p.blockedBy.empty())
            out.push_back({"folder-under-file", 0,
                           a.name + ": " + p.blockedBy + " is not a folder, so the folder " + p.folder +
                               " cannot be made there: its records are lost",
                           true});
        // Asked only where this account can write. An unknown amount of free space gives no
        // warning.
        if (p.access == Access::Writable && p.freeBytes && *p.freeBytes < kFullBelowBytes)
            out.push_back({"disk-full", 0,
                           a.name + ": the file system of " + p.folder + " has " + std::to_string(*p.freeBytes) +
                               " bytes free for this account: its records are lost",
                           true});
        for (const LogSet& l : p.logs) {
            // The kind is settled first, since size and archives mean something for a plain file
            // only. The test for limit > 0 further down also keeps the division from a zero.
            if (l.kind != EntryKind::File)
                out.push_back({"log-not-a-file", 0,
                               a.name + ": " + velq::logFilePath(p.folder, l.name) + " is a " + nameOf(l.kind) +
                                   ", not a file: the library writes no record of log " + l.name +
                                   " there, nor hands them on: they are lost",
                               true});
            else if (!l.namesFree && limit > 0 && l.size >= limit) {
                char times[32];
                // 7500000 bytes against a limit of 5000000 give "1.5x". The largest 64-bit size
                // over a limit of 1 takes 22 characters, so the buffer is long enough.
                std::snprintf(times, sizeof times, "%.1f", double(l.size) / double(limit));
                out.push_back({"archives-used-up", 0,
                               a.name + ": " + velq::logFilePath(p.folder, l.name) + ": every archive name is taken (" +
                                   std::to_string(l.archives) + "), so the file is not moved aside: " +
                                   std::to_string(l.size) + " bytes, " + times + "x its limit of " +
                                   std::to_string(limit) + ", and it grows on",
                               false});
            }
        }
        // Speaks only when no log in the list above was reported for its kind, so that the same
        // entry does not bring two warnings. kind has a meaning only when the path exists.
        if (const auto& log = p.logFile; log && log->exists && log->kind != EntryKind::File &&
                                         std::none_of(p.logs.begin(), p.logs.end(), [](const LogSet& l) { return l.kind != EntryKind::File; }))
            out.push_back({"log-not-a-file", 0, a.name + ": " + log->path + " is a " + nameOf(log->kind) +
                                                    ", not a file: its records are lost",
                           true});
    }
}

}  // namespace

// Tells whether the name stands in the table, whatever the section: a misplaced key is a known one
// here.
bool isKnownKey(const std::string& key) {
    for (const KnownKey& k : kKnownKeys)
        if (sameName(key, k.key)) return true;
    return false;
}

bool isSharedSection(const std::string& name) {
    return sameName(name, velq::kPublicSection) || sameName(name, velq::kTradeSection);
}

void fileStartWarnings(const FileFacts& facts, std::vector<Warning>& out) { apply(kFileStartRules, facts, 0, out); }
void lineWarnings(const LineFacts& facts, std::vector<Warning>& out) {
    apply(kLineRules, facts, facts.line.number, out);
}
void fileEndWarnings(const FileFacts& facts, std::vector<Warning>& out) { apply(kFileEndRules, facts, 0, out); }
void applicationWarnings(const AppFacts& facts, std::vector<Warning>& out) {
    // The application's own findings come before those of its folders. Both append, and what out
    // already holds is kept.
    apply(kAppRules, facts, 0, out);
    folderWarnings(facts, out);
}

}  // namespace check
