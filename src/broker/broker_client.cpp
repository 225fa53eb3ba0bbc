#include "broker/broker_client.h"

#include <atomic>

#include "broker/broker_address.h"
#include "platform/platform.h"

namespace velq {
namespace {

#if defined(_WIN32)
constexpr platform::BrokerAddress kBroker = {VELQ_BROKER_CLSID};
#else
constexpr platform::BrokerAddress kBroker = {VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE};
#endif

// The circuit breaker: while paused, lines are counted and dropped instead of waited for.
std::atomic<bool> g_paused{false};
std::atomic<uint32_t> g_pausedAt{0};
std::atomic<uint64_t> g_timedOut{0};
std::atomic<uint64_t> g_skipped{0};
std::atomic<bool> g_disabled{false};

bool mayHandOff() {
    if (g_disabled.load(std::memory_order_relaxed)) return false;
    if (!g_paused.load(std::memory_order_acquire)) return true;
    if (platform::tickCount() - g_pausedAt.load(std::memory_order_relaxed) >= kBrokerPauseMs) {
        g_paused.store(false, std::memory_order_release);
        return true;
    }
    g_skipped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void handOff(std::initializer_list<platform::BrokerCall> calls) {
    if (!mayHandOff()) return;
    if (platform::handOffToBroker(kBroker, calls, kBrokerTimeoutMs) == platform::HandOffResult::TimedOut) {
        g_timedOut.fetch_add(1, std::memory_order_relaxed);
        g_pausedAt.store(platform::tickCount(), std::memory_order_relaxed);
        g_paused.store(true, std::memory_order_release);
    }
}

}  // namespace

void forwardRecord(const char* appName, const char* logName, const char* line) {
    if (!line) return;
    handOff({{"logInit", {logName}}, {"LogOneMessage", {appName, logName, line}}});
}

void forwardTrade(const char* logName, const char* line) {
    if (!line) return;
    handOff({{"logInit", {logName}}, {"logTrade", {line}}});
}

BrokerCounts brokerCounts() {
    return {g_timedOut.load(std::memory_order_relaxed), g_skipped.load(std::memory_order_relaxed)};
}

void resumeBrokerHandOffs() { g_paused.store(false, std::memory_order_release); }

void disableBrokerForwarding() { g_disabled.store(true, std::memory_order_relaxed); }

}  // namespace velq
