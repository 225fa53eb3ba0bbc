// The diagnosis: every value comes from the library's own functions; the file is scanned here
// only to point at the lines that make records disappear.
#include "diagnosis.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "auxiliary/auxiliary.h"
#include "core/core_state.h"
#include "core/settings.h"
#include "folders.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "warnings.h"

namespace fs = std::filesystem;

namespace check {
namespace {

// The value the library's reader gives, or nothing when the key is absent.
std::optional<std::string> readRaw(const std::string& file, const std::string& section, const char* key) {
    // The marker is handed to the reader as its default, so getting it back means the key is
    // absent. A key that is present but empty gives an empty string instead, and callers rely on
    // that difference.
    static const char kAbsent[] = "\x01";
    std::string value = velq::platform::readIniString(file, section.c_str(), key, kAbsent);
    if (value == kAbsent) return std::nullopt;
    return value;
}

// The lines are filled only when the status stays Read; with any other status they are empty, and
// the scans that follow find nothing.
ConfigFile inspectConfig(const std::string& path) {
    ConfigFile c{path, ConfigStatus::Read, {}};
    std::error_code ec;
    // Links are followed, so a link to a regular file counts as that file; the error code keeps a
    // failure from throwing.
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        c.status = ConfigStatus::Missing;
    } else if (!fs::is_regular_file(st)) {
        c.status = ConfigStatus::NotAFile;
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            c.status = ConfigStatus::Unreadable;
        } else {
            // Read in binary, so scanIni gets the line ends just as they stand in the file.
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) c.status = ConfigStatus::Unreadable;
            else c.lines = scanIni(bytes);
        }
    }
    return c;
}

// Every application section of the file, in order, each name once.
std::vector<std::string> applicationsOf(const ConfigFile& c) {
    // Sections A, B and A again give A, B: the first spelling of a name is kept, and sections
    // shared by all applications are not applications themselves.
    std::vector<std::string> apps;
    for (const IniLine& l : c.lines) {
        if (!l.header || l.section.empty() || isSharedSection(l.section)) continue;
        if (std::none_of(apps.begin(), apps.end(), [&](const std::string& a) { return sameName(a, l.section); }))
            apps.push_back(l.section);
    }
    return apps;
}

// The warnings of the lines of the sections the library reads for these applications.
void scanLines(const ConfigFile& c, const std::vector<std::string>& apps, const velq::SizeSetting& size,
               std::vector<Warning>& out) {
    if (c.status != ConfigStatus::Read) return;
    std::vector<std::string> seenSections, keysSeen;
    // What the current section means for the lines below it: read is set in the first section of a
    // relevant name, ignored in a later one of the same name. Both stay false in sections of no
    // concern here and before the first header.
    bool read = false, shared = false, ignored = false;
    for (const IniLine& l : c.lines) {
        if (l.header) {
            const bool firstOfName = std::none_of(seenSections.begin(), seenSections.end(),
                                                  [&](const std::string& s) { return sameName(s, l.section); });
            // Added only after firstOfName is worked out, or each header would find itself and
            // count as a repeat.
            seenSections.push_back(l.section);
            shared = isSharedSection(l.section);
            bool relevant = shared;
            for (const std::string& a : apps) relevant = relevant || sameName(a, l.section);
            // Keys repeat within one section only, so the list starts again at each header.
            keysSeen.clear();
            read = relevant && firstOfName && !l.section.empty();
            ignored = relevant && !firstOfName;
            LineFacts facts{l, false, shared, false, false, {}, 0};
            facts.secondSection = ignored;
            lineWarnings(facts, out);
            continue;
        }
        LineFacts facts{l, read, shared, false, isKnownKey(l.key), {}, 0};
        facts.ignored = ignored;
        // In a repeated section the reader is asked for the same key by name, so that a warning
        // can set the value in force beside the line that has no effect.
        if (ignored && facts.known && !l.comment) facts.firstValue = readRaw(c.path, l.section, l.key.c_str());
        if (read && !l.comment) {
            // Only the first line of a key in a section is not a repeat; the later ones are marked
            // and get no value below, since the reader, asked by name, would return the same value
            // for each of them.
            facts.repeated = std::any_of(keysSeen.begin(), keysSeen.end(),
                                         [&](const std::string& k) { return sameName(k, l.key); });
            if (!facts.repeated) keysSeen.push_back(l.key);
            if (facts.known && l.hasEquals && !facts.repeated) {
                facts.value = velq::platform::readIniString(c.path, l.section.c_str(), l.key.c_str(), "");
                // The number was already read by the caller through the library's settings, so it
                // is taken from there rather than worked out from the text again.
                if (shared && sameName(l.key, velq::kSizeLimitKey)) facts.number = size.read;
                if (!shared && sameName(l.key, velq::kLogLevelKey)) {
                    // Whether each rule knows the word, as the entry points read it.
                    facts.levelWord = {
                        velq::readSettings(c.path, l.section, velq::SettingsRule::Process).levelConfigured,
                        velq::readSettings(c.path, l.section, velq::SettingsRule::Application).levelConfigured};
                }
            }
        }
        lineWarnings(facts, out);
    }
}

// The level is asked first: records that do not pass are dropped whatever the folder allows. Only
// a denied folder leads to the broker; one that cannot be made or that failed gives Dropped even
// when forwards is true.
Verdict verdictOf(bool anyPasses, Access access, bool forwards) {
    if (!anyPasses) return Verdict::Dropped;
    if (access == Access::Writable) return Verdict::Written;
    if (access == Access::Denied && forwards) return Verdict::HandedOff;
    return Verdict::Dropped;
}

// LogFileMaxArchives in section, as read; 0 (keep every archive) when absent.
CountSetting readCount(const std::string& file, const std::string& section, const char* source) {
    // The source stays unset when the key is absent, and value tells an absent key from a written
    // 0, which read alone cannot.
    CountSetting c;
    c.value = readRaw(file, section, velq::kMaxArchivesKey);
    if (!c.value) return c;
    c.read = velq::platform::readIniUnsigned(file, section.c_str(), velq::kMaxArchivesKey, 0);
    c.source = source;
    return c;
}

// Finds out whether the application's lock can be had now, without waiting for it and without
// keeping it.
LockProbe probeLock(const std::string& app) {
    LockProbe lock;
    lock.name = velq::processLockName(app);
    lock.existed = namedLockExists(lock.name);
    // The answer may also be unknown. Only a certain no ends the probe here; an unknown goes on to
    // open the lock.
    if (lock.existed && !*lock.existed) {
        // Nobody has made it, so nobody holds it; making it here would leave an object behind.
        lock.state = "free";
    } else if (auto handle = velq::platform::openNamedLock(lock.name)) {
        // Tried without waiting and let go at once.
        const velq::platform::WaitResult got = velq::platform::waitFor(*handle, 0);
        // Abandoned means the last owner ended without letting go; the wait still makes this
        // process the owner, so it has to release the lock just as after a plain acquire.
        const bool owned = got == velq::platform::WaitResult::Acquired || got == velq::platform::WaitResult::Abandoned;
        if (owned) velq::platform::release(*handle);
        lock.state = owned ? (got == velq::platform::WaitResult::Abandoned ? "free_abandoned" : "free")
                           : got == velq::platform::WaitResult::TimedOut ? "held" : "failed";
    } else {
        lock.state = "refused";
    }
    return lock;
}

// Works in the order its results depend on: settings give the folders, the folders' probes give
// the access, and level and access together give the verdicts.
Application checkApplication(const std::string& app, const ConfigFile& c, const Request& request) {
    Application a;
    a.name = app;
    // Only records whether the file has such a section; an application without one is still
    // checked in full, as the library would run it on the remaining settings.
    a.section = std::any_of(c.lines.begin(), c.lines.end(),
                            [&](const IniLine& l) { return l.header && sameName(l.section, app); });

    // Each entry point's settings as the library reads them.
    const std::string& cfg = c.path;
    // The two rules can read the same file differently, so folder, level and size are kept apart
    // for each entry point.
    const velq::Settings fmt = velq::readSettings(cfg, app, velq::SettingsRule::Process);
    const velq::Settings ex = velq::readSettings(cfg, app, velq::SettingsRule::Application);
    auto describe = [](EntryPoint& e, const velq::Settings& s) {
        e.folder = s.folder;
        e.level = s.level;
        e.sizeLimit = s.size.limit.heldTo();  // as a process holds it that has read nothing before
        // A configured folder is named after the keys that made it; DirName is mentioned only
        // where this rule used it, so the two entry points may show different sources.
        e.source = s.folderConfigured ? (s.dirNameUsed ? "LogPath+DirName" : "LogPath") : "fallback";
    };
    describe(a.logFmt, fmt);
    describe(a.logFmtEx, ex);
    a.logPath = readRaw(cfg, velq::kPublicSection, velq::kLogPathKey);
    a.dirName = readRaw(cfg, app, velq::kDirNameKey);
    a.logFmt.levelValue = a.logFmtEx.levelValue = readRaw(cfg, app, velq::kLogLevelKey);
    // One flag for each entry point, Process rule first: DirName is set, yet that rule's folder
    // does not use it.
    a.dirNameUnusedBy = {fmt.dirNameSet && !fmt.dirNameUsed, ex.dirNameSet && !ex.dirNameUsed};
    // An application's own count stands for the shared one.
    a.maxArchives = readCount(cfg, app, "application");
    // The test is on the value being present, not on the number, so an application's own 0 is not
    // replaced by the shared count.
    if (!a.maxArchives.value) a.maxArchives = readCount(cfg, velq::kPublicSection, velq::kPublicSection);

    // The folders, each tried once.
    Access fmtAccess, exAccess;
    a.folders.push_back(probeFolder(a.logFmt.folder, request.logName, fmtAccess));
    // Usually both entry points may share a folder; then the list has one entry and the second
    // access is copied from the first, so both are set on either path.
    if (a.logFmtEx.folder != a.logFmt.folder) a.folders.push_back(probeFolder(a.logFmtEx.folder, request.logName, exAccess));
    else exAccess = fmtAccess;

    a.logFmt.verdict = verdictOf(a.logFmt.level >= velq::LevelError, fmtAccess, true);
    a.logFmtEx.verdict = verdictOf(a.logFmtEx.level >= velq::LevelError, exAccess, true);
    // These records need the trace level: in a writable folder, a level that passes errors only
    // gives Written for logFmt and Dropped here.
    a.logStringArray = a.logVectoruchar = verdictOf(a.logFmt.level >= velq::LevelTrace, fmtAccess, true);
    a.oneItemFolder = velq::readFolder(cfg, app, velq::SettingsRule::Process);
    // In a folder that denies access this gives Dropped, where logFmt with a passing level gives
    // HandedOff.
    a.logOneItem = verdictOf(true, fmtAccess, false);  // no level, no broker

    a.lock = probeLock(app);

    // The application counts as Written only when both entry points pass at least errors and can
    // write to their folders; one of them alone is not enough.
    const bool fmtWritten = a.logFmt.level >= velq::LevelError && fmtAccess == Access::Writable;
    const bool exWritten = a.logFmtEx.level >= velq::LevelError && exAccess == Access::Writable;
    if (fmtWritten && exWritten) a.verdict = Verdict::Written;
    else if (fmtAccess == Access::Denied || exAccess == Access::Denied) a.verdict = Verdict::HandedOff;
    else a.verdict = Verdict::Dropped;
    return a;
}

}  // namespace

// The configuration comes first, since its path and lines feed all that follows. Warnings are
// gathered in a fixed order: the file's opening ones, those of its lines, its closing ones, then
// each application's. The exit code is worked out last, when all of them are in.
Diagnosis diagnose(const Request& request) {
    Diagnosis d;
    // A relative name made whole: the Windows profile reader looks for one in the system's own
    // folder, not in the working folder the check read it from.
    std::error_code ec;
    const std::string override =
        request.configOverride.empty() ? std::string() : fs::absolute(request.configOverride, ec).string();
    d.config = inspectConfig(override.empty() ? velq::machineConfigFile() : override);
    const std::string& path = d.config.path;

    // Names given in the request are taken as they are, and need no section in the file; the
    // file's own sections serve only when none was given.
    std::vector<std::string> apps = request.apps;
    if (apps.empty()) apps = applicationsOf(d.config);

    d.sizeLimit.value = readRaw(path, velq::kPublicSection, velq::kSizeLimitKey);
    // An empty application name is enough here, as the size limit is read from the shared section.
    // Both rules are read so that the file's warnings can compare them; the diagnosis itself shows
    // the Process rule's number.
    const velq::SizeSetting fmtSize = velq::readSettings(path, {}, velq::SettingsRule::Process).size;
    const velq::SizeSetting exSize = velq::readSettings(path, {}, velq::SettingsRule::Application).size;
    d.sizeLimit.read = fmtSize.read;
    d.sizeLimit.floor = velq::kSmallestSizeLimit;

    const velq::TradeLogSetting trade = velq::readTradeLog(path);
    d.tradeLog.path = trade.path;
    d.tradeLog.source = nameOf(trade.source);
    d.tradeLog.limit = velq::kTradeLogLimit;

    const FileFacts file{d.config, apps, !request.apps.empty(), d.sizeLimit, fmtSize, exSize, trade};
    fileStartWarnings(file, d.warnings);
    scanLines(d.config, apps, fmtSize, d.warnings);
    fileEndWarnings(file, d.warnings);

    d.maxArchives = readCount(path, velq::kPublicSection, velq::kPublicSection);
    // Asked once, before the loop, because each application's warnings and the exit code need the
    // answer.
    d.broker = probeBroker();
    d.notices = latestNotices(kNoticesShown);

    // Records handed to a broker that takes them are kept too.
    bool allKept = !apps.empty();
    for (const std::string& app : apps) {
        d.applications.push_back(checkApplication(app, d.config, request));
        // The reference holds only until the next push_back, so it must not be kept beyond this
        // turn of the loop.
        const Application& a = d.applications.back();
        applicationWarnings({a, d.config, d.broker}, d.warnings);
        // A handed-off application counts as kept only while the broker takes records; the same
        // verdict with a broker that refuses them turns the exit code to 1.
        allKept = allKept && (a.verdict == Verdict::Written || (a.verdict == Verdict::HandedOff && d.broker.takesRecords()));
    }
    // Some findings lose the records of one log or one folder whatever the verdicts say.
    for (const Warning& w : d.warnings) allKept = allKept && !w.loses;
    d.exitCode = allKept ? 0 : 1;
    return d;
}

// There is no default case, so a compiler can point out an enumerator without a word; the empty
// string after the switch is for values outside the enum. The other overloads below are built the
// same way.
const char* nameOf(ConfigStatus status) {
    switch (status) {
        case ConfigStatus::Read: return "read";
        case ConfigStatus::Missing: return "missing";
        case ConfigStatus::NotAFile: return "not_a_file";
        case ConfigStatus::Unreadable: return "unreadable";
    }
    return "";
}

const char* nameOf(velq::TradeLogSetting::Source source) {
    switch (source) {
        case velq::TradeLogSetting::Source::TradeLogPath: return "TradeLogPath";
        case velq::TradeLogSetting::Source::Blank: return "blank";
        case velq::TradeLogSetting::Source::Fallback: return "fallback";
        case velq::TradeLogSetting::Source::Unread: return "unread";
    }
    return "";
}

const char* nameOf(Access access) {
    switch (access) {
        case Access::Writable: return "writable";
        case Access::Denied: return "denied";
        case Access::CannotMake: return "cannot_make";
        case Access::Failed: return "failed";
    }
    return "";
}

const char* nameOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Written: return "written";
        case Verdict::HandedOff: return "handed_off";
        case Verdict::Dropped: return "dropped";
    }
    return "";
}

// These words also appear in the bundle, in the last column of a folder's listing and in the
// report line of a log that was left.
const char* nameOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::File: return "file";
        case EntryKind::Folder: return "folder";
        case EntryKind::Link: return "link";
        case EntryKind::Other: return "other";
    }
    return "";
}

const char* nameOf(BrokerAnswer answer) {
    switch (answer) {
        case BrokerAnswer::Answers: return "answers";
        case BrokerAnswer::NoProbe: return "answers_without_probe";
        case BrokerAnswer::Refused: return "refused";
        case BrokerAnswer::NoService: return "no_service";
        case BrokerAnswer::TimedOut: return "timed_out";
        case BrokerAnswer::Failed: return "failed";
    }
    return "";
}

// Levels add up: LevelError gives "error" alone, LevelTrace gives all three, and a level below
// LevelError gives an empty list.
std::vector<const char*> passesOf(int32_t level) {
    // Indexed by the distance from LevelError, so the names must stay in level order, with one for
    // each level up to LevelTrace, or the loop reads past the end.
    static const char* const kNames[] = {"error", "notice", "trace"};
    std::vector<const char*> out;
    for (int32_t l = velq::LevelError; l <= velq::LevelTrace; ++l)
        if (l <= level) out.push_back(kNames[l - velq::LevelError]);
    return out;
}

}  // namespace check
