// The library's hand-offs as its tests reach them: on Linux a test service started by D-Bus
// activation on a private bus standing in for the system bus, on Windows a test double registered
// in the prefix as the broker's in-process server. Each transport file defines the members; the
// tests of both are written once over them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

class BrokerTest : public support::LoggerFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The calls the service took since the test began, "Method|argument|..." each.
    std::vector<std::string> calls();
    // The same, once the hand-off worker has nothing more to do now.
    std::vector<std::string> handed();
    // The LogFmtMessage calls among them, in order.
    std::vector<std::string> messagesTaken();
    // The same, once count of them have been taken (10 s at most).
    std::vector<std::string> messagesTaken(std::size_t count);
    // The LogFmtMessage calls App's log "demo" receives for these messages of record().
    std::vector<std::string> expected(std::initializer_list<const char*> messages, uint32_t pid, uint32_t tid) const;
    std::vector<std::string> expected(std::initializer_list<const char*> messages) const;
    // The record line of record(message) in the process and thread given, without its line end.
    std::string lineOf(const std::string& message, uint32_t pid, uint32_t tid) const;
    std::string lineOf(const std::string& message) const;

    std::string folder(const char* app = "app") const { return tmp.folder() + "logs" + support::kSep + app + support::kSep; }
    // A logFmt record of App's log "demo".
    void record(const char* message);
    // Seconds record(message) held its caller.
    double timed(const char* message);
    // Kept lines handed over until none is left (a few last chances), then settled.
    void deliverAll();

    // A message refused at its log that shows the transport carries its bytes unchanged.
    static const char* const kRefusedMessage;
    // From now on the service answers every call answerMs late.
    void serviceAnswersLate(int answerMs);
    // From now on the service refuses every line holding word (its answer, not a failure).
    void serviceRefuses(const char* word);
    // The next line goes to the service anew: on a connection or object of its own.
    void reachServiceAnew();
    // Services that take calls and never answer, made by make; stalls when the first call waits
    // out the bound (rather than failing at once); answerAgain undoes make, and waits until
    // what the service left behind is done.
    struct Unanswering {
        const char* name;
        std::function<void()> make;
        bool stalls;
    };
    std::vector<Unanswering> unansweringServices();
    void answerAgain();

#if defined(_WIN32)
public:
    // The double registered and loaded, for the steering calls of the Windows file.
    static void SetUpTestSuite();

private:
    std::vector<std::string> taken_;
#else
    // The recorder of the calls the test service took.
    support::fs::path recordFile() const { return tmp.path() / "calls.txt"; }
    support::fs::path serviceFile() const { return tmp.path() / "bus" / "services" / "com.velq.LogBroker.service"; }
    // The private bus started from conf, the library's system bus from now on.
    void startBus(const support::fs::path& conf);
    void startBus() { startBus(tmp.path() / "bus" / "bus.conf"); }
    // The service started by activation with these options.
    void serviceWith(const std::string& options);
    // The pid that owns the broker's name now; 0 when none does.
    pid_t servicePid() const;

    support::PrivateBus daemon;

private:
    std::string plainService_;
#endif
};
