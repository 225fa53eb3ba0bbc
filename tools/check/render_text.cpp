/*
 * Writes a Diagnosis as plain text for a person to read. renderText goes through it from the
 * general to the particular into one string stream: configuration and limits, broker, drop
 * notices, then a block for each application with its entry points, folders and lock, and the
 * warnings last. Strings are written byte for byte, with no change of encoding. Parts with nothing
 * to report are mostly left out rather than printed empty.
 */
#include "render.h"

#include <sstream>

namespace check {
namespace {

// A key that is there with an empty value prints as nothing, so it can be told from a missing one.
std::string orAbsent(const std::optional<std::string>& value) { return value ? *value : "(absent)"; }
const char* yesNo(bool b) { return b ? "yes" : "no"; }

// The separator goes before each name but the first: two names give "a, b". A level that passes
// none gives "nothing" rather than a gap in the line.
std::string passes(int32_t level) {
    std::string s;
    for (const char* name : passesOf(level)) s += (s.empty() ? "" : ", ") + std::string(name);
    return s.empty() ? "nothing" : s;
}

void entryPoint(std::ostringstream& o, const char* name, const EntryPoint& p) {
    o << "  " << name << ": folder " << p.folder << " (" << p.source << "); LogLevel " << orAbsent(p.levelValue)
      << " -> level " << p.level << ", passes " << passes(p.level) << "; size limit " << p.sizeLimit << "; "
      << nameOf(p.verdict) << "\n";
}

}  // namespace

std::string renderText(const Diagnosis& d) {
    std::ostringstream o;
    o << "configuration: " << d.config.path << " (" << nameOf(d.config.status) << ")\n";
    o << "LogFileMaxSize: " << orAbsent(d.sizeLimit.value) << ", read as " << d.sizeLimit.read << "; floor "
      << d.sizeLimit.floor << "\n";
    // A count of 0 does not mean that no archive is kept but that none is removed, so the line
    // says so.
    o << "LogFileMaxArchives: " << orAbsent(d.maxArchives.value) << ", read as " << d.maxArchives.read
      << (d.maxArchives.read ? "" : " (every archive is kept)") << "\n";
    o << "trade log: " << d.tradeLog.path << " (" << d.tradeLog.source << "), emptied at " << d.tradeLog.limit
      << " bytes\n";
    const BrokerStatus& b = d.broker;
    o << "broker: " << b.where << ": registered " << yesNo(b.registered) << ", answers " << yesNo(b.answers());
    // The else belongs to this if: a version is printed for a full answer, and the answer's name
    // for the rest. A broker without Probe thus reads "answers yes: " and then that name.
    if (b.answer == BrokerAnswer::Answers) o << ", version " << b.version;
    else o << ": " << nameOf(b.answer);
    if (!b.detail.empty()) o << " (" << b.detail << ")";
    o << "\n";
    // Prints nothing where no hand-off call was tried.
    for (const HandOffTry& t : b.handOff)
        o << "  hand-off " << t.method << ": " << (t.letThrough ? "reaches the broker" : "does not reach it") << " ("
          << t.detail << ")\n";
    const NoticeRead& n = d.notices;
    // An empty source means that no log was asked, and the whole part is dropped. A log that was
    // asked but could not be read still gets its line, with the reason.
    if (!n.source.empty()) {
        o << "drop notices (" << n.source << "): ";
        if (!n.available) o << "not available (" << n.detail << ")\n";
        else if (n.notices.empty()) o << "none\n";
        else o << "the latest " << n.notices.size() << "\n";
        for (const Notice& notice : n.notices) o << "  " << notice.time << " " << notice.text << "\n";
    }
    for (const Application& app : d.applications) {
        o << "\napplication " << app.name << ": records " << nameOf(app.verdict) << "\n";
        o << "  section: " << (app.section ? "present" : "absent") << "; LogPath " << orAbsent(app.logPath)
          << ", DirName " << orAbsent(app.dirName) << "\n";
        o << "  LogFileMaxArchives: " << app.maxArchives.read << " (" << app.maxArchives.source << ")"
          << (app.maxArchives.read ? "" : ": every archive is kept") << "\n";
        entryPoint(o, "logFmt", app.logFmt);
        entryPoint(o, "logFmtEx", app.logFmtEx);
        o << "  logStringArray: " << nameOf(app.logStringArray) << "\n";
        o << "  logVectoruchar: " << nameOf(app.logVectoruchar) << "\n";
        o << "  logOneItem: " << nameOf(app.logOneItem) << "\n";
        for (const FolderProbe& f : app.folders) {
            o << "  folder " << f.folder << ": " << nameOf(f.access);
            // The blocking path comes first: a folder under something that is not a folder does
            // not exist either, but "the library makes it" would be untrue there.
            if (!f.blockedBy.empty()) o << " (" << f.blockedBy << " is not a folder)";
            else if (!f.existed) o << " (not there yet: the library makes it)";
            if (f.freeBytes) o << "; " << *f.freeBytes << " bytes free";
            o << "\n";
            for (const LogSet& l : f.logs) {
                o << "    " << l.name << ".log: ";
                // A size is printed for plain files only; for a link or a folder the kind is what
                // matters.
                if (l.kind != EntryKind::File) o << "a " << nameOf(l.kind) << ", not a file";
                else o << l.size << " bytes";
                o << "; " << l.archives << " archives, " << l.archiveBytes << " bytes"
                  << (l.namesFree ? "" : "; every archive name taken") << "\n";
            }
            if (const auto& log = f.logFile) {
                o << "    " << log->path << ": ";
                if (log->exists) o << nameOf(log->access) << ", " << log->size << " bytes";
                else o << "not there yet";
                o << "\n";
            }
        }
        // Three outcomes: yes, no, and "(absent)" when the system could not tell whether the lock
        // was there.
        o << "  lock " << app.lock.name << ": existed " << (app.lock.existed ? yesNo(*app.lock.existed) : "(absent)")
          << ", now " << app.lock.state << "\n";
    }
    if (!d.warnings.empty()) o << "\n";
    // The line number is not printed on its own: the texts of the line rules already begin with
    // it.
    for (const Warning& w : d.warnings) o << "warning [" << w.code << "] " << w.text << "\n";
    return o.str();
}

}  // namespace check
