/*
 * Tests ReachabilityProbe, which turns a ReportedPrinter into a status and message by reading its
 * CUPS queue, connecting to a TCP endpoint, or asking a ServiceResolving whether a Bonjour name is
 * advertised. Fakes stand in for CUPS and for Bonjour, a loopback listener and a closed loopback
 * port give real open and refused endpoints, and a slow host name gives a lookup that hangs past
 * every wait. The cases cover the order in which queue state decides a result, how keys and
 * addresses are parsed, how probeAll keeps order and old messages and runs probes together, and
 * what a cancelled probe reports. BonjourResolver's order of service types and its behaviour with
 * no reachable daemon close the file.
 */
#include "VarnelKit/Transport/GTestPrinters.hpp"
#include "VarnelKit/Transport/ReachabilityProbe.hpp"

#include "FakeCupsApi.hpp"
#include "LoopbackListener.hpp"
#include "VarnelKit/SlowNameLookup.hpp"
#include "VarnelKit/Support/OperationCancelled.hpp"
#include "VarnelKit/TestSupport.hpp"
#include "VarnelKit/Transport/BonjourResolver.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace varnel {

namespace {

using namespace std::chrono_literals;
using testing::FakeCupsApi;
using Result = ReachabilityProbe::Result;
// Time limits and waits that are not what a test is about: only a hang reaches them.
constexpr auto patient = testing::hangBound;
// A name lookup that outlasts every wait of these tests.
const auto hungHostName = testing::slowHostName(2 * patient);

// Answers Bonjour attempts from a list of names that "advertise", and records each attempt.
class FakeServiceResolver final : public ServiceResolving {
public:
    // Entries are written in the same "name|type" form that resolve builds, so a test marks a
    // service as advertised by inserting that string.
    std::set<std::string> advertised; // "name|type"

    // The attempt is recorded before the answer, so attempts() also lists the types that did not
    // match; the time limit is ignored and the answer is immediate.
    Awaitable<bool> resolve(std::string serviceName, std::string type, std::chrono::steady_clock::duration) override {
        std::lock_guard guard(lock_);
        attempts_.push_back(serviceName + "|" + type);
        co_return advertised.contains(serviceName + "|" + type);
    }
    std::vector<std::string> attempts() const {
        std::lock_guard guard(lock_);
        return attempts_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> attempts_;
};

// Builds a zpl printer reported online with no message, no resolution and no probe; the positional
// fields follow ReportedPrinter's member order.
ReportedPrinter printer(std::string key, PrinterTransport transport, std::optional<std::string> address = {},
                        std::string name = "Front desk") {
    return ReportedPrinter{std::move(key), std::move(name), transport,    PrinterLanguage::zpl, std::move(address),
                           std::nullopt,   "online",        std::nullopt, std::nullopt,         std::nullopt};
}

class ReachabilityProbeTest : public ::testing::Test {
protected:
    // Replaces every destination with a single queue "Q" and probes a CUPS printer under the given
    // key; the default "cups:Q" is expected to map to that queue.
    Result probeQueue(std::vector<CupsOption> options, std::string key = "cups:Q") {
        api->dests.clear();
        api->addQueue("Q", std::move(options));
        return loop.run(probe.probe(printer(std::move(key), PrinterTransport::cups)));
    }

    testing::LoopFixture loop;
    std::shared_ptr<FakeCupsApi> api = std::make_shared<FakeCupsApi>();
    std::shared_ptr<FakeServiceResolver> bonjour = std::make_shared<FakeServiceResolver>();
    ReachabilityProbe probe{patient, api, bonjour};
};

TEST_F(ReachabilityProbeTest, TheCupsPathDecidesAtTheFirstStepThatApplies) {
    // A loopback port with no listener, so a connection to it is refused and the probe can report
    // no response.
    const std::string closed = "socket://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    // Rows are read top down as the order of steps: a stopped queue wins, with its message or
    // "Queue is stopped"; then refusal of jobs; then a media-empty reason, reported with the
    // printer's name over the queue message; then messages that say the device is absent give
    // offline; then the device URI decides, with local and non-socket schemes taken as online, a
    // refused socket as offline, a port above 65535 as an error, and an unadvertised dnssd name as
    // offline.
    const std::vector<std::pair<std::vector<CupsOption>, Result>> cases = {
        {{{"printer-state", "5"}, {"printer-state-message", "Paused"}}, {"error", "Paused"}},
        {{{"printer-state", "5"}, {"printer-is-accepting-jobs", "false"}}, {"error", "Queue is stopped"}},
        {{{"printer-is-accepting-jobs", "false"}, {"printer-state-message", "Not now"}}, {"error", "Not now"}},
        {{{"printer-is-accepting-jobs", "false"}}, {"error", "Queue is not accepting jobs"}},
        {{{"printer-state-reasons", "media-empty-error"}, {"printer-state-message", "Not connected"}},
         {"error", "Front desk is out of paper"}},
        {{{"printer-state-message", "NOT CONNECTED"}, {"device-uri", "usb://x"}}, {"offline", "NOT CONNECTED"}},
        {{{"printer-state-message", "Waiting for printer to become available."}},
         {"offline", "Waiting for printer to become available."}},
        // The printer has the last job and has yet to close its connection: it is there.
        {{{"printer-state-message", "Waiting for printer to finish."}}, {"online", "Waiting for printer to finish."}},
        // The scheduler is printing on the device: no check of ours, which a printer that takes one
        // connection at a time would refuse while it finishes.
        {{{"printer-state", "4"}, {"printer-state-message", "Waiting for printer to finish."}, {"device-uri", closed}},
         {"online", "Waiting for printer to finish."}},
        {{}, {"online", std::nullopt}},
        {{{"printer-state-message", "Ready"}}, {"online", "Ready"}},
        {{{"device-uri", ""}}, {"online", std::nullopt}},
        {{{"device-uri", "usb://Zebra/ZT230"}, {"printer-state-message", "Ready"}}, {"online", "Ready"}},
        {{{"device-uri", "file:///dev/null"}}, {"online", std::nullopt}},
        {{{"device-uri", "cups-pdf:/"}}, {"online", std::nullopt}},
        {{{"device-uri", "smb://server/q"}}, {"online", std::nullopt}},
        {{{"device-uri", closed}}, {"offline", "No response from 127.0.0.1"}},
        {{{"device-uri", "socket://127.0.0.1:70000"}}, {"error", "Invalid port 70000"}},
        {{{"device-uri", "ipp://127.0.0.1:65536/ipp/print"}}, {"error", "Invalid port 65536"}},
        {{{"device-uri", "dnssd://Nobody._ipp._tcp.local./"}}, {"offline", "Not advertising on the network"}},
    };
    for (const auto& [options, expected] : cases) {
        std::string shown;
        // Joins the options into a label for the failure output, so a failing row can be told
        // apart.
        for (const auto& option : options) shown += *option.name + "=" + *option.value + " ";
        EXPECT_EQ(probeQueue(options), expected) << shown;
    }
}

TEST_F(ReachabilityProbeTest, ReachableEndpointsKeepTheQueueMessage) {
    testing::LoopbackListener listener;
    // An endpoint that accepts the connection does not replace the queue's "Ready" message.
    EXPECT_EQ(probeQueue({{"device-uri", "socket://127.0.0.1:" + std::to_string(listener.port())},
                          {"printer-state-message", "Ready"}}),
              (Result{"online", "Ready"}));
    // The URI below carries "Front%20Desk" and ".local."; the probe must decode the name and pass
    // the bare service type for this entry to match.
    bonjour->advertised.insert("Front Desk|_pdl-datastream._tcp.");
    EXPECT_EQ(probeQueue({{"device-uri", "dnssd://Front%20Desk._pdl-datastream._tcp.local./"}}),
              (Result{"online", std::nullopt}));
}

TEST_F(ReachabilityProbeTest, QueuesAreLookedUpByTheKeyWithoutItsPrefix) {
    // No queue "Gone" exists in the fake, so the lookup by "Gone" fails and reads as offline.
    EXPECT_EQ(loop.run(probe.probe(printer("cups:Gone", PrinterTransport::cups))),
              (Result{"offline", "Queue no longer exists on this Mac"}));
    // A USB printer is looked up under its whole key.
    EXPECT_EQ(loop.run(probe.probe(printer("usb:0922:0028", PrinterTransport::usb))).status, "offline");
    // A key without the "cups:" prefix is used as the queue name as it stands.
    EXPECT_EQ(probeQueue({}, "Q"), (Result{"online", std::nullopt}));
}

TEST_F(ReachabilityProbeTest, NetworkPrintersGetATcpCheck) {
    testing::LoopbackListener listener;
    const auto open = "127.0.0.1:" + std::to_string(listener.port());
    EXPECT_EQ(loop.run(probe.probe(printer("net:" + open, PrinterTransport::network, open))),
              (Result{"online", std::nullopt}));
    const auto closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    EXPECT_EQ(loop.run(probe.probe(printer("net:" + closed, PrinterTransport::network, closed))),
              (Result{"offline", "No response from " + closed}));
    // Neither a missing address nor ":", which has no host or port, gives anything to connect to.
    for (const auto& address : {std::optional<std::string>(), std::optional<std::string>(":")}) {
        EXPECT_EQ(loop.run(probe.probe(printer("net:", PrinterTransport::network, address))),
                  (Result{"error", "No address configured"}));
    }
    // A port that names no TCP port is a fault of the set-up, not a printer that is off.
    for (const std::string port : {"65536", "-1"}) {
        const auto address = "127.0.0.1:" + port;
        EXPECT_EQ(loop.run(probe.probe(printer("net:" + address, PrinterTransport::network, address))),
                  (Result{"error", "Invalid port " + port}));
    }
    // Network printers are checked without any call to CUPS.
    EXPECT_TRUE(api->calls().empty());
}

TEST_F(ReachabilityProbeTest, ProbeAllKeepsOrderAndOldMessages) {
    testing::LoopbackListener listener;
    const auto open = "127.0.0.1:" + std::to_string(listener.port());
    auto recovered = printer("net:" + open, PrinterTransport::network, open, "A");
    recovered.status = "offline";
    recovered.statusMessage = "No response from " + open;
    // A probe record the network check has no part in; it must come through probeAll unchanged.
    recovered.probe = CupsQueueProbe{"x", {}, {}, true, false, 3, {}};
    // The queue behind printer "B" is stopped, so its result is an error with the stopped-queue
    // message.
    api->addQueue("Q", {{"printer-state", "5"}});
    const std::vector<ReportedPrinter> input = {recovered, printer("cups:Q", PrinterTransport::cups, {}, "B"),
                                                printer("net:", PrinterTransport::network, {}, "C")};
    const auto output = loop.run(probe.probeAll(input));
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].status, "online");
    EXPECT_EQ(output[0].statusMessage, recovered.statusMessage); // online without a message keeps the old one
    EXPECT_EQ(output[0].probe, recovered.probe);
    EXPECT_EQ(output[1].name, "B");
    EXPECT_EQ(output[1].status, "error");
    EXPECT_EQ(output[1].statusMessage, std::optional<std::string>("Queue is stopped"));
    EXPECT_EQ(output[2].statusMessage, std::optional<std::string>("No address configured"));
    // An empty list gives an empty result without probing anything.
    EXPECT_TRUE(loop.run(probe.probeAll({})).empty());
}

TEST_F(ReachabilityProbeTest, AHungNameLookupMakesNoOtherPrinterLookUnreachable) {
    testing::LoopbackListener listener;
    const auto hung = hungHostName + ":9100";
    const auto named = "localhost:" + std::to_string(listener.port());
    const auto reachable = printer("net:" + named, PrinterTransport::network, named, "B");
    // Finished slow lookups are counted before, so the last check can show that the hung one is
    // still running.
    const int finished = testing::finishedSlowLookups();
    // Long enough for the printer on localhost to answer on a stalled machine; the hung lookup
    // keeps the list waiting only that long.
    const ReachabilityProbe quick(2s, api, bonjour);
    const auto start = std::chrono::steady_clock::now();
    const auto output =
        loop.run(quick.probeAll({printer("net:" + hung, PrinterTransport::network, hung, "A"), reachable}));
    // The probe's own time-out plus a margin bounds the whole list; waiting for the full lookup
    // would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, quick.timeout() + patient) << "the list waited for the lookup";
    ASSERT_EQ(output.size(), 2u);
    // The hung name's probe ends at the time-out and reads as offline, while its neighbour on
    // localhost answers.
    EXPECT_EQ(output[0].status, "offline");
    EXPECT_EQ(output[1].status, "online");
    // Again while the first lookup still hangs.
    EXPECT_EQ(loop.run(probe.probe(reachable)), (Result{"online", std::nullopt}));
    EXPECT_EQ(testing::finishedSlowLookups(), finished) << "the other lookup waited for the hung one";
}

// Probes one printer as part of a list, then alone; records what each gave.
Awaitable<void> probeTwice(const ReachabilityProbe& probe, ReportedPrinter unknown,
                           std::shared_ptr<std::vector<ReportedPrinter>> listed, std::shared_ptr<std::string> alone) {
    // The list gets its own copy because the second probe takes the original.
    std::vector<ReportedPrinter> printers{unknown};
    *listed = co_await probe.probeAll(std::move(printers));
    // Only the lone probe is expected to throw when the task stops; probeAll returns the printers
    // as they came in.
    try {
        *alone = describe(co_await probe.probe(std::move(unknown)));
    } catch (const OperationCancelled&) {
        *alone = "cancelled";
    }
}

TEST_F(ReachabilityProbeTest, AStoppedProbeReportsNoFinding) {
    const auto hung = hungHostName + ":9100";
    const auto unknown = printer("net:" + hung, PrinterTransport::network, hung);
    auto listed = std::make_shared<std::vector<ReportedPrinter>>();
    auto alone = std::make_shared<std::string>("nothing");
    // The count before spawning lets the test wait for exactly the lookup this task starts.
    const int started = testing::startedSlowLookups();
    auto task = Task::spawn(loop.loop().executor(),
                            [this, unknown, listed, alone] { return probeTwice(probe, unknown, listed, alone); });
    // Cancelling only after the hung lookup has begun makes the stop land mid-probe rather than
    // before it.
    ASSERT_TRUE(testing::waitForStartedSlowLookups(started + 1, patient));
    const auto cancelledAt = std::chrono::steady_clock::now();
    task->cancel();
    // Joining runs the loop until the task has finished both probes, or been stopped in them.
    loop.run(task->join());
    // Neither the lookup nor the probe's time-out ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, probe.timeout()) << "the stop waited";
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, "online"); // as it came in: a stop is no finding
    // The lone probe raised OperationCancelled rather than returning a result.
    EXPECT_EQ(*alone, "cancelled");
}

// Probes that finish in reverse order still land in their own places. Each printer's first attempt
// waits until every printer has made one: probes run one after another never get there.
class SlowResolver final : public ServiceResolving {
public:
    // The number of distinct service names that must each begin an attempt before any attempt may
    // finish.
    explicit SlowResolver(std::size_t printers) : printers_(printers) {}

    // Each service name is a delay in milliseconds; every attempt polls every millisecond until
    // all names have begun or the deadline passes, then sleeps its delay, and only "10" reports
    // advertised, so "150", "80" and "10" finish in reverse order.
    Awaitable<bool> resolve(std::string serviceName, std::string, std::chrono::steady_clock::duration) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        const bool first = started_.insert(serviceName).second;
        // Set once by the first attempt, so every later attempt shares the same bound.
        if (!deadline_) deadline_ = std::chrono::steady_clock::now() + patient;
        while (started_.size() < printers_ && std::chrono::steady_clock::now() < *deadline_) {
            timer.expires_after(1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // A name's first attempt that leaves the wait before all names have begun shows that the
        // probes did not overlap.
        if (first && started_.size() < printers_) oneWentAlone_ = true;
        // Names here are always digit strings, so stoi gives the delay.
        timer.expires_after(std::chrono::milliseconds(std::stoi(serviceName)));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return serviceName == "10";
    }
    // Whether every printer's probe was under way at once. Read on the loop's thread, or after it.
    bool allStarted() const { return started_.size() == printers_ && !oneWentAlone_; }

private:
    // Touched on the loop's thread only.
    std::size_t printers_;
    std::set<std::string> started_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool oneWentAlone_ = false;
};

TEST_F(ReachabilityProbeTest, ProbeAllRunsTheProbesTogether) {
    auto slow = std::make_shared<SlowResolver>(3);
    const ReachabilityProbe together(patient, api, slow);
    std::vector<ReportedPrinter> input;
    // One queue for each delay, with a dnssd URI whose service name is that delay.
    for (const auto* delay : {"150", "80", "10"}) {
        const auto queue = std::string("Q") + delay;
        api->addQueue(queue, {{"device-uri", std::string("dnssd://") + delay + "._ipp._tcp.local./"}});
        input.push_back(printer("cups:" + queue, PrinterTransport::cups));
    }
    const auto output = loop.run(together.probeAll(input));
    // Only concurrent probes let every name start before the first one finishes.
    EXPECT_TRUE(slow->allStarted()) << "the probes ran one after another";
    ASSERT_EQ(output.size(), 3u);
    // Q150 finished last yet stays first, and Q10, the only advertised name, stays last.
    EXPECT_EQ(output[0].key, "cups:Q150");
    EXPECT_EQ(output[0].status, "offline");
    EXPECT_EQ(output[1].status, "offline");
    EXPECT_EQ(output[2].key, "cups:Q10");
    EXPECT_EQ(output[2].status, "online");
}

TEST(BonjourResolver, TriesEachServiceTypeInTurn) {
    testing::LoopFixture loop;
    auto fake = std::make_shared<FakeServiceResolver>();
    fake->advertised.insert("Desk|_printer._tcp.");
    EXPECT_TRUE(loop.run(BonjourResolver::resolves("Desk", patient, fake)));
    // The service types are tried in this order: ipps, ipp, pdl-datastream, then printer.
    EXPECT_EQ(fake->attempts(), (std::vector<std::string>{"Desk|_ipps._tcp.", "Desk|_ipp._tcp.",
                                                          "Desk|_pdl-datastream._tcp.", "Desk|_printer._tcp."}));

    auto first = std::make_shared<FakeServiceResolver>();
    first->advertised.insert("Desk|_ipps._tcp.");
    EXPECT_TRUE(loop.run(BonjourResolver::resolves("Desk", patient, first)));
    // A match on the first type stops the search after one attempt.
    EXPECT_EQ(first->attempts().size(), 1u);

    auto none = std::make_shared<FakeServiceResolver>();
    EXPECT_FALSE(loop.run(BonjourResolver::resolves("Desk", patient, none)));
    // With nothing advertised all four types are tried before the search gives up.
    EXPECT_EQ(none->attempts().size(), 4u);
}

TEST(BonjourResolver, NoDaemonMeansNotFoundAtOnce) {
    // A bus address where nothing listens: the client cannot start.
    const testing::ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/varnel-test-bus");
    testing::LoopFixture loop;
    const auto start = std::chrono::steady_clock::now();
    // With no resolver passed, resolves uses its own client, which cannot reach the bus set above.
    EXPECT_FALSE(loop.run(BonjourResolver::resolves("Front Desk", patient)));
    // A client that fails to start must return false at once, well inside the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, patient) << "an attempt waited out its time-out";
}

} // namespace
} // namespace varnel
