// Resolving a Bonjour printer through a real mDNS daemon. The daemon runs in a network namespace of
// the test's own, on a private D-Bus, so that no multicast leaves the sandbox.
#include "CupsScheduler.hpp"
#include "HangBound.hpp"
#include "VarnelKit/Support/OperationCancelled.hpp"
#include "VarnelKit/Transport/BonjourResolver.hpp"
#include "VarnelKit/Transport/LoopFixture.hpp"
#include "VarnelKit/Transport/ReachabilityProbe.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::hangBound;
namespace fs = std::filesystem;

// How long an attempt that the daemon must answer may wait: far longer than the daemon takes for a
// service it publishes itself, however busy the machine.
constexpr auto answeredWithin = 2s;
// A resolve that nothing answers meanwhile: the name is not advertised, and the daemon gives up on
// it only after this long, as does the attempt's own deadline.
constexpr auto unansweredFor = 5s;

class Process {
public:
    Process(const std::vector<std::string>& arguments, const std::string& output)
        : pid_(integration::spawnProgram(arguments, output)) {}
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        integration::waitForProgram(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string contents(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class AvahiIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/varnel-avahi-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        ::chmod(folder.c_str(), 0755);
        namespaceName = "varnel-av-" + std::to_string(::getpid());
        const auto log = folder + "/setup.log";

        std::ofstream(folder + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << folder
            << "/bus</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow "
               "send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::ofstream(folder + "/avahi.conf") << "[server]\nhost-name=varnel-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                 "allow-interfaces=avt0\nenable-dbus=yes\nratelimit-burst=1000\n"
                                                 "[wide-area]\nenable-wide-area=no\n"
                                                 "[publish]\npublish-workstation=no\npublish-hinfo=no\n";

        const auto& ns = namespaceName;
        ASSERT_EQ(integration::runProgram({"ip", "netns", "add", ns}), 0);
        namespaceMade = true;
        ASSERT_EQ(integration::runProgram(
                      {"ip", "netns", "exec", ns, "ip", "link", "add", "avt0", "type", "veth", "peer", "name", "avt1"}),
                  0);
        ASSERT_EQ(
            integration::runProgram({"ip", "netns", "exec", ns, "ip", "addr", "add", "198.18.0.1/24", "dev", "avt0"}),
            0);
        for (const char* link : {"avt0", "avt1", "lo"}) {
            ASSERT_EQ(integration::runProgram({"ip", "netns", "exec", ns, "ip", "link", "set", link, "up"}), 0);
        }

        bus = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"},
            log);
        ASSERT_TRUE(waitFor([] { return fs::exists(folder + "/bus"); }, hangBound)) << contents(log);
        busAddress = "unix:path=" + folder + "/bus";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);

        // A private /run keeps the daemon's pid file and socket away from any other daemon.
        daemon = std::make_unique<Process>(
            std::vector<std::string>{"ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private", "sh",
                                     "-c",
                                     "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " + folder +
                                         "/avahi.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
            folder + "/avahi.log");
        ASSERT_TRUE(waitFor(
            [] {
                return contents(folder + "/avahi.log").find("Server startup complete") != std::string::npos;
            },
            hangBound))
            << contents(folder + "/avahi.log");

        publisher = std::make_unique<Process>(
            std::vector<std::string>{"avahi-publish", "-s", "Front Desk", "_ipp._tcp", "631"}, folder + "/publish.log");
        ASSERT_TRUE(
            waitFor([] { return contents(folder + "/publish.log").find("Established") != std::string::npos; },
                    hangBound))
            << contents(folder + "/publish.log") << contents(folder + "/avahi.log");
    }

    static void TearDownTestSuite() {
        publisher.reset();
        daemon.reset();
        bus.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (namespaceMade) integration::runProgram({"ip", "netns", "del", namespaceName});
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    testing::LoopFixture loop;

    static inline std::string folder;
    static inline std::string namespaceName;
    static inline std::string busAddress;
    static inline bool namespaceMade = false;
    static inline std::unique_ptr<Process> bus;
    static inline std::unique_ptr<Process> daemon;
    static inline std::unique_ptr<Process> publisher;
};

// The daemon's resolver, with each attempt's type and outcome kept in order. On the loop.
class RecordedAttempts final : public ServiceResolving {
public:
    Awaitable<bool> resolve(std::string serviceName, std::string type,
                            std::chrono::steady_clock::duration timeout) override {
        const bool found = co_await systemServiceResolver()->resolve(std::move(serviceName), type, timeout);
        attempts.emplace_back(std::move(type), found);
        co_return found;
    }

    std::vector<std::pair<std::string, bool>> attempts;
};

TEST_F(AvahiIntegrationTest, ResolvesAnAdvertisedPrinter) {
    const auto recorded = std::make_shared<RecordedAttempts>();
    EXPECT_TRUE(loop.run(BonjourResolver::resolves("Front Desk", answeredWithin, recorded)))
        << contents(folder + "/avahi.log");
    // Not found under "_ipps._tcp." first: that attempt ends at its deadline, then "_ipp._tcp." answers
    // and the search ends there.
    EXPECT_EQ(recorded->attempts,
              (std::vector<std::pair<std::string, bool>>{{"_ipps._tcp.", false}, {"_ipp._tcp.", true}}));
    EXPECT_TRUE(loop.run(systemServiceResolver()->resolve("Front Desk", "_ipp._tcp.", answeredWithin)));
}

TEST_F(AvahiIntegrationTest, AnUnadvertisedNameIsNotFound) {
    constexpr auto timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.run(BonjourResolver::resolves("Back Office", timeout)));
    const auto waited = std::chrono::steady_clock::now() - start;
    std::cout << "[ observed ] four unanswered attempts took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    // Each of the four attempts ends by its deadline, the timeout and half a second; past them and
    // a few seconds for the set-up of each, one waited for the daemon's own search instead.
    EXPECT_LT(waited, 4 * (timeout + 500ms) + 6s);
}

Awaitable<void> resolveUntilStopped(std::atomic<bool>* waiting, std::atomic<int>* outcome) {
    *waiting = true;
    try {
        *outcome =
            (co_await systemServiceResolver()->resolve("Back Office", "_ipp._tcp.", unansweredFor)) ? 1 : 0;
    } catch (const OperationCancelled&) {
        *outcome = 2;
    }
}

// A stop while the daemon has not answered yet is a stop, not a printer gone missing, and it does
// not wait out the resolve's time limit.
TEST_F(AvahiIntegrationTest, ACancelledResolveEndsAtOnceAsACancellation) {
    std::atomic<bool> waiting{false};
    std::atomic<int> outcome{-1};
    // Before the resolve, and so before the daemon's search or the resolve's deadline begin.
    const auto start = std::chrono::steady_clock::now();
    auto task = Task::spawn(loop.loop().executor(), [&] { return resolveUntilStopped(&waiting, &outcome); });
    while (!waiting)
        std::this_thread::sleep_for(1ms);
    // Time for the daemon to have the question; the verdict does not depend on it.
    std::this_thread::sleep_for(300ms);
    task->cancel();
    loop.run(task->join());
    // Ended by the cancel, not by the daemon or the deadline, which come no sooner than this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, unansweredFor);
    EXPECT_EQ(outcome.load(), 2);
}

// A quit during the resolve: the loop goes away while the daemon's poll thread is still running.
TEST_F(AvahiIntegrationTest, TheLoopMayGoAwayDuringAResolve) {
    std::atomic<bool> waiting{false};
    std::atomic<int> outcome{-1};
    auto quitting = std::make_unique<AgentLoop>();
    quitting->startThread();
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(quitting->executor(), resolveUntilStopped(&waiting, &outcome),
                          boost::asio::detached);
    while (!waiting)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms); // the daemon has the question; the verdict does not depend on it
    quitting.reset();
    // Gone without waiting for the daemon's answer or the resolve's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, unansweredFor);
    EXPECT_EQ(outcome.load(), -1);
}

TEST_F(AvahiIntegrationTest, AQueueOfAnAdvertisedPrinterIsOnline) {
    ASSERT_EQ(integration::runProgram({"lpadmin", "-p", "FrontDesk", "-E", "-v",
                                       "dnssd://Front%20Desk._ipp._tcp.local./?uuid=1234", "-m", "raw"}),
              0);
    ASSERT_EQ(integration::runProgram(
                  {"lpadmin", "-p", "BackOffice", "-E", "-v", "dnssd://Back%20Office._ipp._tcp.local./", "-m", "raw"}),
              0);
    EXPECT_EQ(loop.run(ReachabilityProbe(answeredWithin).probeQueue("FrontDesk", "Front Desk")).status,
              "online");
    // Nothing answers for it, whatever the limit: a short one keeps the test short.
    EXPECT_EQ(loop.run(ReachabilityProbe(300ms).probeQueue("BackOffice", "Back Office")),
              (ReachabilityProbe::Result{"offline", "Not advertising on the network"}));
    integration::runProgram({"lpadmin", "-x", "FrontDesk"});
    integration::runProgram({"lpadmin", "-x", "BackOffice"});
}

} // namespace
} // namespace varnel
