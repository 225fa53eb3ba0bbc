// The Windows half of what the check reads for itself: folders and files without following a
// reparse point, the system's version and the library's notices in the Application event log.
#include "probe.h"

#include <windows.h>

#include <ctime>

namespace check {
namespace {

// FILETIME (100 ns since 1601) as seconds since 1970.
int64_t unixSeconds(const FILETIME& t) {
    // The high half is widened before the shift; as a 32-bit value it would lose its bits.
    const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // 11644473600 is the number of seconds from 1601 to 1970: 116444736000000000 ticks make
    // 11644473600 seconds and so give 0. The cast to signed comes before the subtraction, so times
    // before 1970 come out negative instead of wrapping.
    return int64_t(ticks / 10000000ull) - 11644473600ll;
}

// The order matters: a junction or a link to a folder carries the directory attribute as well, and
// testing that first would report it as a plain folder.
EntryKind kindOfAttributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
}

// Lets the attribute calls ask about the entry itself: "C:\logs\" becomes "C:\logs". The limit of
// 3 keeps "C:\" whole, since "C:" alone means the current folder of that drive.
std::string withoutSeparator(std::string path) {
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

// Must be called straight after the call that failed, as any other system call in between may
// replace the error number.
std::string lastError() {
    char buf[64];
    wsprintfA(buf, "error %lu", GetLastError());
    return buf;
}

}  // namespace

bool listFolder(const std::string& folder, std::vector<FolderEntry>& out) {
    // A folder that is itself a reparse point is not entered.
    const DWORD self = GetFileAttributesA(withoutSeparator(folder).c_str());
    if (self == INVALID_FILE_ATTRIBUTES || !(self & FILE_ATTRIBUTE_DIRECTORY) || (self & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // The search pattern needs exactly one separator before the star: "C:\logs" and "C:\logs\"
    // both become "C:\logs\*".
    std::string pattern = folder;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA d;
    HANDLE find = FindFirstFileA(pattern.c_str(), &d);
    // The root of a drive has no "." and ".." entries, so an empty one finds nothing at all. That
    // is a listing with no entries, not a failure.
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!lstrcmpA(d.cFileName, ".") || !lstrcmpA(d.cFileName, "..")) continue;
        const uint64_t size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        out.push_back({d.cFileName, kindOfAttributes(d.dwFileAttributes), size, unixSeconds(d.ftLastWriteTime)});
    } while (FindNextFileA(find, &d));
    FindClose(find);
    return true;
}

// Any failure gives nullopt, so a name that cannot be queried is reported the same way as one that
// does not exist.
std::optional<EntryKind> kindOf(const std::string& path) {
    const DWORD a = GetFileAttributesA(withoutSeparator(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return kindOfAttributes(a);
}

std::optional<uint64_t> freeBytes(const std::string& path) {
    ULARGE_INTEGER forCaller, total, free;
    std::string folder = path;
    // A network share is accepted here only with its trailing backslash, so one is added wherever
    // it is absent.
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
    if (!GetDiskFreeSpaceExA(folder.c_str(), &forCaller, &total, &free)) return std::nullopt;
    // The figure for the caller respects a disk quota on the account, which the total free space
    // does not.
    return uint64_t(forCaller.QuadPart);
}

FileTail readTail(const std::string& path, uint64_t tail) {
    FileTail t;
    // The reparse point itself is opened, never what it points to; shared with the writers.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        t.why = lastError();
        return t;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Kind, size and time are asked of the open handle, so they describe the file that is read
    // even if its name is given to another one meanwhile.
    if (!GetFileInformationByHandle(h, &info)) {
        t.why = lastError();
    } else if (GetFileType(h) != FILE_TYPE_DISK ||
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        t.why = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? "a reparse point: not followed" : "not a plain file";
    } else {
        t.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        t.modified = unixSeconds(info.ftLastWriteTime);
        // A file of 10000 bytes with a tail of 4096 is read from 5904; a file shorter than the
        // tail is read from its start.
        const uint64_t from = t.size > tail ? t.size - tail : 0;
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(from);
        t.bytes.resize(std::size_t(t.size - from));
        std::size_t got = 0;
        if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
            while (got < t.bytes.size()) {
                DWORD n = 0;
                // ReadFile takes a 32-bit count, so each read is held to 1 MiB and the narrowing
                // cannot cut the size short.
                const DWORD want = DWORD(std::min<std::size_t>(t.bytes.size() - got, 1u << 20));
                // A successful read of 0 bytes is the end of the file, reached early when it was
                // cut after its size was taken; without this test the loop would not end.
                if (!ReadFile(h, &t.bytes[got], want, &n, nullptr) || n == 0) break;
                got += n;
            }
        }
        t.bytes.resize(got);
        t.taken = true;
    }
    // Every path after a successful open comes through here, the refusals included, so the
    // branches above must not return on their own.
    CloseHandle(h);
    return t;
}

std::string systemVersion() {
    // GetVersionEx answers as the program's manifest allows; ntdll tells the truth.
    struct OsVersion {
        ULONG size, major, minor, build, platform;
        WCHAR servicePack[128];
    } v{};
    // RtlGetVersion uses the size field to tell which structure it was given, so it must be set
    // before the call. The fields of OsVersion must keep the order and widths the system writes.
    v.size = sizeof v;
    std::string out = "Windows";
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        using GetVersion = LONG(WINAPI*)(OsVersion*);
        if (auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))))
            if (get(&v) == 0)
                out += " " + std::to_string(v.major) + "." + std::to_string(v.minor) + " build " + std::to_string(v.build);
        using WineVersion = const char*(CDECL*)();
        // Only Wine's ntdll exports this name. On Windows the lookup gives null and the text goes
        // without a Wine part.
        if (auto wine = reinterpret_cast<WineVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))))
            out += std::string("; Wine ") + wine();
    }
    SYSTEM_INFO si;
    // Unlike GetSystemInfo, this gives the machine's own architecture to a 32-bit process running
    // on 64-bit Windows.
    GetNativeSystemInfo(&si);
    out += si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? " x64" : " (other architecture)";
    return out;
}

// The broker is a COM server started on demand: there is no service manager to ask.
std::string serviceState() { return ""; }

// Each read fills the buffer with whole records of every source in the log, newest first; the
// inner loop picks out those of velqlog until most are found or the log ends.
NoticeRead latestNotices(std::size_t most) {
    NoticeRead n;
    n.source = "Application event log, source velqlog";
    HANDLE log = OpenEventLogA(nullptr, "Application");
    if (!log) {
        n.detail = "OpenEventLog: " + lastError();
        return n;
    }
    std::vector<char> buf(64 * 1024);
    bool read = false;
    for (;;) {
        DWORD got = 0, needed = 0;
        if (!ReadEventLogA(log, EVENTLOG_BACKWARDS_READ | EVENTLOG_SEQUENTIAL_READ, 0, buf.data(), DWORD(buf.size()), &got,
                           &needed)) {
            const DWORD e = GetLastError();
            // The next record alone is larger than the buffer. The read position has not moved, so
            // the same read is repeated with the size the system asked for.
            if (e == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
                buf.resize(needed);
                continue;
            }
            // The end of the log is the normal way out. Another error counts only when no read has
            // succeeded; later on, the notices already gathered are kept and the log still counts
            // as available.
            if (e != ERROR_HANDLE_EOF && !read) n.detail = "ReadEventLog: " + lastError();
            break;
        }
        read = true;
        for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= got && n.notices.size() < most;) {
            const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
            // A length of 0 would leave at where it is and loop forever.
            if (r->Length == 0) break;
            // The source name follows directly after the fixed part of the record, as a
            // zero-terminated string.
            const char* source = reinterpret_cast<const char*>(r + 1);
            if (!lstrcmpiA(source, "velqlog")) {
                Notice notice;
                // The record's strings lie one after another from StringOffset, each with its own
                // zero, so stepping by length plus 1 reaches the next. They are joined with
                // spaces: "a" and "b" give "a b".
                const char* s = reinterpret_cast<const char*>(r) + r->StringOffset;
                for (WORD i = 0; i < r->NumStrings; ++i) {
                    notice.text += (i ? " " : "") + std::string(s);
                    s += lstrlenA(s) + 1;
                }
                const std::time_t when = std::time_t(r->TimeGenerated);
                std::tm tm{};
                // The Windows form takes the result first and the time second, the reverse of
                // localtime_r.
                localtime_s(&tm, &when);
                char time[32];
                std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &tm);
                notice.time = time;
                // Records arrive newest first, so inserting at the front leaves the list oldest
                // first.
                n.notices.insert(n.notices.begin(), std::move(notice));
            }
            at += r->Length;
        }
        if (n.notices.size() >= most) break;
    }
    n.available = n.detail.empty();
    CloseEventLog(log);
    return n;
}

}  // namespace check
