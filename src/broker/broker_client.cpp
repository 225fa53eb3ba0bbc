#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "broker/broker_address.h"
#include "core/drop_notices.h"
#include "platform/platform.h"

namespace velq {
namespace {

constexpr platform::BrokerAddress kBroker = {VELQ_BROKER_CLSID, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE};

struct Line {
    bool trade = false;
    std::string appName, logName, text;
    std::size_t size() const { return appName.size() + logName.size() + text.size(); }
};

// One hand-off of a line; the caller and, when the caller stops waiting, the late notice share
// it until both are done with it.
struct Flight {
    Line line;
    bool callerDone = false;
    bool finished = false;
    bool delivered = false;
};

// The circuit breaker and the lines it keeps. Never destroyed: the exit handler and workers
// left running may reach it after static destruction has begun.
struct Breaker {
    std::mutex guard;
    std::condition_variable settled;
    std::deque<Line> kept;
    std::size_t keptBytes = 0;
    bool draining = false;  // one thread at a time hands kept lines over, in order
    int leftRunning = 0;    // hand-offs whose callers stopped waiting and that have not ended
    bool paused = false;
    uint32_t pausedAt = 0;
    uint32_t owner = 0;  // the process the kept lines are of (a fork child has its own)
    bool exitHandler = false;
    uint64_t timedOut = 0, skipped = 0, slow = 0, dropped = 0;
    platform::HandOffResult lastResult = platform::HandOffResult::Answered;  // why lines wait, for the drop notices
};

Breaker& breaker() { return platform::processWide<Breaker>(); }

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_anyKept{false};

using Lock = std::unique_lock<std::mutex>;

uint64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}


// A child of fork inherits the parent's kept lines, which are the parent's to deliver.
void adopt(Breaker& b) {
    const uint32_t self = platform::processId();
    if (b.owner == self) return;
    b.owner = self;
    b.kept.clear();
    b.keptBytes = 0;
    b.draining = false;
    b.leftRunning = 0;
}

void trim(Breaker& b) {
    while (!b.kept.empty() && (b.kept.size() > kBrokerKeptLines || b.keptBytes > kBrokerKeptBytes)) {
        b.keptBytes -= b.kept.front().size();
        countDrop(b.lastResult == platform::HandOffResult::Unreachable ? DropCause::FolderRefusedNoBroker
                  : b.lastResult == platform::HandOffResult::Answered  ? DropCause::KeptLinesDropped
                                                                       : DropCause::BrokerNotAnswering,
                  b.kept.front().trade ? "(trade log)" : b.kept.front().appName.c_str());
        b.kept.pop_front();
        ++b.dropped;
    }
}

void keepLast(Breaker& b, Line&& line) {
    b.keptBytes += line.size();
    b.kept.push_back(std::move(line));
    trim(b);
    g_anyKept.store(true, std::memory_order_relaxed);
#if !defined(_WIN32)
    // Kept lines get a last chance at exit (and at unload of the library). On Windows an exit
    // handler of the library runs inside its unload notification, where it may neither wait for
    // a thread nor call out through COM: there logTermainal gives that chance.
    if (!b.exitHandler) {
        b.exitHandler = true;
        std::atexit([] { finishBrokerHandOffs(); });
    }
#endif
}

void keepFirst(Breaker& b, Line&& line) {
    b.keptBytes += line.size();
    b.kept.push_front(std::move(line));
    trim(b);
}

void pause(Breaker& b) {
    b.paused = true;
    b.pausedAt = platform::tickCount();
}

void onLate(void* context, bool delivered);

platform::HandOffResult handOver(Flight* flight, uint32_t timeoutMs) {
    const Line& l = flight->line;
    const platform::BrokerCall init{kBrokerInit.name, {l.logName.c_str()}};
    if (l.trade)
        return platform::handOffToBroker(kBroker, {init, {kBrokerTrade.name, {l.text.c_str()}, kBrokerTrade.lineAsBytes}},
                                         timeoutMs, onLate, flight);
    return platform::handOffToBroker(
        kBroker,
        {init, {kBrokerMessage.name, {l.appName.c_str(), l.logName.c_str(), l.text.c_str()}, kBrokerMessage.lineAsBytes}},
        timeoutMs, onLate, flight);
}

// Who hands kept lines over: a caller, who stops at the first line that does not get through
// promptly; a probe, off any caller's path, which runs while paused and ends the pause once one
// gets through promptly; the last chance at the end, which goes on past slow answers.
enum class Drain { Caller, Probe, LastChance };

// Hands kept lines over in order, oldest first, with hold locked and draining set by the
// caller; stops at the first that is not taken, or when less than a slow hand-off's time is
// left of budgetMs.
void drain(Breaker& b, Lock& hold, uint64_t budgetMs, Drain mode) {
    const auto start = std::chrono::steady_clock::now();
    while (!b.kept.empty() && (mode != Drain::Caller || !b.paused)) {
        const uint64_t spent = elapsedMs(start);
        if (spent + kBrokerSlowMs > budgetMs) break;
        const auto timeout = static_cast<uint32_t>(std::min<uint64_t>(budgetMs - spent, kBrokerTimeoutMs));
        auto* flight = new Flight{std::move(b.kept.front())};
        b.keptBytes -= flight->line.size();
        b.kept.pop_front();

        hold.unlock();
        const auto began = std::chrono::steady_clock::now();
        const platform::HandOffResult result = handOver(flight, timeout);
        const uint64_t took = elapsedMs(began);
        hold.lock();
        b.lastResult = result;

        if (result == platform::HandOffResult::StillRunning) {
            ++b.timedOut;
            pause(b);
            flight->callerDone = true;
            if (!flight->finished) {
                ++b.leftRunning;  // the late notice settles it
                break;
            }
            // It ended just as this thread stopped waiting: slow, but not lost.
            if (!flight->delivered) keepFirst(b, std::move(flight->line));
            delete flight;
            break;
        }
        if (result == platform::HandOffResult::Answered) {
            delete flight;
            if (took > kBrokerSlowMs) {
                ++b.slow;
                pause(b);
                if (mode != Drain::LastChance) break;
                continue;
            }
            b.paused = false;
            continue;
        }
        // Not taken: kept for the next try. A time-out pauses; a service that is not there
        // costs nothing to ask again.
        if (result == platform::HandOffResult::TimedOut) {
            ++b.timedOut;
            pause(b);
        }
        keepFirst(b, std::move(flight->line));
        delete flight;
        break;
    }
    b.draining = false;
    b.settled.notify_all();
}

// On the worker of a hand-off its caller stopped waiting for.
void onLate(void* context, bool delivered) {
    auto* flight = static_cast<Flight*>(context);
    Breaker& b = breaker();
    Lock hold(b.guard);
    flight->finished = true;
    flight->delivered = delivered;
    if (!flight->callerDone) return;  // its caller is about to see it finished
    --b.leftRunning;
    if (!delivered) keepFirst(b, std::move(flight->line));
    delete flight;
    if (delivered) {
        // The service is there after all. Lines kept meanwhile go now, from this thread, which
        // no caller waits for; they end the pause only if they get through promptly.
        if (b.kept.empty() || b.draining) {
            b.paused = false;
        } else {
            b.draining = true;
            drain(b, hold, UINT64_MAX, Drain::Probe);
            return;
        }
    }
    b.settled.notify_all();
}

void forward(Line&& line) {
    if (g_disabled.load(std::memory_order_relaxed)) return;
    Breaker& b = breaker();
    Lock hold(b.guard);
    adopt(b);
    keepLast(b, std::move(line));
    if (b.draining) return;  // the thread handing lines over takes this one too
    if (b.paused) {
        if (platform::tickCount() - b.pausedAt < kBrokerPauseMs) {
            ++b.skipped;
            return;
        }
        b.paused = false;
    }
    b.draining = true;
    drain(b, hold, kBrokerTimeoutMs, Drain::Caller);
}

}  // namespace

void forwardRecord(const char* appName, const char* logName, const char* line) {
    if (!line) return;
    forward({false, appName ? appName : "", logName ? logName : "", line});
}

void forwardTrade(const char* logName, const char* line) {
    if (!line) return;
    forward({true, "", logName ? logName : "", line});
}

void finishBrokerHandOffs() {
    if (!g_anyKept.load(std::memory_order_relaxed) || g_disabled.load(std::memory_order_relaxed)) return;
    Breaker& b = breaker();
    Lock hold(b.guard);
    adopt(b);
    b.settled.wait_for(hold, std::chrono::milliseconds(kBrokerTimeoutMs),
                       [&] { return !b.draining && b.leftRunning <= 0; });
    if (b.kept.empty() || b.draining) return;
    b.draining = true;
    drain(b, hold, kBrokerTimeoutMs, Drain::LastChance);
}

BrokerCounts brokerCounts() {
    Breaker& b = breaker();
    std::lock_guard<std::mutex> hold(b.guard);
    return {b.timedOut, b.skipped, b.slow, b.dropped, b.kept.size()};
}

void resumeBrokerHandOffs() {
    Breaker& b = breaker();
    std::lock_guard<std::mutex> hold(b.guard);
    b.paused = false;
}

void discardKeptBrokerLines() {
    Breaker& b = breaker();
    std::lock_guard<std::mutex> hold(b.guard);
    b.kept.clear();
    b.keptBytes = 0;
}

void disableBrokerForwarding() { g_disabled.store(true, std::memory_order_relaxed); }

}  // namespace velq
