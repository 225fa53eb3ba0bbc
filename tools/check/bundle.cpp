/*
 * Turns a finished Diagnosis into one support archive and keeps a plain-text account of what went
 * in and what stayed out. writeBundle opens the Bundle and hands it to a Collector, which pairs
 * each member with a report line; text members are built by the helpers here, file members come
 * from readTail. The configuration and the check's own reports go in first, then the folders under
 * numbers, their index and the trade log. finish() has to come last: it alone decides whether the
 * bundle is whole, and a bundle that fails there is removed again.
 */
#include "bundle.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/platform.h"
#include "record/log_file.h"
#include "render.h"
#include "velqlog.h"

namespace check {
namespace {

// A configuration file larger than this is no configuration the library reads whole either.
constexpr uint64_t kConfigMost = 4 * 1048576;

// Written in UTC with a closing Z, so listings from machines in different zones compare; 0 gives
// 1970-01-01T00:00:00Z, 20 characters in the buffer of 32.
std::string utc(int64_t secs) {
    const std::time_t t = std::time_t(secs);
    std::tm tm{};
#ifdef _WIN32
    // The two platforms' calls take the same two arguments in opposite order.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Holds references only, so the bundle and the report must outlive it.
class Collector {
public:
    Collector(Bundle& bundle, std::string& report) : bundle_(bundle), report_(report) {}

    // The member is made here and has no file time of its own, so it carries the present time.
    void text(const std::string& name, const std::string& bytes, const std::string& what) {
        bundle_.add(name, bytes, std::time(nullptr));
        took(name, what, bytes.size());
    }
    // The last tail bytes of the file at path, or a line that says why not.
    void tailOf(const std::string& name, const std::string& path, uint64_t tail) {
        // A file that cannot be taken does not spoil the bundle: the reason goes on the report and
        // the caller carries on with the next member.
        const FileTail t = readTail(path, tail);
        if (!t.taken) {
            report_ += "left   " + path + ": " + t.why + "\n";
            return;
        }
        bundle_.add(name, t.bytes, t.modified);
        // The note appears only when the tail is shorter than the file: 1048576 bytes taken of
        // 5000000 read "(last 1048576 of 5000000 bytes)".
        took(name, path + (t.bytes.size() < t.size ? " (last " + std::to_string(t.bytes.size()) + " of " +
                                                          std::to_string(t.size) + " bytes)"
                                                    : std::string()),
             t.bytes.size());
    }

private:
    void took(const std::string& name, const std::string& what, std::size_t bytes) {
        report_ += "took   " + name + " <- " + what + ", " + std::to_string(bytes) + " bytes\n";
    }
    Bundle& bundle_;
    std::string& report_;
};

std::string versions(const Diagnosis& d) {
    std::string v = "library: velqlog " + std::to_string(VELQLOG_VERSION_MAJOR) + "." +
                    std::to_string(VELQLOG_VERSION_MINOR) + "." + std::to_string(VELQLOG_VERSION_PATCH) +
                    " (this check's build)\n";
    // The broker's version is used only when it answered in full; otherwise the kind of answer
    // stands in its place, as in "unknown (timed_out)".
    v += "service: " + (d.broker.answer == BrokerAnswer::Answers ? "velqlog-broker " + d.broker.version
                                                                 : std::string("unknown (") + nameOf(d.broker.answer) + ")") +
         "\n";
    v += "system: " + systemVersion() + "\n";
    return v;
}

std::string serviceText(const Diagnosis& d) {
    const BrokerStatus& b = d.broker;
    std::string s = "where: " + b.where + "\nregistered: " + (b.registered ? "yes" : "no") + "\nanswer: " +
                    nameOf(b.answer) + "\n";
    if (!b.version.empty()) s += "version: " + b.version + "\n";
    if (!b.detail.empty()) s += "detail: " + b.detail + "\n";
    for (const HandOffTry& t : b.handOff) s += std::string("hand-off ") + t.method + ": " + t.detail + "\n";
    const std::string manager = serviceState();
    s += "service manager: " + (manager.empty() ? std::string("none to ask") : manager) + "\n";
    return s;
}

std::string listing(const std::string& folder) {
    std::vector<FolderEntry> entries;
    // An unreadable folder still gives a text of one # line, so its listing member exists and says
    // why it is bare.
    if (!listFolder(folder, entries)) return "# " + folder + ": cannot be read\n";
    std::string out = "# " + folder + "\n# name\tsize\tmodified (UTC)\tkind\n";
    for (const FolderEntry& e : entries)
        out += e.name + "\t" + std::to_string(e.size) + "\t" + utc(e.modified) + "\t" + nameOf(e.kind) + "\n";
    return out;
}

}  // namespace

bool writeBundle(const Diagnosis& d, const std::string& path, uint64_t tail, std::string& report) {
    Bundle bundle(path);
    // Nothing is removed on this path: the open refuses a name that is already taken, so the file
    // at path may belong to someone else.
    if (!bundle.ok()) {
        report += "no bundle: " + bundle.error() + "\n";
        return false;
    }
    Collector c(bundle, report);
    if (d.config.status == ConfigStatus::Read) c.tailOf("config/" + std::string(velq::platform::nameOf(d.config.path)), d.config.path, kConfigMost);
    else report += "left   " + d.config.path + ": " + nameOf(d.config.status) + "\n";
    c.text("report.json", renderJson(d), "the check's report");
    c.text("versions.txt", versions(d), "the versions of the library, the service and the system");
    c.text("service.txt", serviceText(d), "the broker service's state");

    // Each folder once, in the order the applications name them.
    std::vector<const FolderProbe*> folders;
    for (const Application& a : d.applications)
        for (const FolderProbe& f : a.folders) {
            bool seen = false;
            // Folders are compared as exact text, and the first probe of a folder is the one kept.
            // The pointers stay good because d is not changed here.
            for (const FolderProbe* g : folders) seen = seen || g->folder == f.folder;
            if (!seen) folders.push_back(&f);
        }
    std::string index;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const FolderProbe& f = *folders[i];
        // Numbers start at 1 and follow the list, not the members: a second folder that is not
        // there still holds number 2 in the index, with no folders/2/ beside it.
        const std::string dir = "folders/" + std::to_string(i + 1) + "/";
        index += std::to_string(i + 1) + "\t" + f.folder + "\n";
        if (!f.existed) {
            report += "left   " + f.folder + ": not there\n";
            continue;
        }
        c.text(dir + "listing.txt", listing(f.folder), f.folder + " listed");
        for (const LogSet& l : f.logs) {
            // Anything but a plain file is named on the report and left, so a link in a log's
            // place is not followed to whatever it points at.
            if (l.kind != EntryKind::File) {
                report += "left   " + velq::logFilePath(f.folder, l.name) + ": a " + nameOf(l.kind) + ", not taken\n";
                continue;
            }
            if (l.size == 0 && l.archives > 0) continue;  // only archives: the listing names them
            c.tailOf(dir + l.name + ".log", velq::logFilePath(f.folder, l.name), tail);
        }
    }
    c.text("folders/index.txt", index, "the folders' numbers");
    if (!d.tradeLog.path.empty()) c.tailOf("trade/" + std::string(velq::platform::nameOf(d.tradeLog.path)), d.tradeLog.path, tail);

    // One check at the end is enough: after a failed add the bundle keeps its error, later adds do
    // nothing, and finish() returns false.
    if (!bundle.finish()) {
        // The file is the check's own, made new above: a part of a bundle helps nobody.
        std::error_code ec;
        // finish() has closed the file by now, which Windows needs, as it is opened there without
        // sharing. A failed removal is ignored so that the report gives the bundle's own error.
        std::filesystem::remove(path, ec);
        report += "no bundle: " + bundle.error() + "\n";
        return false;
    }
    report += "wrote  " + path + "\n";
    return true;
}

}  // namespace check
