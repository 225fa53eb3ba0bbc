#include "test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <algorithm>

#include "broker/broker_client.h"
#include "perapp/log_fmt_ex.h"
#include "record/record_line.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace support {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("velqlog-test-" + std::to_string(velq::platform::processId()) + "-" + std::to_string(rd()) + "-" +
             std::to_string(counter++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> readLines(const fs::path& file) {
    std::string text = readFile(file);
    std::vector<std::string> lines;
    const std::string end = kLineEnd;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find(end, pos);
        if (next == std::string::npos) {
            ADD_FAILURE() << "last line of " << file.string() << " has no line end";
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, next - pos));
        pos = next + end.size();
    }
    return lines;
}

std::vector<std::string> readWrittenLines(const fs::path& file) {
    const std::string text = readFile(file);
    std::vector<std::string> lines;
    for (std::size_t pos = 0, next; (next = text.find('\n', pos)) != std::string::npos; pos = next + 1)
        lines.push_back(text.substr(pos, next - pos));
    return lines;
}

std::vector<std::string> listFolder(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> messages(const fs::path& file) {
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    const std::string marker = "] [Fn] [";
    for (const auto& line : readLines(file)) {
        const std::size_t at = line.find(marker);
        out.push_back(at == std::string::npos ? "<not a record: " + line + ">" : line.substr(at + marker.size()));
    }
    return out;
}

void logFmtEx(velq::LoggerState& state, const char* app, const velq::CallSite& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    velq::logFmtExV(state, app, site, format, args);
    va_end(args);
}

std::optional<std::string> formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char first[256];
    const int n = velq::platform::formatInto(first, sizeof first, format, args);
    std::optional<std::string> text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof first) {
        text = std::string(first, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::string whole(static_cast<std::size_t>(n), '\0');
        if (velq::platform::formatInto(&whole[0], whole.size() + 1, format, args) == n) text = std::move(whole);
    }
    va_end(args);
    return text;
}

std::string recordLine(const velq::RecordFields& fields, std::string_view message, bool withLineFeed) {
    velq::LineBuffer line;
    velq::appendRecordHead(line, fields);
    line.append(message);
    velq::appendRecordTail(line, withLineFeed);
    return std::string(line.view());
}

std::string pinnedLine(const std::string& level, uint32_t status, const std::string& source, int line,
                       const std::string& function, const std::string& message) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", status);
    return "[2024-03-05 14:07:09.042] [loglevel=" + level + "] [status=0x" + hex + "] <<===>> [pid(velqlog_tests" +
           kExeSuffix + ":" + std::to_string(velq::platform::processId()) + ") tid(" +
           std::to_string(velq::platform::threadId()) + ")] [" + source + "(" + std::to_string(line) + ")] [" + function +
           "] [" + message + "]";
}

std::optional<std::string> messageOf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    velq::LineBuffer message;
    std::optional<std::string> text;
    if (velq::appendMessage(message, format, args)) text = std::string(message.view());
    va_end(args);
    return text;
}

bool lockIsFree(velq::platform::NamedLock& lock) {
    bool free = false;
    std::thread([&] {
        const velq::platform::WaitResult result = velq::platform::waitFor(lock, 0);
        free = result == velq::platform::WaitResult::Acquired || result == velq::platform::WaitResult::Abandoned;
        if (free) velq::platform::release(lock);
    }).join();
    return free;
}

#ifndef _WIN32
void becomeUnprivileged(unsigned id) {
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(3);
}

int runUnprivileged(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0) becomeUnprivileged();
        body();
        velq::finishBrokerHandOffs();  // the hand-off is the library's worker's: _exit runs no exit handler
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
#endif

bool waitForFile(const fs::path& file, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fs::exists(file);
}

LoggerFixture::LoggerFixture() {
    testhost::setTick(100000);
    testhost::setTime({2024, 3, 5, 14, 7, 9, 42});
    testhost::setProgramFiles(tmp.folder() + "pf");
    testhost::setSystemRoot(tmp.folder() + "sys" + kSep);
    testhost::runWallClockAsIs();
}

fs::path LoggerFixture::configFile() const {
    return tmp.path() / "pf" / "VELQClient" / "Common" / "VELQClientLog.ini";
}

void LoggerFixture::writeConfig(const std::string& ini) {
    writeFile(configFile(), ini);
    // Written whole: as if left alone since, so that the next refresh takes it.
    testhost::letWallClockPass(velq::platform::kIniSettleNs);
}

}  // namespace support
