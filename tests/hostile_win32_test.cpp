// What another account of the machine can plant in the shared log folders and objects, and what
// the library does about it: no reparse point or extra link followed, no device opened, no
// wait on another process without a bound.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <set>
#include <thread>

#include "exports/logger_state.h"
#include "perapp/log_fmt_ex.h"
#include "core/settings.h"
#include "record/log_file.h"
#include "record/log_fmt.h"
#include "test_support.h"

namespace {

using support::Child;
using support::kSep;
using support::readFile;
using support::writeFile;
namespace fs = std::filesystem;
namespace platform = velq::platform;
// With the test process's own rights, unless a case names another account.
constexpr platform::WriteAs kSelf = platform::WriteAs::self();
using Clock = std::chrono::steady_clock;

// Starts a program and waits for it a while; under Wine a host program's exit code is not told.
void run(const char* program, std::string command) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

using UnixName = char*(__cdecl*)(const wchar_t*);

// The host path of a Windows path under Wine; empty elsewhere.
std::string hostPath(const fs::path& path) {
    static auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return {};
    char* name = unixName(path.wstring().c_str());
    std::string out = name ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool isReparsePoint(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A reparse point at link leading to the folder target, removed at the end. Wine 8 can make no
// junction (FSCTL_SET_REPARSE_POINT is not supported, CreateSymbolicLink makes nothing), but it
// shows a host symbolic link to a folder as one, so under Wine the host's ln makes it, and rm
// removes it: RemoveDirectory would remove the folder it leads to.
class Junction {
public:
    Junction(const fs::path& link, const fs::path& target) : link_(link) {
        const std::string to = hostPath(target), at = hostPath(link.parent_path());
        if (!to.empty() && !at.empty()) {
            // Wine hands a host program its command line split at blanks, quotes and all.
            run("Z:\\bin\\ln", "ln -s -- " + to + " " + at + "/" + link.filename().string());
        } else if (CreateDirectoryW(link.wstring().c_str(), nullptr)) {
            HANDLE folder = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
            struct {
                DWORD tag;
                WORD dataLength, reserved, substituteOffset, substituteLength, printOffset, printLength;
                WCHAR names[MAX_PATH * 2];
            } data = {};
            const WORD bytes = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
            data.tag = IO_REPARSE_TAG_MOUNT_POINT;
            std::memcpy(data.names, substitute.c_str(), bytes);
            data.substituteLength = bytes;
            data.printOffset = bytes + sizeof(WCHAR);
            data.dataLength = static_cast<WORD>(8 + bytes + 2 * sizeof(WCHAR));
            DWORD returned = 0;
            DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.dataLength, nullptr, 0, &returned, nullptr);
            CloseHandle(folder);
        }
        // A host program's end is not always awaited under Wine: look for what it made.
        for (int tries = 0; tries < 200 && !isReparsePoint(link_); ++tries) Sleep(10);
        made_ = isReparsePoint(link_);
    }
    ~Junction() { remove(); }
    bool made() const { return made_; }
    bool remove() {
        if (!made_) return true;
        const std::string host = hostPath(link_);
        if (!host.empty())
            run("Z:\\bin\\rm", "rm -f -- " + host);
        else
            RemoveDirectoryW(link_.wstring().c_str());
        for (int tries = 0; tries < 200 && GetFileAttributesW(link_.wstring().c_str()) != INVALID_FILE_ATTRIBUTES; ++tries)
            Sleep(10);
        made_ = false;
        return GetFileAttributesW(link_.wstring().c_str()) == INVALID_FILE_ATTRIBUTES;
    }

private:
    fs::path link_;
    bool made_ = false;
};

class HostileTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        state.core.appName = "App";
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                    "[A]\nDirName=a\nLogLevel=trace\n");
        fs::create_directories(tmp.path() / "logs");
        fs::create_directories(elsewhere());
    }
    fs::path elsewhere() const { return tmp.path() / "elsewhere"; }
    std::string folder(const char* app) const { return tmp.folder() + "logs" + kSep + app + kSep; }

    void record(const char* message) {
        velq::logFmt(state, velq::CallSite{"demo", "main.cpp", 7, "Fn", 1, 0}, "%s", message);
    }
    void recordEx(const char* app, const char* message, ...) {
        va_list args;
        va_start(args, message);
        velq::logFmtExV(state, app, velq::CallSite{"demo", "main.cpp", 7, "Fn", 1, 0}, message, args);
        va_end(args);
    }
    static velq::AppendResult append(const std::string& folder) {
        return velq::appendLine(folder, "demo", "line\n", velq::SizeLimit{velq::kSmallestSizeLimit});
    }
};

// Refused, not denied: a refused file is not handed to the broker to be written there instead.
TEST_F(HostileTest, JunctionBelowTheLogRootLeadsNowhere) {
    Junction junction(tmp.path() / "logs" / "app", elsewhere());
    if (!junction.made()) GTEST_SKIP() << "no reparse point can be made here";
    record("through the junction");
    EXPECT_EQ(append(folder("app")), velq::AppendResult::Failed);
    EXPECT_FALSE(platform::LogFile((folder("app") + "demo.log").c_str(), kSelf).result() == platform::OpenResult::Opened);
    // A folder still to be made below it is not made there either.
    const std::string below = folder("app") + "sub" + kSep;
    EXPECT_EQ(append(below), velq::AppendResult::Failed);
    platform::makeFolderPath(below + "deeper" + kSep, kSelf);
    // Nor is an archive moved into it.
    writeFile(tmp.path() / "full.log", "full");
    EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "full.log", folder("app") + "demo_00001.log", kSelf));
    EXPECT_EQ(readFile(tmp.path() / "full.log"), "full");
    EXPECT_EQ(support::listFolder(elsewhere()), std::vector<std::string>{});
    // The same folder, a plain one, is used as ever.
    ASSERT_TRUE(junction.remove());
    record("plain again");
    EXPECT_EQ(support::readLines(folder("app") + "demo.log").size(), 1u);
}

// A folder on the way swapped for a junction after records were written in it, at either level:
// the folder that holds the file, or one above it, where a check of the file's folder alone finds
// a plain folder.
TEST_F(HostileTest, FolderSwappedForAJunctionBetweenRecordsIsNotWrittenThrough) {
    struct Case {
        const char* swapped;  // below the temporary folder
        const char* leadsTo;  // below elsewhere(): what the junction shows at the swapped name
        std::size_t perAppRecords;  // in logs\a at the end: its own folder is swapped only with logs
    };
    for (const Case& c : {Case{"logs", "root", 2}, Case{"logs\\app", "app", 3}}) {
        SCOPED_TRACE(c.swapped);
        const fs::path swapped = tmp.path() / c.swapped, aside = tmp.path() / (std::string(c.swapped) + ".aside");
        const fs::path target = elsewhere() / c.leadsTo;
        // Through the junction the whole path exists, so that nothing is left to be made.
        fs::create_directories(target / "app");
        fs::create_directories(target / "a");
        record("before the swap");
        recordEx("A", "before the swap %d", 1);
        const std::string log = folder("app") + "demo.log", perApp = folder("a") + "demo.log";
        ASSERT_EQ(support::messages(log).size(), 1u);
        ASSERT_TRUE(MoveFileW(swapped.wstring().c_str(), aside.wstring().c_str()));
        {
            Junction junction(swapped, target);
            if (!junction.made()) {
                MoveFileW(aside.wstring().c_str(), swapped.wstring().c_str());
                GTEST_SKIP() << "no reparse point can be made here";
            }
            record("through the junction");
            recordEx("A", "through the junction %d", 2);
            EXPECT_EQ(append(folder("app")), velq::AppendResult::Failed);
            EXPECT_NE(platform::LogFile(log.c_str(), kSelf).result(), platform::OpenResult::Opened);
            platform::makeFolderPath(folder("app") + "new" + kSep, kSelf);
            writeFile(tmp.path() / "full.log", "full");
            EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "full.log", folder("app") + "demo_00001.log", kSelf));
            EXPECT_EQ(readFile(tmp.path() / "full.log"), "full");
            EXPECT_EQ(support::filesUnder(elsewhere()), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(target / "app" / "new"));
            ASSERT_TRUE(junction.remove());
        }
        ASSERT_TRUE(MoveFileW(aside.wstring().c_str(), swapped.wstring().c_str()));
        // The folder back in its place is written as before.
        record("after the swap");
        recordEx("A", "after the swap %d", 3);
        EXPECT_EQ(support::messages(log).size(), 2u);
        EXPECT_EQ(support::messages(perApp).size(), c.perAppRecords);
        fs::remove_all(folder("app"));
        fs::remove_all(folder("a"));
    }
}

// The handles of this process that name the root folder of path's volume.
std::vector<HANDLE> handlesOfVolumeRoot(const fs::path& path) {
    const std::wstring root = path.root_path().wstring();
    std::vector<HANDLE> found;
    for (uintptr_t value = 4; value < 4 * 4096; value += 4) {
        const HANDLE h = reinterpret_cast<HANDLE>(value);
        BY_HANDLE_FILE_INFORMATION info;
        wchar_t name[MAX_PATH];
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        const DWORD n = GetFinalPathNameByHandleW(h, name, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 || n >= MAX_PATH) continue;
        std::wstring text(name, n);
        if (text.rfind(L"\\\\?\\", 0) == 0) text = text.substr(4);
        if (text.size() == root.size() && _wcsicmp(text.c_str(), root.c_str()) == 0) found.push_back(h);
    }
    return found;
}

// A host that closes handles it did not open, then opens a folder of its own that may get the
// value of a handle the library kept: the next record still goes where its path says, never
// below that folder, where the same path leads to another file.
TEST_F(HostileTest, ClosedKeptHandleSendsNoRecordBelowAnotherFolder) {
    const std::string logs = tmp.folder() + "logs" + kSep;
    ASSERT_EQ(velq::appendLine(logs, "demo", "first\n", velq::SizeLimit{velq::kSmallestSizeLimit}),
              velq::AppendResult::Written);
    const std::vector<HANDLE> kept = handlesOfVolumeRoot(tmp.path());
    if (kept.empty()) GTEST_SKIP() << "no kept volume root handle is seen here";
    // Below the planted folder the log's path, without its volume, exists too.
    const fs::path plant = elsewhere() / "plant";
    const fs::path mirrored = plant / fs::path(logs).relative_path();
    fs::create_directories(mirrored);
    for (HANDLE h : kept) CloseHandle(h);
    std::vector<HANDLE> opened;
    bool reused = false;
    for (int i = 0; i < 256 && !reused; ++i) {
        const HANDLE h = CreateFileW(plant.wstring().c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        opened.push_back(h);
        reused = std::find(kept.begin(), kept.end(), h) != kept.end();
    }
    EXPECT_EQ(velq::appendLine(logs, "demo", "second\n", velq::SizeLimit{velq::kSmallestSizeLimit}),
              velq::AppendResult::Written);
    for (HANDLE h : opened) CloseHandle(h);
    EXPECT_EQ(support::filesUnder(plant), std::vector<std::string>{});
    EXPECT_EQ(readFile(logs + "demo.log"), "first\r\nsecond\r\n");
}

TEST_F(HostileTest, HardLinkAtTheLogPathIsNotWrittenThrough) {
    writeFile(elsewhere() / "secret.txt", "untouched");
    fs::create_directories(folder("app"));
    ASSERT_TRUE(CreateHardLinkA((folder("app") + "demo.log").c_str(), (elsewhere() / "secret.txt").string().c_str(),
                                nullptr));
    record("through the link");
    EXPECT_EQ(append(folder("app")), velq::AppendResult::Failed);
    EXPECT_EQ(readFile(elsewhere() / "secret.txt"), "untouched");
    // Full, it is not moved aside either: the record never opened it.
    EXPECT_EQ(support::listFolder(folder("app")), std::vector<std::string>{"demo.log"});
    // Another application's records are written meanwhile, and this one's once the name is its own.
    recordEx("A", "beside the link %d", 1);
    EXPECT_EQ(support::messages(folder("a") + "demo.log").size(), 1u);
    ASSERT_TRUE(DeleteFileA((folder("app") + "demo.log").c_str()));
    record("own file");
    EXPECT_EQ(support::messages(folder("app") + "demo.log").size(), 1u);
    EXPECT_EQ(readFile(elsewhere() / "secret.txt"), "untouched");
}

// A symbolic link at the log name is opened itself and refused, wherever it points.
TEST_F(HostileTest, SymbolicLinkAtTheLogNameIsNotWrittenThrough) {
    writeFile(elsewhere() / "secret.txt", "untouched");
    fs::create_directories(folder("app"));
    const std::string log = folder("app") + "demo.log";
    const std::string to = hostPath(elsewhere() / "secret.txt"), at = hostPath(folder("app"));
    // As for a junction: under Wine only the host can make the link.
    if (!to.empty() && !at.empty())
        run("Z:\\bin\\ln", "ln -s -- " + to + " " + at + "/demo.log");
    else
        CreateSymbolicLinkA(log.c_str(), (elsewhere() / "secret.txt").string().c_str(), 0);
    for (int tries = 0; tries < 200 && GetFileAttributesA(log.c_str()) == INVALID_FILE_ATTRIBUTES; ++tries) Sleep(10);
    if (!isReparsePoint(log)) {
        // Checked instead: a record beside it is written.
        recordEx("A", "beside %d", 1);
        EXPECT_EQ(support::messages(folder("a") + "demo.log").size(), 1u);
        GTEST_SKIP() << "a link to a file shows here as a plain file: no reparse point file can be planted";
    }
    record("through the link");
    EXPECT_EQ(append(folder("app")), velq::AppendResult::Failed);
    EXPECT_EQ(readFile(elsewhere() / "secret.txt"), "untouched");
}

// An oplock another process holds on the log file (here another handle) costs a record a bounded
// wait: the open does not wait for the break. A holder that gives it up when asked has the record
// written; one that keeps it costs no more than the bound.
TEST_F(HostileTest, OplockOnTheLogFileIsNotWaitedFor) {
    fs::create_directories(folder("app"));
    const std::string log = folder("app") + "demo.log";
    writeFile(log, "");
    for (const bool givesUp : {true, false}) {
        SCOPED_TRACE(givesUp ? "gives it up" : "keeps it");
        HANDLE holder = CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        OVERLAPPED broken = {};
        broken.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        REQUEST_OPLOCK_INPUT_BUFFER request = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof request,
                                               OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE |
                                                   OPLOCK_LEVEL_CACHE_WRITE,
                                               REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
        REQUEST_OPLOCK_OUTPUT_BUFFER answer = {};
        const bool held = !DeviceIoControl(holder, FSCTL_REQUEST_OPLOCK, &request, sizeof request, &answer,
                                           sizeof answer, nullptr, &broken) &&
                          GetLastError() == ERROR_IO_PENDING;
        const DWORD error = GetLastError();
        // The polite holder lets go as soon as the break reaches it.
        std::thread polite([&] {
            if (held && givesUp && WaitForSingleObject(broken.hEvent, 5000) == WAIT_OBJECT_0) CloseHandle(holder);
        });
        const std::size_t before = support::messages(log).size();
        const auto start = Clock::now();
        record("past the oplock");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        polite.join();
        EXPECT_LT(ms, 1000);
        if (!(held && givesUp)) CloseHandle(holder);
        CloseHandle(broken.hEvent);
        if (!held) {
            std::printf("no oplock can be taken here (error %lu): only the open that allows for one is checked\n",
                        static_cast<unsigned long>(error));
            EXPECT_EQ(support::messages(log).size(), 1u);
            return;
        }
        if (givesUp) {
            EXPECT_EQ(support::messages(log).size(), before + 1);
        }
    }
}

TEST_F(HostileTest, OnlyFilesOnDiskAreOpened) {
    EXPECT_EQ(platform::LogFile("NUL", kSelf).result(), platform::OpenResult::Failed);
    const std::string pipe = "\\\\.\\pipe\\velqlog-test-" + std::to_string(platform::processId());
    HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    {
        platform::LogFile file(pipe.c_str(), kSelf);
        EXPECT_EQ(file.result(), platform::OpenResult::Failed);
        file.write("line\n", 5);
    }
    DWORD waiting = 0;
    PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr);
    EXPECT_EQ(waiting, 0u);
    CloseHandle(server);
}

// A process that keeps the append lock byte (stalled, or another account's on purpose) costs a
// writer a bounded wait; the record is still written, without the lock.
TEST_F(HostileTest, AppendLockKeptByAnotherProcessDelaysARecordBoundedly) {
    struct Case {
        const char* app;
        bool perApp;
    };
    for (const Case& c : {Case{"app", false}, Case{"a", true}}) {
        fs::create_directories(folder(c.app));
        const std::string log = folder(c.app) + "demo.log";
        const fs::path ready = tmp.path() / (std::string("ready-") + c.app);
        Child holder("hostile_holder", {"range", log, ready.string(), "5000"});
        ASSERT_TRUE(support::waitForFile(ready));
        const auto start = Clock::now();
        if (c.perApp)
            recordEx("A", "kept lock %d", 1);
        else
            record("kept lock");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_LT(ms, 1000) << c.app;
        RecordProperty(std::string("ms_") + c.app, static_cast<int>(ms));
        EXPECT_EQ(support::readLines(log).size(), 1u) << c.app;
    }
}

// While another process keeps that byte, this process's threads still append one at a time:
// under Wine two appends at once can land at one offset, and one of them is lost.
TEST_F(HostileTest, AppendLockKeptByAnotherProcessStillKeepsThisProcesssWritersApart) {
    constexpr int kThreads = 4, kRecords = 15;
    fs::create_directories(folder("a"));
    const std::string log = folder("a") + "demo.log";
    const fs::path ready = tmp.path() / "ready";
    Child holder("hostile_holder", {"range", log, ready.string(), "10000"});
    ASSERT_TRUE(support::waitForFile(ready));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) recordEx("A", "writer %d record %d", t, i);
        });
    for (auto& w : writers) w.join();
    std::set<std::string> seen;
    for (const std::string& line : support::readLines(log)) seen.insert(line.substr(line.rfind("] [") + 3));
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kRecords});
}

// The lock another account made first grants this one only the rights to wait and release; asking
// for more would leave the process without a lock.
TEST_F(HostileTest, LockMadeFirstWithUseRightsOnlyIsOpenedAndUsed) {
    const std::string name = velq::processLockName("Hostile" + std::to_string(platform::processId()));
    const fs::path ready = tmp.path() / "ready";
    Child holder("hostile_holder", {"mutex", name, ready.string(), "1500"});
    ASSERT_TRUE(support::waitForFile(ready));
    auto lock = platform::openNamedLock(name);
    ASSERT_TRUE(lock);
    EXPECT_EQ(platform::waitFor(*lock, 20), platform::WaitResult::TimedOut);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(platform::waitFor(*lock, 1000), platform::WaitResult::Acquired);
    platform::release(*lock);
}

}  // namespace
