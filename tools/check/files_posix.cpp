// The Linux half of what the check reads for itself: folders and files without following a link,
// the system's version, the broker unit's state and the library's notices in the journal.
#include "probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace check {
namespace {

// Link can come out only when the mode was taken without following links, as lstat and fstatat
// with AT_SYMLINK_NOFOLLOW do here; a mode from stat would describe the target. FIFOs, sockets and
// device nodes end as Other.
EntryKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Appends to out without clearing it, in whatever order the directory yields. When the folder
// cannot be opened as a directory the result is false and out is untouched.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& out) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // On success the stream takes over fd, so closedir closes it and the explicit close belongs to
    // the failure path alone. Until then fd also serves the fstatat calls below.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        // An entry removed or renamed since readdir named it fails here and is passed over; the
        // rest of the listing still counts.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({e->d_name, kindOfMode(st.st_mode), uint64_t(st.st_size), int64_t(st.st_mtime)});
    }
    ::closedir(dir);
    return true;
}

// Every lstat failure gives nullopt, so a missing name and one behind a folder this account may
// not search look the same to the caller.
std::optional<EntryKind> kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return kindOfMode(st.st_mode);
}

std::optional<uint64_t> freeBytes(const std::string& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // Root may write into the blocks kept back for it; other accounts may not.
    const uint64_t blocks = ::geteuid() == 0 ? s.f_bfree : s.f_bavail;
    // statvfs counts both block figures in units of f_frsize, not f_bsize: 1000 blocks of 4096
    // give 4096000 bytes.
    return blocks * uint64_t(s.f_frsize);
}

// Gives at most the last tail bytes, while size holds the length of the whole file. When taken
// stays false, why holds the reason and the other fields mean nothing.
FileTail readTail(const std::string& path, uint64_t tail) {
    FileTail t;
    // O_NONBLOCK: a FIFO put at the name does not hold the open; fstat then refuses it.
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) {
        t.why = errno == ELOOP ? "a link: not followed" : std::strerror(errno);
        return t;
    }
    struct stat st {};
    // Asked of the open descriptor rather than the path, so the kind, size and time belong to the
    // very file read below even if the name is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) {
        t.why = std::strerror(errno);
        return t;
    }
    if (!S_ISREG(st.st_mode)) {
        t.why = "not a plain file";
        return t;
    }
    t.size = uint64_t(st.st_size);
    t.modified = int64_t(st.st_mtime);
    // With a tail of 4096, a file of 10000 bytes is read from 5904 and one of 300 bytes from 0;
    // the test keeps the unsigned subtraction from wrapping.
    const uint64_t from = t.size > tail ? t.size - tail : 0;
    t.bytes.resize(std::size_t(t.size - from));
    std::size_t got = 0;
    while (got < t.bytes.size()) {
        // pread may give fewer bytes than asked, hence the loop. Bytes appended after the fstat
        // are not read, as the buffer was sized from st_size.
        const ssize_t n = ::pread(f.fd, &t.bytes[got], t.bytes.size() - got, off_t(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    t.bytes.resize(got);  // a file cut meanwhile gives what was there
    t.taken = true;
    return t;
}

std::string systemVersion() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    std::string out = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    // The distribution, from the file every systemd system keeps for it.
    const FileTail os = readTail("/etc/os-release", 4096);
    if (os.taken) {
        const std::size_t at = os.bytes.find("PRETTY_NAME=");
        if (at != std::string::npos) {
            std::string name = os.bytes.substr(at + 12, os.bytes.find('\n', at) - at - 12);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            out += "; " + name;
        }
    }
    return out;
}

// Gives the properties as one line, such as "LoadState=loaded ActiveState=active
// SubState=running", or an empty string when the system bus cannot be opened.
std::string serviceState() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return "";
    // sd-bus takes the limit in microseconds, so the milliseconds are multiplied by 1000.
    sd_bus_set_method_call_timeout(bus, uint64_t(kProbeTimeoutMs) * 1000);
    // A bus path element allows only letters, digits and underscores, so systemd writes other
    // bytes as _ and two hex digits: _2d is the hyphen and _2e the dot.
    static const char kUnit[] = "/org/freedesktop/systemd1/unit/velqlog_2dbroker_2eservice";
    std::string out;
    // If the first property fails, its error becomes the answer and the others are not asked, so a
    // silent bus costs one timeout rather than three. A later failure only leaves that property
    // out.
    for (const char* property : {"LoadState", "ActiveState", "SubState"}) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", kUnit, "org.freedesktop.systemd1.Unit", property,
                                       &error, &value) >= 0) {
            out += (out.empty() ? "" : " ") + std::string(property) + "=" + value;
            std::free(value);
        } else if (out.empty()) {
            out = std::string("velqlog-broker.service: ") + (error.name ? error.name : "no answer");
            sd_bus_error_free(&error);
            break;
        }
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return out;
}

NoticeRead latestNotices(std::size_t most) {
    NoticeRead n;
    n.source = "journal, SYSLOG_IDENTIFIER=velqlog";
    sd_journal* j = nullptr;
    int r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    if (r < 0) {
        // The journal calls return a negative errno value instead of setting errno, so the sign is
        // turned for strerror.
        n.detail = std::string("sd_journal_open: ") + std::strerror(-r);
        return n;
    }
    r = sd_journal_add_match(j, "SYSLOG_IDENTIFIER=velqlog", 0);
    if (r >= 0) r = sd_journal_seek_tail(j);
    if (r < 0) {
        n.detail = std::string("sd_journal: ") + std::strerror(-r);
        sd_journal_close(j);
        return n;
    }
    n.available = true;
    // After the seek to the tail, the first step back lands on the newest match. The walk stops at
    // most notices, at the start of the journal or on an error, keeping what it has.
    while (n.notices.size() < most && sd_journal_previous(j) > 0) {
        const void* data = nullptr;
        std::size_t length = 0;
        Notice notice;
        // The data is not zero-terminated and stays the journal's own, so it is copied by length
        // before the next step. An entry with no message text keeps its place with an empty text.
        if (sd_journal_get_data(j, "MESSAGE", &data, &length) >= 0 && length > 8)
            notice.text.assign(static_cast<const char*>(data) + 8, length - 8);  // past "MESSAGE="
        uint64_t usec = 0;
        if (sd_journal_get_realtime_usec(j, &usec) >= 0) {
            const std::time_t secs = std::time_t(usec / 1000000);
            std::tm tm {};
            ::localtime_r(&secs, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            notice.time = buf;
        }
        // The walk runs from new to old; inserting at the front leaves the list oldest first.
        n.notices.insert(n.notices.begin(), std::move(notice));
    }
    sd_journal_close(j);
    return n;
}

}  // namespace check
