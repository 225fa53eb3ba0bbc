// Side-by-side benchmarks: the floor of this design (open, one write, close), each entry point
// beside its own bound (the design's system calls for it plus the C library formatting the same
// message), and what a user would pick instead (spdlog's file sink flushed per record, log4cplus's
// rolling appender with its lock file for several processes, writing the same fields).
#include <velqlog.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/helpers/property.h>
#include <sched.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/shm.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "machine_config.h"
#include "platform/platform.h"
#include "core/drop_notices.h"
#include "core/core_state.h"
#include "record/log_file.h"
#include "record/record_line.h"
#include "old_lock.h"
#include "private_bus.h"

namespace fs = std::filesystem;

namespace {

// ---- The library as a caller reaches it --------------------------------------------------------

// The entry points of the library measured: the deployed build when its configuration can be put
// where it reads it (deployedConfigFile(), five names deep), otherwise the
// sandboxed build linked here (its configuration lies deep inside the build tree, and every look
// at it walks all those folders).
struct Library {
    decltype(&::logInit) init = ::logInit;
    decltype(&::logFmt) fmt = ::logFmt;
    decltype(&::logFmtEx) fmtEx = ::logFmtEx;
    decltype(&::logOneItem) oneItem = ::logOneItem;
    decltype(&::logTradeInfo) tradeInfo = ::logTradeInfo;
    fs::path configFile = machineConfigFile();
    std::string build = "sandboxed";
};

Library& lib() {
    static Library library;
    return library;
}

// As root, the deployed library gets its configuration file in a mount namespace of this process
// alone: a private tmpfs on its configuration root that no other process sees. Called first in main, while the
// process has one thread.
void useDeployedLibrary() {
    const fs::path so = fs::read_symlink("/proc/self/exe").parent_path() / "libvelqlog.so";
    const fs::path configRoot = deployedConfigRoot();
    if (geteuid() != 0 || !fs::exists(so) || !fs::is_directory(configRoot)) return;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", configRoot.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        return;
    void* handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    Library& l = lib();
    l.init = reinterpret_cast<decltype(l.init)>(dlsym(handle, "logInit"));
    l.fmt = reinterpret_cast<decltype(l.fmt)>(dlsym(handle, "logFmt"));
    l.fmtEx = reinterpret_cast<decltype(l.fmtEx)>(dlsym(handle, "logFmtEx"));
    l.oneItem = reinterpret_cast<decltype(l.oneItem)>(dlsym(handle, "logOneItem"));
    l.tradeInfo = reinterpret_cast<decltype(l.tradeInfo)>(dlsym(handle, "logTradeInfo"));
    l.configFile = deployedConfigFile();
    l.build = "deployed";
}

const fs::path& root() {
    static const fs::path path = fs::temp_directory_path() / ("velqlog-bench-" + std::to_string(getpid()));
    return path;
}

// Configuration for the library: a folder per application, no rotation while measuring. Made once,
// before any thread of the first benchmark logs: one that read a half-written file would keep its
// settings until the next refresh.
void writeConfiguration() {
    fs::remove_all(root());
    fs::create_directories(root() / "app");
    fs::create_directories(root() / "floor");  // the floor's file lies as deep as the library's
    // A folder every account may write, as the packaged defaults are: there the library checks each
    // file it opens. Its bound's file lies beside the library's.
    fs::create_directories(root() / "shared");
    fs::permissions(root() / "shared", fs::perms::all | fs::perms::sticky_bit);
    const fs::path& ini = lib().configFile;
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[PublicConfig]\nLogPath=" << root().string() << "\nLogFileMaxSize=2147483647\n"
                       << "[BenchApp]\nDirName=app\nLogLevel=trace\n[BenchEx]\nDirName=ex\nLogLevel=trace\n"
                       << "[BenchShared]\nDirName=shared\nLogLevel=trace\n"
                       << "[QOJConfig]\nTradeLogPath=" << (root() / "trade" / "trade.log").string() << "\n";
    // A deployed configuration is old; one written a moment ago is read again on every use. Its
    // change time cannot be set back, so the run waits until that too is past the settling second.
    fs::last_write_time(ini, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    lib().init(nullptr, "BenchApp");
    lib().fmt("check", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", "configured");
    if (!fs::exists(root() / "app" / "check.log")) {
        std::fprintf(stderr, "the %s library did not read %s\n", lib().build.c_str(), ini.c_str());
        std::exit(1);
    }
}

void configure() { [[maybe_unused]] static const bool done = (writeConfiguration(), true); }

// A message of n bytes, one of the sizes measured; the record line around it adds about 130 more.
// Made once, before any thread asks: the threads of a benchmark ask at the same moment.
const std::string& message(std::size_t n) {
    static const std::map<std::size_t, std::string> messages = [] {
        std::map<std::size_t, std::string> made;
        for (std::size_t size : {16, 150, 4096, 65536}) made[size].assign(size, 'm');
        return made;
    }();
    return messages.at(n);
}

// A realistic format: eight conversions of the usual kinds, a message of about 100 bytes.
#define REALISTIC_FORMAT "order %d filled %u of %s at venue %x seq %lu px %.3f acct %s side %d"
#define REALISTIC_ARGS 4711, 250u, "XETR:SAP", 0x5eedu, 1234567890ul, 101.125, "account-17", -1

// The record line the library writes for a message, up to the message: the bounds and the floor
// write lines of the same length.
const std::string& linePrefix() {
    static const std::string prefix = [] {
        const velq::RecordFields fields{{2024, 3, 5, 14, 7, 9, 42}, 1, 0, "velqlog_bench", velq::platform::processId(),
                                        velq::platform::threadId(), "bench.cpp", 1, "run"};
        velq::LineBuffer line;
        velq::appendRecordHead(line, fields);
        return std::string(line.view());
    }();
    return prefix;
}

std::string recordLine(const std::string& m) { return linePrefix() + m + "]\n"; }

// Ends a run: its files are emptied, so that their pages are dropped instead of being written back
// while later benchmarks run (the 64 KiB runs write gigabytes, and writeback stalls any writer).
// The length of the first line a run wrote is kept as a counter, so that the lines compared show.
void finish(benchmark::State& state, int64_t records, const fs::path& sample = {}) {
    state.SetItemsProcessed(records);
    if (state.thread_index() != 0) return;
    if (!sample.empty()) {
        std::ifstream in(sample);
        std::string first;
        std::getline(in, first);
        state.counters["line_bytes"] = static_cast<double>(first.size() + 1);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        if (entry.is_regular_file()) ::truncate(entry.path().c_str(), 0);
}

// ---- The floor and the bounds ---------------------------------------------------------------------

// Open for appending, one write, close: what this design cannot go below.
void floorRecord(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
}

void Floor(benchmark::State& state) {
    configure();
    const std::string path = (root() / "floor" / "floor.log").string();
    const std::string line = recordLine(message(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) floorRecord(path, line);
    finish(state, state.iterations());
}

// What the design itself asks of an entry point beyond the floor: the application's system-wide
// lock (logFmt, logOneItem), a look at the configuration file (logOneItem resolves its folder on
// every call), the size query that decides on an archive (all but logOneItem), and in a folder
// others may write the check that the file opened is a plain file with one name, a statx whose
// answer carries the size too.
struct Design {
    bool lock;
    bool configLook;
    bool sizeQuery;
    bool fileCheck = false;
    // The look each record takes at the folder kept open for it before opening its file there:
    // one seek of that folder's descriptor, which proves the number still holds the library's open.
    bool folderProof = true;
};

// One record of an entry point's bound: its system calls, the clock read for the timestamp, and
// the line made in a stack buffer, the message by the C library's vsnprintf (format given) or the
// caller's text copied (no format).
void boundRecord(Design design, const std::string& path, const char* text, const char* format, ...) {
    static const std::shared_ptr<velq::platform::NamedLock> lock =
        velq::platform::openNamedLock(velq::processLockName("BenchApp"));
    static const std::string config = lib().configFile.string();
    if (design.configLook) {
        struct stat st {};
        benchmark::DoNotOptimize(::stat(config.c_str(), &st));
    }
    if (design.lock) velq::platform::waitFor(*lock, velq::kLockWaitMs);
    char line[2048];
    std::size_t length;
    if (format) {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        benchmark::DoNotOptimize(now);
        const std::string& prefix = linePrefix();
        std::memcpy(line, prefix.data(), prefix.size());
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line + prefix.size(), sizeof line - prefix.size() - 2, format, args);
        va_end(args);
        length = prefix.size() + static_cast<std::size_t>(n);
        line[length++] = ']';
    } else {
        length = std::strlen(text);
        std::memcpy(line, text, length);
    }
    line[length++] = '\n';
    if (design.folderProof) {
        static const int folder = [] {
            const int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::lseek(fd, off_t(1) << 21, SEEK_SET);
            return fd;
        }();
        benchmark::DoNotOptimize(::lseek(folder, 0, SEEK_CUR));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (design.fileCheck) {
        struct statx st {};
        benchmark::DoNotOptimize(::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_SIZE, &st));
        benchmark::DoNotOptimize(st.stx_size);
    } else if (design.sizeQuery) {
        benchmark::DoNotOptimize(::lseek(fd, 0, SEEK_END));
    }
    benchmark::DoNotOptimize(::write(fd, line, length));
    ::close(fd);
    if (design.lock) velq::platform::release(*lock);
}

// This thread's time on the processor (its own processor clock, exact) and, where the processor's
// counters can be read, its cycles in user and in kernel mode, which split that time between the
// two. (The kernel's own split, by the mode each clock tick finds the thread in, is far too coarse
// for batches of 20 records.)
class CpuClock {
public:
    CpuClock() {
        user_ = open(true);
        kernel_ = open(false);
        if (user_ < 0 || kernel_ < 0) close();
    }
    ~CpuClock() { close(); }
    CpuClock(const CpuClock&) = delete;
    CpuClock& operator=(const CpuClock&) = delete;
    bool hasCycles() const { return user_ >= 0; }
    struct Reading {
        double ns = 0, userCycles = 0, kernelCycles = 0;
    };
    Reading read() const {
        timespec cpu {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        Reading r{1e9 * static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec)};
        uint64_t count = 0;
        if (user_ >= 0 && ::read(user_, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
            r.userCycles = static_cast<double>(count);
        if (kernel_ >= 0 && ::read(kernel_, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
            r.kernelCycles = static_cast<double>(count);
        return r;
    }

private:
    static int open(bool user) {
        perf_event_attr attr {};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_CPU_CYCLES;
        attr.exclude_user = !user;
        attr.exclude_kernel = user;
        attr.exclude_hv = 1;
        return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    void close() {
        for (int* fd : {&user_, &kernel_})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
    int user_ = -1, kernel_ = -1;
};

// One side's batches, summed.
struct CpuTime {
    double ns = 0, userCycles = 0, kernelCycles = 0;
    void add(const CpuClock::Reading& from, const CpuClock::Reading& to) {
        ns += to.ns - from.ns;
        userCycles += to.userCycles - from.userCycles;
        kernelCycles += to.kernelCycles - from.kernelCycles;
    }
    double userNs() const { return userCycles + kernelCycles > 0 ? ns * userCycles / (userCycles + kernelCycles) : 0; }
};

// The goals' ratios: batches of an entry point's bound and of the entry point take turns within
// one benchmark, so that both meet the same moments of a noisy machine. Beside the wall time, each
// side's time on the processor in user and in kernel mode, per record: the library's own work
// above its bound is the user-mode difference.
void Paired(benchmark::State& state, const std::function<void()>& bound, const std::function<void()>& entry) {
    configure();
    constexpr int kBatch = 20;
    bound();
    entry();  // both files are present
    const CpuClock cpu;
    std::chrono::duration<double> boundTime {}, entryTime {};
    CpuTime boundCpu, entryCpu;
    for (auto _ : state) {
        const CpuClock::Reading a = cpu.read();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) bound();
        auto middle = std::chrono::steady_clock::now();
        const CpuClock::Reading b = cpu.read();
        for (int i = 0; i < kBatch; ++i) entry();
        auto end = std::chrono::steady_clock::now();
        const CpuClock::Reading c = cpu.read();
        boundTime += middle - start;
        entryTime += end - middle;
        boundCpu.add(a, b);
        entryCpu.add(b, c);
    }
    const double records = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ratio"] = entryTime / boundTime;
    state.counters["bound_ns"] = 1e9 * boundTime.count() / records;
    state.counters["entry_ns"] = 1e9 * entryTime.count() / records;
    state.counters["bound_cpu_ns"] = boundCpu.ns / records;
    state.counters["entry_cpu_ns"] = entryCpu.ns / records;
    if (cpu.hasCycles()) {
        state.counters["bound_user_ns"] = boundCpu.userNs() / records;
        state.counters["entry_user_ns"] = entryCpu.userNs() / records;
    }
    finish(state, state.iterations() * 2 * kBatch);
}

// Rows Paired/<entry>/<message>: each entry point beside its own bound, for a plain message and
// for a realistic format; Paired/Floor/<bound>: each bound beside the bare floor.
void registerPaired() {
    static const std::string m = message(150);
    static const std::string text = recordLine(m).substr(0, recordLine(m).size() - 1);
    auto file = [](const char* name) { return (root() / "floor" / name).string(); };
    static const std::string fmtBound = file("bound-fmt.log"), exBound = file("bound-ex.log"),
                             oneBound = file("bound-one.log"), tradeBound = file("bound-trade.log"),
                             floorPath = file("paired-floor.log"),
                             sharedBound = (root() / "shared" / "bound-shared.log").string();
    static constexpr Design kFmt{true, false, true}, kFmtEx{false, false, true}, kOneItem{true, true, false},
        kTrade{false, false, true}, kShared{false, false, true, true}, kTradeUnproven{false, false, true, false, false};
    struct Row {
        const char* name;
        std::function<void()> bound, entry;
    };
    const Row rows[] = {
        {"LogFmt/plain", [] { boundRecord(kFmt, fmtBound, nullptr, "%s", m.c_str()); },
         [] { lib().fmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }},
        {"LogFmt/realistic", [] { boundRecord(kFmt, fmtBound, nullptr, REALISTIC_FORMAT, REALISTIC_ARGS); },
         [] { lib().fmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, REALISTIC_FORMAT, REALISTIC_ARGS); }},
        {"LogFmtEx/plain", [] { boundRecord(kFmtEx, exBound, nullptr, "%s", m.c_str()); },
         [] { lib().fmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }},
        {"LogFmtEx/realistic", [] { boundRecord(kFmtEx, exBound, nullptr, REALISTIC_FORMAT, REALISTIC_ARGS); },
         [] {
             lib().fmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, REALISTIC_FORMAT, REALISTIC_ARGS);
         }},
        {"LogFmtEx/shared", [] { boundRecord(kShared, sharedBound, nullptr, "%s", m.c_str()); },
         [] { lib().fmtEx("BenchShared", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }},
        {"LogOneItem/text", [] { boundRecord(kOneItem, oneBound, text.c_str(), nullptr); },
         [] { lib().oneItem("BenchApp", "oneitem", text.c_str()); }},
        {"LogTradeInfo/text", [] { boundRecord(kTrade, tradeBound, text.c_str(), nullptr); },
         [] { lib().tradeInfo(text.c_str()); }},
        {"Floor/logFmt", [] { floorRecord(floorPath, text + "\n"); },
         [] { boundRecord(kFmt, fmtBound, nullptr, "%s", m.c_str()); }},
        {"Floor/logFmtEx", [] { floorRecord(floorPath, text + "\n"); },
         [] { boundRecord(kFmtEx, exBound, nullptr, "%s", m.c_str()); }},
        {"Floor/logOneItem", [] { floorRecord(floorPath, text + "\n"); },
         [] { boundRecord(kOneItem, oneBound, text.c_str(), nullptr); }},
        {"Floor/logTradeInfo", [] { floorRecord(floorPath, text + "\n"); },
         [] { boundRecord(kTrade, tradeBound, text.c_str(), nullptr); }},
        // What the proof of a kept folder adds: logTradeInfo's bound without it, and with it.
        {"Proof/keptFolder", [] { boundRecord(kTradeUnproven, tradeBound, text.c_str(), nullptr); },
         [] { boundRecord(kTrade, tradeBound, text.c_str(), nullptr); }},
    };
    for (const Row& row : rows)
        benchmark::RegisterBenchmark((std::string("Paired/") + row.name).c_str(), Paired, row.bound, row.entry)
            ->MinTime(0.5);
}

// ---- Entry points and the usual choices by message size and threads -------------------------------

void LogFmt(benchmark::State& state) {
    configure();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    lib().fmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());  // the file is present
    for (auto _ : state) lib().fmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    finish(state, state.iterations(), root() / "app" / "fmt.log");
}

void LogFmtEx(benchmark::State& state) {
    configure();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    lib().fmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    for (auto _ : state) lib().fmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    finish(state, state.iterations());
}

void LogOneItem(benchmark::State& state) {
    configure();
    const std::string line = recordLine(message(static_cast<std::size_t>(state.range(0))));
    const std::string text = line.substr(0, line.size() - 1);
    lib().oneItem("BenchApp", "oneitem", text.c_str());
    for (auto _ : state) lib().oneItem("BenchApp", "oneitem", text.c_str());
    finish(state, state.iterations());
}

void LogTradeInfo(benchmark::State& state) {
    configure();
    const std::string line = recordLine(message(static_cast<std::size_t>(state.range(0))));
    const std::string text = line.substr(0, line.size() - 1);
    lib().tradeInfo(text.c_str());
    for (auto _ : state) lib().tradeInfo(text.c_str());
    finish(state, state.iterations());
}

void Spdlog(benchmark::State& state) {
    configure();
    static auto logger = [] {
        auto l = spdlog::basic_logger_mt("bench", (root() / "spdlog.log").string());
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) logger->error("{}", m);
    finish(state, state.iterations());
}

// log4cplus writing the fields of our line, in the same order and widths, so that both write
// lines of the same length (the report shows both).
log4cplus::Logger& log4cplusLogger() {
    static log4cplus::Initializer initializer;
    static log4cplus::Logger logger = [] {
        log4cplus::helpers::Properties props;
        props.setProperty(LOG4CPLUS_TEXT("File"), (root() / "log4cplus.log").string());
        props.setProperty(LOG4CPLUS_TEXT("MaxFileSize"), LOG4CPLUS_TEXT("1000MB"));
        props.setProperty(LOG4CPLUS_TEXT("MaxBackupIndex"), LOG4CPLUS_TEXT("10"));
        props.setProperty(LOG4CPLUS_TEXT("ImmediateFlush"), LOG4CPLUS_TEXT("true"));
        props.setProperty(LOG4CPLUS_TEXT("UseLockFile"), LOG4CPLUS_TEXT("true"));
        props.setProperty(LOG4CPLUS_TEXT("LockFile"), (root() / "log4cplus.lock").string());
        log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(props));
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(
            LOG4CPLUS_TEXT("[%D{%Y-%m-%d %H:%M:%S.%q}] [loglevel=%-6p] [status=0x00000000] <<===>> "
                           "[pid(velqlog_bench:%i) tid(%T)] [%b(%L)] [%M] [%m]%n"))));
        auto l = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("bench"));
        l.addAppender(appender);
        return l;
    }();
    return logger;
}

void log4cplusRecord(const std::string& m) { log4cplusLogger().log(log4cplus::ERROR_LOG_LEVEL, m, "bench.cpp", 1, "run"); }

void Log4cplus(benchmark::State& state) {
    configure();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) log4cplusRecord(m);
    finish(state, state.iterations(), root() / "log4cplus.log");
}

// ---- Writers as processes -----------------------------------------------------------------------

// Waits for the model's lock that timed out, counted across the processes of a run.
std::atomic<long>& modelTimeouts() {
    static auto* counter = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return *counter;
}

// Records that took at least the lock's whole wait, counted across the processes of a run alike
// for every row: the library does not say which of its waits ran out, but a wait that did made
// its record last that long.
std::atomic<long>& wholeWaits() {
    static auto* counter = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return *counter;
}

// Writers as processes: each of N children writes the same number of records.
template <void (*Write)(const std::string&)>
void Processes(benchmark::State& state) {
    configure();
    const int writers = static_cast<int>(state.range(0));
    constexpr int kRecords = 2000;
    constexpr auto kWholeWait = std::chrono::milliseconds(velq::kLockWaitMs);
    const std::string& m = message(150);
    modelTimeouts() = 0;
    wholeWaits() = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int k = 0; k < kRecords; ++k) {
                    const auto begun = std::chrono::steady_clock::now();
                    Write(m);
                    if (std::chrono::steady_clock::now() - begun >= kWholeWait) ++wholeWaits();
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["timeouts"] = static_cast<double>(modelTimeouts().load());
    state.counters["whole_waits"] = static_cast<double>(wholeWaits().load());
    finish(state, state.iterations() * writers * kRecords);
}

void floorWrite(const std::string& m) {
    static const std::string path = (root() / "floor" / "floor-procs.log").string();
    static const std::string line = recordLine(m);
    floorRecord(path, line);
}

// ---- The system-wide lock beside the robust-mutex lock it replaced (a model in old_lock.h) ----

struct OldLockKind {
    static std::shared_ptr<oldlock::OldLock> open(const std::string& name) { return oldlock::openOldLock(name); }
};
struct NewLockKind {
    static std::shared_ptr<velq::platform::NamedLock> open(const std::string& name) {
        return velq::platform::openNamedLock(name);
    }
};

// Each row locks a name of its own; its segments and name go with it.
struct LockName {
    LockName(const char* kind) : name("Global\\BenchLock" + std::string(kind) + std::to_string(getpid()) + "ProcLocker") {
        before = segmentsMadeHere();
    }
    ~LockName() {
        for (int id : segmentsMadeHere())
            if (std::find(before.begin(), before.end(), id) == before.end()) shmctl(id, IPC_RMID, nullptr);
        shm_unlink(("/" + name).c_str());
    }
    static std::vector<int> segmentsMadeHere() {
        std::vector<int> ids;
        std::ifstream segments("/proc/sysvipc/shm");
        std::string line;
        std::getline(segments, line);
        while (std::getline(segments, line)) {
            std::istringstream fields(line);
            long long key, id, size, creator;
            std::string perms;
            if (fields >> key >> id >> perms >> size >> creator && creator == getpid()) ids.push_back(static_cast<int>(id));
        }
        return ids;
    }
    std::string name;
    std::vector<int> before;
};

// Take and give back with nobody else about: what every record pays.
template <typename Kind>
void LockUncontended(benchmark::State& state) {
    LockName name(typeid(Kind) == typeid(OldLockKind) ? "Old" : "New");
    auto lock = Kind::open(name.name);
    if (!lock) return state.SkipWithError("no lock");
    for (auto _ : state) {
        benchmark::DoNotOptimize(waitFor(*lock, velq::kLockWaitMs));
        release(*lock);
    }
    state.SetItemsProcessed(state.iterations());
}

// Both locks in turns within one benchmark, so that both meet the same moments of the machine:
// ratio is the new lock's time over the old one's.
void LockUncontendedPaired(benchmark::State& state) {
    LockName oldName("PairOld"), newName("PairNew");
    auto oldLock = OldLockKind::open(oldName.name);
    auto newLock = NewLockKind::open(newName.name);
    if (!oldLock || !newLock) return state.SkipWithError("no lock");
    constexpr int kBatch = 1000;
    std::chrono::duration<double> oldTime {}, newTime {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(waitFor(*oldLock, velq::kLockWaitMs));
            release(*oldLock);
        }
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(waitFor(*newLock, velq::kLockWaitMs));
            release(*newLock);
        }
        auto end = std::chrono::steady_clock::now();
        oldTime += middle - start;
        newTime += end - middle;
    }
    state.counters["old_ns"] = 1e9 * oldTime.count() / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["new_ns"] = 1e9 * newTime.count() / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["ratio"] = newTime / oldTime;
}

// N processes, each with its own handle, taking the lock for one record line each time as a
// writer does (a writer that times out writes without it). Counts the 20 ms time-outs and the
// times two writers were inside at once.
struct ContentionCounts {
    std::atomic<int> inside;
    std::atomic<long> timeouts, overlaps;
};
constexpr int kContendedTakes = 5000;

template <typename Kind>
double contendedRound(const std::string& lockName, int writers, ContentionCounts* counts) {
    const std::string path = (root() / "floor" / "lock-procs.log").string();
    const std::string line = recordLine(message(150));
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            auto lock = Kind::open(lockName);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            for (int k = 0; k < kContendedTakes && lock; ++k) {
                auto r = waitFor(*lock, velq::kLockWaitMs);
                const bool owned = r == velq::platform::WaitResult::Acquired || r == velq::platform::WaitResult::Abandoned;
                if (!owned) ++counts->timeouts;
                if (owned && counts->inside.fetch_add(1) != 0) ++counts->overlaps;
                benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
                if (owned) {
                    counts->inside.fetch_sub(1);
                    release(*lock);
                }
            }
            _exit(lock ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ContentionCounts* sharedCounts() {
    void* mapped = mmap(nullptr, sizeof(ContentionCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (mapped) ContentionCounts {};
}

template <typename Kind>
void LockProcesses(benchmark::State& state) {
    configure();
    LockName name(typeid(Kind) == typeid(OldLockKind) ? "ProcsOld" : "ProcsNew");
    { auto created = Kind::open(name.name); }  // made here, so that its segment goes with the row
    const int writers = static_cast<int>(state.range(0));
    ContentionCounts* counts = sharedCounts();
    for (auto _ : state) state.SetIterationTime(contendedRound<Kind>(name.name, writers, counts));
    state.counters["timeouts"] = static_cast<double>(counts->timeouts.load());
    state.counters["overlaps"] = static_cast<double>(counts->overlaps.load());
    munmap(counts, sizeof(ContentionCounts));
    finish(state, state.iterations() * writers * kContendedTakes);
}

// Rounds of both locks in turns: ratio is the new lock's time over the old one's.
void LockProcessesPaired(benchmark::State& state) {
    configure();
    LockName oldName("PairProcsOld"), newName("PairProcsNew");
    { auto a = OldLockKind::open(oldName.name); auto b = NewLockKind::open(newName.name); }
    const int writers = static_cast<int>(state.range(0));
    ContentionCounts* oldCounts = sharedCounts();
    ContentionCounts* newCounts = sharedCounts();
    double oldTime = 0, newTime = 0;
    for (auto _ : state) {
        const double a = contendedRound<OldLockKind>(oldName.name, writers, oldCounts);
        const double b = contendedRound<NewLockKind>(newName.name, writers, newCounts);
        oldTime += a;
        newTime += b;
        state.SetIterationTime(a + b);
    }
    const double takes = static_cast<double>(state.iterations()) * writers * kContendedTakes;
    state.counters["old_per_s"] = takes / oldTime;
    state.counters["new_per_s"] = takes / newTime;
    state.counters["ratio"] = newTime / oldTime;
    state.counters["old_timeouts"] = static_cast<double>(oldCounts->timeouts.load());
    state.counters["new_timeouts"] = static_cast<double>(newCounts->timeouts.load());
    state.counters["overlaps"] = static_cast<double>(oldCounts->overlaps.load() + newCounts->overlaps.load());
    munmap(oldCounts, sizeof(ContentionCounts));
    munmap(newCounts, sizeof(ContentionCounts));
    finish(state, state.iterations() * 2 * writers * kContendedTakes);
}

// A minimal model of the design's lock: lock, open, write, close, unlock, with the same
// system-wide lock and the same 20 ms wait as logFmt, under a name of its own.
void lockModelWrite(const std::string& m) {
    static const std::shared_ptr<velq::platform::NamedLock> lock =
        velq::platform::openNamedLock(velq::processLockName("BenchModel" + std::to_string(getppid())));
    static const std::string path = (root() / "floor" / "model-procs.log").string();
    static const std::string line = recordLine(m);
    const velq::platform::WaitResult result = velq::platform::waitFor(*lock, velq::kLockWaitMs);
    if (result == velq::platform::WaitResult::TimedOut) ++modelTimeouts();
    floorRecord(path, line);
    if (result == velq::platform::WaitResult::Acquired || result == velq::platform::WaitResult::Abandoned)
        velq::platform::release(*lock);
}

void logFmtWrite(const std::string& m) { lib().fmt("procs", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }
void log4cplusWrite(const std::string& m) { log4cplusRecord(m); }

// ---- Rotation -----------------------------------------------------------------------------------

// One rotation: the lowest free archive name found and the full file moved there. Before each, a
// bare listing of the same folder is timed apart (the part of a rotation no search can skip), so
// that both meet the same moments of the machine.
void Rotation(benchmark::State& state) {
    const int archives = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("velqlog-bench-rot-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(archives));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string f = folder.string() + "/";
    for (int n = 1; n <= archives; ++n) std::ofstream(velq::archiveName(f, "rot", n));
    ::sync();  // the archives' creation is setup: the first move must not wait for its journal commit
    const std::string path = velq::logFilePath(f, "rot");
    std::chrono::duration<double> listingTime {};
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path) << std::string(1000, 'r');
        const auto start = std::chrono::steady_clock::now();
        std::size_t names = 0;
        velq::platform::visitFolder(f, velq::platform::WriteAs::self(), [&](std::string_view) { ++names; });
        benchmark::DoNotOptimize(names);
        listingTime += std::chrono::steady_clock::now() - start;
        state.ResumeTiming();
        velq::archiveFullFile(f, "rot", path);
        state.PauseTiming();
        fs::remove(velq::archiveName(f, "rot", archives + 1));
        state.ResumeTiming();
    }
    state.counters["listing_ms"] = 1e3 * listingTime.count() / static_cast<double>(state.iterations());
    fs::remove_all(folder);
}

// What the drop notices add: a drop counted (its application's slot found by its name's hash, an
// atomic increment), the thread's application set and put back around a record, and the look an
// entry point takes first while counts wait for their minute (a clock read; with nothing counted,
// one load). Beside a bare relaxed increment, in batches taking turns.
void DropCounters(benchmark::State& state) {
    static std::atomic<uint64_t> bare{0};
    constexpr int kBatch = 200;
    std::chrono::duration<double> bareTime {}, countTime {}, scopeTime {}, checkTime {};
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) bare.fetch_add(1, std::memory_order_relaxed);
        const auto b = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) velq::countDrop(velq::DropCause::DiskFull, "BenchApp");
        const auto c = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const velq::DropScope scope("BenchApp");
            benchmark::DoNotOptimize(&scope);
        }
        const auto d = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) velq::sendDueDropNotices();
        const auto e = std::chrono::steady_clock::now();
        bareTime += b - a;
        countTime += c - b;
        scopeTime += d - c;
        checkTime += e - d;
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["bare_ns"] = 1e9 * bareTime.count() / n;
    state.counters["count_ns"] = 1e9 * countTime.count() / n;
    state.counters["scope_ns"] = 1e9 * scopeTime.count() / n;
    state.counters["check_ns"] = 1e9 * checkTime.count() / n;
}

// ---- The hand-off to the broker service ------------------------------------------------------

// A private bus like the system bus (its default policy, the shipped policy of the service) with
// the build's sandboxed service, started by activation with budgets far above what the run sends:
// the row measures the hand-off, not the service's limits. Gone with the object.
class HandOffBus {
public:
    bool start(const fs::path& folder, std::string& why) {
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        const fs::path service = bin / "velqlog-broker-sandbox";
        const fs::path policy = bin.parent_path() / "service" / "com.velq.LogBroker.conf";
        if (!fs::exists(service) || !fs::exists(policy)) {
            why = "needs the sandboxed broker service and its policy (build velqlog-broker-sandbox)";
            return false;
        }
        fs::create_directories(folder / "services");
        std::ofstream(folder / "services" / VELQ_BROKER_BUS ".service")
            << "[D-BUS Service]\nName=" VELQ_BROKER_BUS "\nExec=" << service.string() << " --log "
            << (folder / "service.log").string()
            << " --rate 10000000 --burst 10000000 --byte-rate 1000000000 --byte-burst 1000000000"
               " --busy-ms 1000 --busy-burst-ms 1000000\nUser=root\n";
        std::ofstream(folder / "bus.conf") << support::systemLikeBusConfig(folder, policy);
        if (!bus_.start(folder / "bus.conf")) return why = "the bus did not start", false;
        return true;
    }
    const std::string& address() const { return bus_.address(); }

private:
    support::PrivateBus bus_;  // the service leaves with it
};

// What one process measured: each record's time in its call, direct and handed off.
struct HandOffResults {
    double direct[6000], handed[6000];
    int directCount, handedCount;
    uint64_t kept, dropped, refused, resent, timedOut, slow;
    int ok;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// 3 x 2,000 logFmtEx records each way, taking turns: into a folder the process may write, and
// into one it may not, whose records go to the broker service. In a process of its own, as an
// account (nobody) that may not write the second folder; the library's hand-off made as tuning
// says (the steps the shipped one was chosen by).
void HandOff(benchmark::State& state, velq::BrokerTuning tuning) {
    configure();
    if (geteuid() != 0) return state.SkipWithError("needs root: the caller becomes another account");
    const fs::path folder = root() / "handoff";
    fs::remove_all(folder);
    fs::create_directories(folder / "direct");
    fs::create_directories(folder / "broker");  // root's, 0755: refused to nobody
    fs::permissions(folder / "direct", fs::perms::all);
    fs::permissions(folder, fs::perms(0755));
    // The sandboxed library of this program and the sandboxed service read this one.
    const fs::path ini = machineConfigFile();
    std::string text;
    if (ini == lib().configFile) {
        std::ifstream in(ini);
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        text = "[PublicConfig]\nLogPath=" + root().string() + "\nLogFileMaxSize=2147483647\n";
    }
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << text << "[BenchDirect]\nDirName=handoff/direct\nLogLevel=trace\n"
                       << "[BenchBroker]\nDirName=handoff/broker\nLogLevel=trace\n";
    fs::last_write_time(ini, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    HandOffBus bus;
    std::string why;
    if (!bus.start(folder / "bus", why)) return state.SkipWithError(why.c_str());
    fs::permissions(folder / "bus", fs::perms(0755));

    auto* results = static_cast<HandOffResults*>(
        mmap(nullptr, sizeof(HandOffResults), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const std::string& m = message(150);
    constexpr int kRounds = 3, kPerRound = 2000;
    for (auto _ : state) {
        std::memset(results, 0, sizeof *results);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            velq::tuneBrokerHandOffs(tuning);
            auto direct = [&] { ::logFmtEx("BenchDirect", "direct", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); };
            auto handed = [&] { ::logFmtEx("BenchBroker", "handed", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); };
            // Warm: the service started by activation and answering, both files present.
            for (int i = 0; i < 20; ++i) {
                direct();
                handed();
            }
            velq::finishBrokerHandOffs();
            velq::settleBrokerHandOffs();
            const velq::BrokerCounts before = velq::brokerCounts();
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kPerRound; ++i) {
                    const auto a = std::chrono::steady_clock::now();
                    direct();
                    results->direct[results->directCount++] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
                }
                for (int i = 0; i < kPerRound; ++i) {
                    const auto a = std::chrono::steady_clock::now();
                    handed();
                    results->handed[results->handedCount++] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
                }
            }
            for (int i = 0; i < 10 && velq::brokerCounts().kept > 0; ++i) velq::finishBrokerHandOffs();
            const velq::BrokerCounts after = velq::brokerCounts();
            results->kept = after.kept;
            results->dropped = after.dropped - before.dropped;
            results->refused = after.refused - before.refused;
            results->resent = after.resent - before.resent;
            results->timedOut = after.timedOut - before.timedOut;
            results->slow = after.slow - before.slow;
            results->ok = 1;
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!results->ok) {
            state.SkipWithError("the measuring process failed");
            break;
        }
    }
    if (results->ok) {
        const std::vector<double> d(results->direct, results->direct + results->directCount);
        const std::vector<double> h(results->handed, results->handed + results->handedCount);
        auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return v.empty() ? 0 : sum / static_cast<double>(v.size());
        };
        state.counters["direct_ns"] = mean(d);
        state.counters["handed_ns"] = mean(h);
        state.counters["ratio"] = mean(h) / mean(d);
        state.counters["direct_p99_ns"] = percentile(d, 0.99);
        state.counters["handed_p99_ns"] = percentile(h, 0.99);
        state.counters["direct_max_ns"] = percentile(d, 1.0);
        state.counters["handed_max_ns"] = percentile(h, 1.0);
        state.counters["kept"] = static_cast<double>(results->kept);
        state.counters["dropped"] = static_cast<double>(results->dropped);
        state.counters["refused"] = static_cast<double>(results->refused);
        state.counters["resent"] = static_cast<double>(results->resent);
        state.counters["stalls"] = static_cast<double>(results->timedOut);
        state.counters["slow"] = static_cast<double>(results->slow);
        // What reached the service's file: each handed-off record once, the warm-up's included.
        std::ifstream written(folder / "broker" / "handed.log");
        double lines = 0;
        for (std::string line; std::getline(written, line);) ++lines;
        state.counters["written"] = lines;
    }
    munmap(results, sizeof(HandOffResults));
    fs::remove_all(folder);
}

void registerHandOff() {
    struct Step {
        const char* name;
        velq::BrokerTuning tuning;
    };
    // Each step adds one thing to the one before; the last is what the library ships.
    const Step steps[] = {
        {"1_connection_per_line", {true, true, 1, false, 1}},
        {"2_kept_connection", {false, true, 1, false, 1}},
        {"3_pipelined", {false, false, 64, false, 1}},
        {"4_logInit_once", {false, false, 64, true, 1}},
        {"5_batched", {false, false, 64, true, 64}},
        {"6_window_16", {false, false, 16, true, 64}},
    };
    for (const Step& step : steps)
        benchmark::RegisterBenchmark((std::string("HandOff/") + step.name).c_str(),
                                     [tuning = step.tuning](benchmark::State& s) { HandOff(s, tuning); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

#define SIZES Arg(16)->Arg(150)->Arg(4096)->Arg(65536)
BENCHMARK(Floor)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogFmt)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogFmtEx)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogOneItem)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogTradeInfo)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Spdlog)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Log4cplus)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(Processes, floorWrite)->Name("FloorProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(Processes, lockModelWrite)->Name("LockModelProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(Processes, logFmtWrite)->Name("LogFmtProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(Processes, log4cplusWrite)->Name("Log4cplusProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(LockUncontended, OldLockKind)->Name("LockUncontended/old");
BENCHMARK_TEMPLATE(LockUncontended, NewLockKind)->Name("LockUncontended/new");
BENCHMARK(LockUncontendedPaired);
BENCHMARK_TEMPLATE(LockProcesses, OldLockKind)->Name("LockProcesses/old")->Arg(8)->UseManualTime()->Iterations(5);
BENCHMARK_TEMPLATE(LockProcesses, NewLockKind)->Name("LockProcesses/new")->Arg(8)->UseManualTime()->Iterations(5);
BENCHMARK(LockProcessesPaired)->Arg(8)->UseManualTime()->Iterations(10);
BENCHMARK(DropCounters);
// Each of these makes its folder of archives first: one repetition is enough.
BENCHMARK(Rotation)->Arg(0)->Arg(1000)->Arg(10000)->Arg(65533)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);

int main(int argc, char** argv) {
    useDeployedLibrary();
    registerPaired();
    registerHandOff();
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("velqlog_library", lib().build);
    benchmark::AddCustomContext("velqlog_config", lib().configFile.string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root(), ec);
    return 0;
}
