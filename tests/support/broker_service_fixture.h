// The real broker service as the tests reach it: on Linux started by D-Bus activation on a
// private bus with the shipped policy, on Windows registered with /RegServer and started by COM
// activation. Each transport file defines the members; the tests of both are written once over
// them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "broker/broker_address.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <systemd/sd-bus.h>
#include <sys/types.h>
#endif

class BrokerServiceTest : public support::LoggerFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration the service reads, with extra appended, and the folders it names (only
    // the service may write them where the system has accounts).
    void configure(const std::string& extra = "");
    // The service started again with these options after the suite's own.
    void restartService(const std::string& options);

    // One call of the service from this process; empty when it was written, else the refusal.
    // answer receives the string the method returns.
    static std::string call(const velq::BrokerMethod& method, std::initializer_list<std::string> args,
                            std::string* answer = nullptr);
    // A record line of this process, as the library hands it over (without its line end).
    static std::string recordOf(const std::string& message, uint32_t pid);
    static std::string recordOf(const std::string& message) { return recordOf(message, velq::platform::processId()); }
    // Writes message as a caller the log refuses, whose record goes to the service; the line it
    // is, without its line end.
    std::string recordRefused(const std::string& message);
    // Writers of App's log "mix", each in a thread or process of its own: the even ones write
    // directly, the odd ones are refused and hand their records to the service. Writer w writes
    // message(w, i) for each i below records; false when one of them did not get to the end.
    bool writeMixed(int writers, int records, const std::function<std::string(int w, int i)>& message);

    std::string folder(const char* app) const { return tmp.folder() + "logs" + support::kSep + app + support::kSep; }
    support::fs::path serviceLog() const;
    // The sum of a counter over the service's summaries, once it has reached expected (5 s at most).
    int reported(const std::string& counter, int expected) const;
    // What the transport keeps in the test's folder, relative to it.
    static bool transportFile(const std::string& relative);
    // The system root the service's fallback folders are under, ending in a separator.
    static std::string serviceSystemRoot();

#if defined(_WIN32)
public:
    static void SetUpTestSuite();
    // Records each writer of writeMixed writes: fewer here, where every brokered one is a COM
    // activation of its own.
    static constexpr int kMixedRecords = 30;

protected:
    // Running servers of the broker's class, by their program's name; their pids; ended by pid.
    static int serversRunning(const char* program);
    static std::vector<unsigned long> serverPids(const char* program);
    static void endServers(const char* program);
    // No server of the service left running: those that do not leave in time are ended.
    static void noServerLeft();
    // The service unregistered, and no server of it left running.
    static void unregistered();
    virtual bool warmUp() const { return true; }
    // The service registered with options after the suite's, and no server running.
    static void registerAnew(const std::vector<std::string>& options);
    bool restarted_ = false;
#else
public:
    static constexpr int kMixedRecords = 60;

protected:
    void startBus(const std::string& serviceOptions);
    void stopBus();
    // The shipped policy: the service's account is root, as the test is.
    static std::string policy();
    // One call of any method of any interface of the service's object, as call().
    static std::string callNamed(const char* method, std::initializer_list<std::string> args,
                                 const char* interface = VELQ_BROKER_INTERFACE);
    static void appendArgs(sd_bus_message* m, const char* method, std::initializer_list<std::string> args);
    // The service's pid, from the bus.
    static pid_t servicePid();
    // The line a direct writer with this pid would have written, line feed included.
    static std::string lineOf(const std::string& message, uint32_t pid);
    void record(const char* message);
    support::PrivateBus daemon;
#endif
};
