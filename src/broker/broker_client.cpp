#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_address.h"
#include "core/drop_notices.h"
#include "platform/platform.h"

namespace velq {
namespace {

constexpr platform::BrokerAddress kBroker = {VELQ_BROKER_CLSID, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE};

enum class Kind { Fmt, Ex, Trade };

struct Line {
    uint64_t seq = 0;
    Kind kind = Kind::Ex;
    std::string appName, logName, text;
    std::size_t size() const { return appName.size() + logName.size() + text.size(); }
};

using Clock = std::chrono::steady_clock;

// Room a caller who met a full store waits for.
constexpr std::size_t kRoomBatch = 64;
constexpr std::size_t kRoomBatchBytes = kBrokerKeptBytes / 8;
using Lock = std::unique_lock<std::mutex>;

// The lines not yet answered, the worker that hands them over on the one kept connection, and
// what it has met. Never destroyed: the exit handler and the worker may reach it after static
// destruction has begun.
struct HandOffs {
    std::mutex guard;
    std::condition_variable changed;  // room made, a line settled, the worker idle
    std::deque<Line> kept;            // oldest first; the first `sent` of them are under way
    std::size_t sent = 0;
    std::size_t keptBytes = 0;
    uint64_t nextSeq = 1;
    BrokerTuning tuning;

    // The worker and its connection.
    std::thread* worker = nullptr;
    uint64_t generation = 0;               // a worker left behind is of an older one
    bool workerDone = false;               // the current worker has left its loop
    platform::BrokerLink* link = nullptr;  // the worker's, while it runs
    bool asleep = false;
    bool stopping = false;
    bool ended = false;  // after the exit handler: no new worker
    uint64_t connection = 0;      // the connection the calls under way went on
    std::size_t outstanding = 0;  // calls under way on it
    std::set<std::string> introduced;  // log names given logInit on it
    bool fmtUnknown = false;           // its service knows no LogFmtMessage
    bool batchUnknown = false;         // its service knows no LogMessages: a call per line
    std::map<uint64_t, std::vector<uint64_t>> batches;  // the lines of each batch under way, by its token
    // The lines the next batch may hold: from one, doubled after each full batch answered
    // promptly, halved after one that took long, so that a service slow over each line is never
    // given more than it answers well within the slow bound.
    std::size_t batchLines = 1;
    Clock::time_point progress;        // the last answer, or the first call after none was under way

    // Reasons to wait.
    bool paused = false;
    uint32_t pausedAt = 0;
    bool probing = false;  // after a pause: one line, until it is answered promptly
    bool unreachable = false;
    Clock::time_point retryAt;
    Clock::duration backoff{};
    bool finishing = false;  // the last chance: no pause, slow answers taken
    uint64_t failedAttempts = 0, attempts = 0;

    bool exitHandler = false;
    uint64_t timedOut = 0, skipped = 0, slow = 0, dropped = 0, refused = 0, resent = 0, connections = 0;
};

void resetInChild();

HandOffs& handOffs() {
    static HandOffs* const object = [] {
        auto* made = &platform::processWide<HandOffs>();
        // A fork child has only the forking thread: the guard is taken across the fork so that
        // its state is whole, and the child starts again without the parent's worker and lines.
        platform::onFork([] { platform::processWide<HandOffs>().guard.lock(); },
                         [] { platform::processWide<HandOffs>().guard.unlock(); }, resetInChild);
        return made;
    }();
    return *object;
}

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_anyKept{false};

void resetInChild() {
    HandOffs& h = platform::processWide<HandOffs>();
    // The guard and the condition may carry the parent's waiters: made anew rather than used.
    new (&h.guard) std::mutex;
    new (&h.changed) std::condition_variable;
    if (h.link) h.link->letGoInForkChild();  // the parent's worker owns the object: left behind
    h.link = nullptr;
    h.worker = nullptr;  // no such thread here; its object is left behind
    h.kept.clear();
    h.sent = 0;
    h.keptBytes = 0;
    h.asleep = h.stopping = false;
    h.connection = 0;
    h.outstanding = 0;
    h.introduced.clear();
    h.fmtUnknown = false;
    h.batchUnknown = false;
    h.batches.clear();
    h.batchLines = 1;
    h.paused = h.probing = h.unreachable = h.finishing = false;
}

uint64_t msSince(Clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void pause(HandOffs& h) {
    if (h.finishing) return;
    h.paused = true;
    h.pausedAt = platform::tickCount();
    h.probing = false;
    h.batchLines = 1;
}

// Every kept line is to be sent again, from the oldest.
void requeue(HandOffs& h) {
    h.resent += std::min(h.sent, h.kept.size());
    h.sent = 0;
    h.outstanding = 0;
    h.batches.clear();
}

// The same, on a new connection: the one they went on is let go.
void restart(HandOffs& h) {
    requeue(h);
    h.connection = 0;
    if (h.link) h.link->close();
}

// The service could not be had (no bus, no service, no answer): asked again after a wait that
// grows to the bound while nothing gets through, or at once for the last chance.
void backOff(HandOffs& h) {
    h.unreachable = true;
    h.backoff = std::min<Clock::duration>(std::max<Clock::duration>(h.backoff * 2, std::chrono::milliseconds(10)),
                                          std::chrono::milliseconds(kBrokerTimeoutMs));
    h.retryAt = Clock::now() + h.backoff;
}

// Removes the kept line with this number, if it is still kept.
bool settle(HandOffs& h, uint64_t seq) {
    for (std::size_t i = 0; i < h.kept.size() && i < h.sent; ++i) {
        if (h.kept[i].seq != seq) continue;
        h.keptBytes -= h.kept[i].size();
        h.kept.erase(h.kept.begin() + static_cast<std::ptrdiff_t>(i));
        --h.sent;
        return true;
    }
    return false;
}

// The name a dropped line is counted under in the drop notices.
const char* dropName(const Line& line) { return line.kind == Kind::Trade ? "(trade log)" : line.appName.c_str(); }

void trim(HandOffs& h) {
    while (!h.kept.empty() && (h.kept.size() > kBrokerKeptLines || h.keptBytes > kBrokerKeptBytes)) {
        h.keptBytes -= h.kept.front().size();
        countDrop(h.unreachable ? DropCause::FolderRefusedNoBroker
                  : h.paused    ? DropCause::BrokerNotAnswering
                                : DropCause::KeptLinesDropped,
                  dropName(h.kept.front()));
        h.kept.pop_front();
        if (h.sent > 0) --h.sent;  // its answer, when it comes, finds nothing to settle
        ++h.dropped;
    }
}

// A line the service refused: settled, and counted for the drop notices.
void countRefusal(HandOffs& h, uint64_t seq) {
    for (std::size_t i = 0; i < h.kept.size() && i < h.sent; ++i)
        if (h.kept[i].seq == seq) countDrop(DropCause::BrokerNotAnswering, dropName(h.kept[i]));
    if (settle(h, seq)) ++h.refused;
}

// What one answer does: calls are tokens of a line's number, twice, plus one for its logInit; a
// batch has the token of its first line.
struct Answer {
    uint64_t token;
    platform::BrokerAnswer answer;
    std::vector<std::string> words;
};

// The service answered a call (of lines, or a logInit): a slow answer pauses, a prompt answer
// to lines ends the probing after a pause.
void answered(HandOffs& h, bool ofLines, bool wasSlow) {
    h.backoff = {};
    if (wasSlow && !h.paused && !h.finishing) {
        ++h.slow;  // once for a pause, however many answers under way are slow too
        pause(h);
    } else if (ofLines && h.probing) {
        h.probing = false;
    }
}

void apply(HandOffs& h, const std::vector<Answer>& answers, uint64_t connection) {
    for (const Answer& a : answers) {
        if (connection != h.connection) return;  // of a connection given up meanwhile
        if (h.outstanding > 0) --h.outstanding;
        const auto now = Clock::now();
        const auto took = now - h.progress;
        const bool wasSlow = took > std::chrono::milliseconds(kBrokerSlowMs);
        h.progress = now;
        const bool introduction = a.token & 1;
        const uint64_t seq = a.token >> 1;
        if (auto batch = h.batches.find(a.token); batch != h.batches.end()) {
            const std::vector<uint64_t> seqs = std::move(batch->second);
            h.batches.erase(batch);
            if (a.answer == platform::BrokerAnswer::Taken && a.words.size() == seqs.size()) {
                // Each line by its own verdict: written, or refused and never sent again.
                for (std::size_t i = 0; i < seqs.size(); ++i) {
                    if (a.words[i] == kBrokerWritten) settle(h, seqs[i]);
                    else countRefusal(h, seqs[i]);
                }
                if (took > std::chrono::milliseconds(kBrokerSlowMs / 4))
                    h.batchLines = std::max<std::size_t>(1, h.batchLines / 2);
                else if (took < std::chrono::milliseconds(kBrokerSlowMs / 16) && seqs.size() >= h.batchLines)
                    h.batchLines = std::min<std::size_t>(kBrokerBatchLines, h.batchLines * 2);
                answered(h, true, wasSlow);
                continue;
            }
            if (a.answer == platform::BrokerAnswer::Refused) {
                for (uint64_t line : seqs) countRefusal(h, line);
                continue;
            }
            if (a.answer == platform::BrokerAnswer::Unknown) {
                // An older service (or bus policy) without LogMessages: from now on a call per
                // line, these lines first, and those sent after them again.
                h.batchUnknown = true;
                restart(h);
                return;
            }
            // No answer of the service's, or one that does not speak of each line: not taken.
            restart(h);
            backOff(h);
            ++h.failedAttempts;
            return;
        }
        switch (a.answer) {
            case platform::BrokerAnswer::Taken:
                if (!introduction) settle(h, seq);
                answered(h, !introduction, wasSlow);
                break;
            case platform::BrokerAnswer::Refused:
                // The service's verdict: the line is done with, and never sent again.
                if (!introduction) countRefusal(h, seq);
                break;
            case platform::BrokerAnswer::Unknown: {
                // An older service (or bus policy) without LogFmtMessage: from now on such lines go
                // as LogOneMessage, this one first, and those sent after it again.
                const bool fmt = !introduction && std::any_of(h.kept.begin(), h.kept.end(), [&](const Line& l) {
                    return l.seq == seq && l.kind == Kind::Fmt;
                });
                if (fmt && !h.fmtUnknown) {
                    h.fmtUnknown = true;
                    restart(h);
                    return;
                }
                if (!introduction) countRefusal(h, seq);
                break;
            }
            case platform::BrokerAnswer::NotTaken:
                // No answer of the service's: whether it wrote the line is not known, so it goes
                // again (a line written twice is better than a line lost), in order, with every
                // line after it.
                restart(h);
                backOff(h);
                ++h.failedAttempts;
                return;
        }
    }
}

// Calls that may be under way at once: after a pause, and with a connection per line, one line
// (and its logInit) and nothing else.
std::size_t windowOf(const HandOffs& h) {
    if (h.probing || h.tuning.connectionPerLine) return 2;
    return std::max(2u, h.tuning.window);
}

// Sends what may go now; hold is locked on entry and on return.
void sendSome(HandOffs& h, Lock& hold, platform::BrokerLink& link, uint64_t generation) {
    if (h.paused && !h.finishing) {
        if (platform::tickCount() - h.pausedAt < kBrokerPauseMs) return;
        h.paused = false;
        h.probing = true;
    }
    if (h.sent >= h.kept.size()) return;
    if (h.unreachable && Clock::now() < h.retryAt && !h.finishing) return;
    const std::size_t window = windowOf(h);
    if (h.outstanding >= window || ((h.probing || h.tuning.connectionPerLine) && h.outstanding > 0)) return;

    hold.unlock();
    const uint64_t connection = link.ready();
    hold.lock();
    if (generation != h.generation) return;
    ++h.attempts;
    if (connection == 0) {
        ++h.failedAttempts;
        backOff(h);
        h.changed.notify_all();
        return;
    }
    h.unreachable = false;
    if (connection != h.connection) {
        // A new connection: what was under way on the old one is sent again.
        requeue(h);
        h.connection = connection;
        h.introduced.clear();
        ++h.connections;
    }

    struct Outgoing {
        uint64_t token;
        const BrokerMethod* method;
        std::string a, b, c;
        std::vector<std::string> lines;  // a batch's
    };
    std::vector<Outgoing> batch;
    std::size_t calls = h.outstanding;
    // Records of one log and entry point that follow each other go in one call, as many as a
    // batch holds (one after a pause).
    const std::size_t perCall = link.batches() && !h.batchUnknown && !h.tuning.connectionPerLine && h.tuning.batch > 1
                                    ? std::min<std::size_t>(std::min(h.tuning.batch, kBrokerBatchLines), h.batchLines)
                                    : 0;
    for (std::size_t i = h.sent; i < h.kept.size();) {
        const Line& l = h.kept[i];
        const bool introduce = !h.tuning.introduceOnce || !h.introduced.count(l.logName);
        if (calls + (introduce ? 2 : 1) > window) break;
        if (introduce) {
            h.introduced.insert(l.logName);
            batch.push_back({l.seq << 1 | 1, &kBrokerInit, l.logName, {}, {}, {}});
            ++calls;
        }
        const BrokerMethod* m = l.kind == Kind::Trade                   ? &kBrokerTrade
                                : l.kind == Kind::Fmt && !h.fmtUnknown ? &kBrokerFmtMessage
                                                                        : &kBrokerMessage;
        if (l.kind == Kind::Trade) {
            batch.push_back({l.seq << 1, m, l.text, {}, {}, {}});
            ++i;
            ++h.sent;
        } else if (perCall > 0) {
            Outgoing out{l.seq << 1, &kBrokerBatch, l.appName, l.logName, m->name, {}};
            std::vector<uint64_t> seqs;
            std::size_t bytes = 0;
            for (; i < h.kept.size() && seqs.size() < perCall; ++i, ++h.sent) {
                const Line& next = h.kept[i];
                if (next.kind != l.kind || next.logName != l.logName || next.appName != l.appName) break;
                if (!seqs.empty() && (bytes + next.text.size() > kBrokerBatchBytes || h.probing)) break;
                out.lines.push_back(next.text);
                seqs.push_back(next.seq);
                bytes += next.text.size();
            }
            h.batches[out.token] = std::move(seqs);
            batch.push_back(std::move(out));
        } else {
            batch.push_back({l.seq << 1, m, l.appName, l.logName, l.text, {}});
            ++i;
            ++h.sent;
        }
        ++calls;
        if (h.probing || h.tuning.connectionPerLine) break;
    }
    if (batch.empty()) return;
    if (h.outstanding == 0) h.progress = Clock::now();
    h.outstanding = calls;

    hold.unlock();
    bool all = true;
    for (const Outgoing& o : batch) {
        bool ok;
        if (o.method == &kBrokerInit) {
            ok = link.send({o.method->name, {o.a.c_str()}}, o.token);
        } else if (o.method == &kBrokerBatch) {
            ok = link.send({o.method->name, {o.a.c_str(), o.b.c_str(), o.c.c_str()}, false, &o.lines}, o.token);
        } else if (o.method == &kBrokerTrade) {
            ok = link.send({o.method->name, {o.a.c_str()}, o.method->lineAsBytes}, o.token);
        } else {
            ok = link.send({o.method->name, {o.a.c_str(), o.b.c_str(), o.c.c_str()}, o.method->lineAsBytes}, o.token);
        }
        if (!ok) {
            all = false;
            break;
        }
    }
    hold.lock();
    if (generation != h.generation) return;
    // A call that could not be built or queued: nothing of this connection counts as taken.
    if (!all && h.connection == connection) restart(h);
}

// How long the worker may sleep before it has something to look at.
uint32_t sleepFor(const HandOffs& h) {
    uint64_t ms = UINT32_MAX;
    if (h.outstanding > 0 && !h.finishing) {
        const uint64_t since = msSince(h.progress);
        ms = since >= kBrokerTimeoutMs ? 0 : kBrokerTimeoutMs - since;
    }
    if (h.sent < h.kept.size()) {
        if (h.paused && !h.finishing) {
            const uint32_t in = platform::tickCount() - h.pausedAt;
            ms = std::min<uint64_t>(ms, in >= kBrokerPauseMs ? 1 : kBrokerPauseMs - in);
        } else if (h.unreachable && !h.finishing) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.retryAt - Clock::now()).count();
            ms = std::min<uint64_t>(ms, left > 0 ? static_cast<uint64_t>(left) : 0);
        } else if (h.outstanding == 0) {
            ms = 0;
        }
    }
    if (h.finishing) ms = std::min<uint64_t>(ms, 100);
    // Never asleep for good: a host that closed the wake-up's descriptor could not wake it.
    ms = std::min<uint64_t>(ms, kBrokerTimeoutMs);

    return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

void collect(void* context, uint64_t token, platform::BrokerAnswer answer, std::vector<std::string>&& words) {
    static_cast<std::vector<Answer>*>(context)->push_back({token, answer, std::move(words)});
}

void work() {
    platform::becomeLibraryThread();
    std::unique_ptr<platform::BrokerLink> link = platform::newBrokerLink(kBroker);
    HandOffs& h = handOffs();
    Lock hold(h.guard);
    const uint64_t generation = h.generation;
    h.link = link.get();
    std::vector<Answer> answers;
    while (link && !h.stopping && generation == h.generation) {
        sendSome(h, hold, *link, generation);
        if (generation != h.generation) break;
        const uint32_t ms = sleepFor(h);
        const uint64_t connection = h.connection;
        h.asleep = true;
        h.changed.notify_all();
        hold.unlock();
        answers.clear();
        link->wait(ms, collect, &answers);
        hold.lock();
        if (generation != h.generation) break;  // left behind: what it met is no one's now
        h.asleep = false;
        apply(h, answers, connection);
        if (h.outstanding > 0 && msSince(h.progress) >= kBrokerTimeoutMs && !h.finishing) {
            // Calls under way and no answer for the whole bound: the service is stalled. The
            // connection goes; the lines wait out the pause.
            ++h.timedOut;
            restart(h);
            pause(h);
        }
        if (h.tuning.connectionPerLine && h.outstanding == 0 && h.connection != 0) {
            h.connection = 0;
            link->close();
        }
#if defined(_WIN32)
        // A COM server stays while any object of it is held, even by a client that died holding
        // one (until COM notices, minutes later; under Wine never): the object is kept for as long
        // as lines come, and let go as soon as none is left, as a process may end at any moment.
        if (h.connection != 0 && h.kept.empty() && h.outstanding == 0) {
            h.connection = 0;
            link->close();
        }
#endif
        h.changed.notify_all();
    }
    if (generation == h.generation) {
        h.link = nullptr;
        h.workerDone = true;
        h.changed.notify_all();
    }
    hold.unlock();
    link.reset();
}

// With hold locked: the worker is there to take the lines.
void startWorker(HandOffs& h) {
    if (h.worker || h.ended) return;
    h.stopping = false;
    h.workerDone = false;
    h.worker = new std::thread(work);
}

// A worker asleep for answers while its window is full has nothing to do with a new line.
void wakeWorker(HandOffs& h) {
    if (h.asleep && h.link && (h.outstanding < windowOf(h) || h.connection == 0)) h.link->wake();
}

// Whether the worker is moving lines now, so that a caller may wait for room.
bool moving(const HandOffs& h) {
    return h.worker && !h.paused && !h.unreachable && h.connection != 0 &&
           (h.outstanding == 0 || msSince(h.progress) < kBrokerTimeoutMs);
}

// Ends the worker, waiting at most the bound for it: one stuck in a call to a stalled service is
// left to end on its own, and a later worker is a new generation.
void stopWorker(HandOffs& h, Lock& hold) {
    std::thread* worker = h.worker;
    if (!worker) return;
    h.stopping = true;
    if (h.link) h.link->wake();
    const bool done = h.changed.wait_for(hold, std::chrono::milliseconds(kBrokerTimeoutMs), [&] { return h.workerDone; });
    ++h.generation;
    h.worker = nullptr;
    h.link = nullptr;
    h.asleep = false;
    h.connection = 0;
    requeue(h);
    hold.unlock();
    if (done) {
        worker->join();
        delete worker;
    } else {
        worker->detach();
        delete worker;
    }
    hold.lock();
}

// A worker held in a call that has not come back for the bound (COM calls are synchronous) is
// stalled as surely as one that waits for an answer: the lines are kept, hand-offs pause, and the
// worker is left to end on its own once its call does; the next line starts a new one.
void noticeStall(HandOffs& h) {
    if (!h.worker || h.asleep || h.finishing || h.outstanding == 0 || msSince(h.progress) < kBrokerTimeoutMs) return;
    ++h.timedOut;
    pause(h);
    ++h.generation;
    h.worker->detach();
    delete h.worker;
    h.worker = nullptr;
    h.link = nullptr;
    h.connection = 0;
    requeue(h);
    h.changed.notify_all();
}

bool pausedNow(const HandOffs& h) { return h.paused && platform::tickCount() - h.pausedAt < kBrokerPauseMs; }

#if !defined(_WIN32)
void exitHandler() {
    finishBrokerHandOffs();
    HandOffs& h = handOffs();
    Lock hold(h.guard);
    h.ended = true;  // the library's code may be unloaded next: no worker may run in it
    stopWorker(h, hold);
}
#endif

void forward(Line&& line) {
    if (g_disabled.load(std::memory_order_relaxed)) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBrokerTimeoutMs);
    HandOffs& h = handOffs();
    Lock hold(h.guard);
    noticeStall(h);
    startWorker(h);
    const std::size_t size = line.size();
    // A full store waits for room while the worker is moving lines, and never past the bound;
    // then for a batch of room, so that callers and the worker do not take turns line by line.
    auto full = [&] { return h.kept.size() >= kBrokerKeptLines || h.keptBytes + size > kBrokerKeptBytes; };
    if (full() && moving(h)) {
        auto roomy = [&] {
            return (h.kept.size() + kRoomBatch <= kBrokerKeptLines && h.keptBytes + size + kRoomBatchBytes <= kBrokerKeptBytes) ||
                   !moving(h);
        };
        while (!roomy())
            if (h.changed.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    line.seq = h.nextSeq++;
    const uint64_t seq = line.seq;
    if (pausedNow(h)) ++h.skipped;
    h.keptBytes += size;
    h.kept.push_back(std::move(line));
    trim(h);
    g_anyKept.store(true, std::memory_order_relaxed);
#if !defined(_WIN32)
    // Kept lines get a last chance at exit (and at unload of the library). On Windows an exit
    // handler of the library runs inside its unload notification, where it may neither wait for
    // a thread nor call out through COM: there logTermainal gives that chance.
    if (!h.exitHandler) {
        h.exitHandler = true;
        std::atexit(exitHandler);
    }
#endif
    wakeWorker(h);
    if (h.tuning.callerWaits) {
        auto settled = [&] {
            return std::none_of(h.kept.begin(), h.kept.end(), [&](const Line& l) { return l.seq == seq; });
        };
        h.changed.wait_until(hold, deadline, [&] { return settled() || !moving(h); });
        h.changed.wait_until(hold, deadline, settled);
    }
}

}  // namespace

void forwardRecord(const char* appName, const char* logName, const char* line, RecordFrom from) {
    if (!line) return;
    Line l;
    l.kind = from == RecordFrom::LogFmt ? Kind::Fmt : Kind::Ex;
    l.appName = appName ? appName : "";
    l.logName = logName ? logName : "";
    l.text = line;
    forward(std::move(l));
}

void forwardTrade(const char* logName, const char* line) {
    if (!line) return;
    Line l;
    l.kind = Kind::Trade;
    l.logName = logName ? logName : "";
    l.text = line;
    forward(std::move(l));
}

void finishBrokerHandOffs() {
    if (!g_anyKept.load(std::memory_order_relaxed) || g_disabled.load(std::memory_order_relaxed)) return;
    HandOffs& h = handOffs();
    Lock hold(h.guard);
    if (h.ended) return;
    if (!h.kept.empty()) {
        startWorker(h);
        // Past pauses and slow answers, for at most twice the bound: the first for what is under way.
        const auto deadline = Clock::now() + std::chrono::milliseconds(2 * kBrokerTimeoutMs);
        h.finishing = true;
        const uint64_t failed = h.failedAttempts;
        if (h.link) h.link->wake();
        h.changed.wait_until(hold, deadline, [&] { return h.kept.empty() || h.failedAttempts != failed; });
        h.finishing = false;
        if (h.link) h.link->wake();
    }
#if defined(_WIN32)
    // The process may end next, and a Windows process ends with its threads stopped where they
    // are: the worker lets its object and its apartment go now. A later record starts it again.
    stopWorker(h, hold);
#endif
}

BrokerCounts brokerCounts() {
    HandOffs& h = handOffs();
    std::lock_guard<std::mutex> hold(h.guard);
    return {h.timedOut, h.skipped, h.slow, h.dropped, h.kept.size(), h.refused, h.resent, h.connections};
}

void resumeBrokerHandOffs() {
    HandOffs& h = handOffs();
    std::lock_guard<std::mutex> hold(h.guard);
    h.paused = false;
    h.probing = false;
    h.unreachable = false;
    if (h.link) h.link->wake();
}

void discardKeptBrokerLines() {
    HandOffs& h = handOffs();
    std::lock_guard<std::mutex> hold(h.guard);
    h.kept.erase(h.kept.begin() + static_cast<std::ptrdiff_t>(std::min(h.sent, h.kept.size())), h.kept.end());
    // What is under way is forgotten too; its answers find nothing.
    h.kept.clear();
    h.sent = 0;
    h.keptBytes = 0;
}

bool settleBrokerHandOffs(uint32_t timeoutMs) {
    HandOffs& h = handOffs();
    Lock hold(h.guard);
    const uint64_t attempts = h.attempts;
    if (h.link) h.link->wake();
    auto settled = [&] {
        if (!h.worker) return true;
        if (!h.asleep || h.outstanding > 0) return false;
        if (h.kept.empty() || h.sent == h.kept.size()) return true;
        if (h.paused && !h.finishing) return platform::tickCount() - h.pausedAt < kBrokerPauseMs;
        return h.unreachable && h.attempts != attempts;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!settled()) {
        if (Clock::now() >= deadline) return false;
        h.changed.wait_for(hold, std::chrono::milliseconds(50));
        noticeStall(h);
    }
    return true;
}

void tuneBrokerHandOffs(const BrokerTuning& tuning) {
    HandOffs& h = handOffs();
    std::lock_guard<std::mutex> hold(h.guard);
    h.tuning = tuning;
}

void disableBrokerForwarding() { g_disabled.store(true, std::memory_order_relaxed); }

}  // namespace velq
