#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace support {

std::vector<SharedSegment> segmentsMadeBy(long long pid) {
    std::vector<SharedSegment> out;
    std::ifstream segments("/proc/sysvipc/shm");
    std::string line;
    std::getline(segments, line);  // the header
    while (std::getline(segments, line)) {
        std::istringstream fields(line);
        long long key, id, size, creator;
        std::string perms;
        if (fields >> key >> id >> perms >> size >> creator && creator == pid) out.push_back({key, id, size});
    }
    return out;
}

namespace {
// Lock segments outlive their processes and the system allows only a few thousand: the ones a
// test process or its helpers made go when they end (a process still attached keeps its own
// until it detaches).
void removeLockSegmentsMadeBy(pid_t pid) {
    for (const SharedSegment& segment : segmentsMadeBy(pid)) shmctl(static_cast<int>(segment.id), IPC_RMID, nullptr);
}

struct RemoveOwnLockSegments {
    ~RemoveOwnLockSegments() { removeLockSegmentsMadeBy(getpid()); }
} removeOwnLockSegments;
}  // namespace

Child::Child(const std::string& helper, const std::vector<std::string>& args) {
    std::string program = (fs::path(velq::platform::executablePath()).parent_path() / helper).string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(program.c_str(), raw.data());
        _exit(127);
    }
    handle_ = pid;
}

Child::~Child() {
    if (handle_ > 0) {
        kill();
        wait();
    }
}

int Child::wait() {
    if (handle_ <= 0) return -1;
    int status = 0;
    waitpid(static_cast<pid_t>(handle_), &status, 0);
    removeLockSegmentsMadeBy(static_cast<pid_t>(handle_));
    handle_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill() {
    if (handle_ > 0) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

}  // namespace support
