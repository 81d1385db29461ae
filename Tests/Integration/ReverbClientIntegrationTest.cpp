// The real-time client over real WebSockets (Beast, ws and wss) against the bench's Pusher server,
// with the channel signature made by the server's own signing.
#include "Bench/PusherSigningTransport.hpp"
#include "Bench/PusherTestServer.hpp"
#include "VarnelKit/Agent/ReverbClient.hpp"
#include "VarnelKit/Platform/BeastWebSocketConnector.hpp"
#include "VarnelKit/Support/AgentLoop.hpp"
#include "VarnelKit/Support/RecordingLogger.hpp"
#include "VarnelKit/TestSupport.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Kind = ReverbClient::Event::Kind;
using Event = ReverbClient::Event;

// The loop thread starts in the constructor, so every member and test can call onLoop. The client
// reports events into events under the mutex, and the waits below poll or block on changed.
class ReverbClientIntegrationTest : public ::testing::Test {
protected:
    ReverbClientIntegrationTest() { loop.startThread(); }
    // If a client exists, it is stopped on the loop, then the destructor pauses 50 ms before the
    // members are destroyed.
    ~ReverbClientIntegrationTest() override {
        if (client)
            onLoop([this] { client->stop(); });
        std::this_thread::sleep_for(50ms);
    }

    // Runs a plain callable on the loop thread and blocks until it returns. The client's start,
    // stop and isRunning are always called through this from the test thread.
    template <class F> void onLoop(F body) {
        loop.blockOn([](F body) -> Awaitable<void> {
            body();
            co_return;
        }(std::move(body)));
    }

    // A backoff sleep passed in replaces the 10 ms default. The tests use this to stop the client
    // after a chosen number of failed attempts.
    ReverbClient::Options options(std::function<Awaitable<void>(ReverbClient::Seconds)> sleep = nullptr) {
        ReverbClient::Options options;
        options.connector = std::make_shared<BeastWebSocketConnector>(
            loop.executor(),
            BeastWebSocketConnector::Options{std::chrono::seconds(5), std::chrono::seconds(1)});
        options.backoffSleep = sleep ? std::move(sleep) : [](ReverbClient::Seconds) -> Awaitable<void> {
            // Short but real, so a reconnecting client never spins.
            (void)co_await sleepFor(10ms);
        };
        return options;
    }

    void start(ReverbSettings settings, ReverbClient::Options options) {
        // The device id 7 is what makes the client subscribe to "private-device.7".
        client = ReverbClient::make(loop.executor(), std::move(settings), 7, api, logger, std::move(options));
        // Each event is recorded and waiters are woken before the hook runs. The lock is released
        // first, so a hook that stops or starts the client does not hold it.
        client->onEvent([this](Event event) -> Awaitable<void> {
            {
                std::lock_guard lock(mutex);
                events.push_back(event);
            }
            changed.notify_all();
            if (onEventHook)
                onEventHook(event);
            co_return;
        });
        onLoop([this] { client->start(); });
    }
    ReverbSettings plain() const {
        return ReverbSettings{server.options().key, "127.0.0.1", server.wsPort(), "http"};
    }

    // Counts recorded events of one kind. It returns false once the limit passes without reaching
    // the count.
    bool waitForEvents(Kind kind, std::size_t count, std::chrono::milliseconds limit = hangBound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(
                       events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; })) >=
                   count;
        });
    }
    std::vector<Event> eventsSoFar() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Until the client has stopped: from then on it logs, raises and sends nothing.
    bool waitUntilStopped() {
        // isRunning is read on the loop thread, and eventually keeps polling until the client
        // reports it is stopped.
        return eventually([this] {
            bool running = true;
            onLoop([&] { running = client->isRunning(); });
            return !running;
        });
    }
    // Polls the logger every 5 ms until a line contains the text, or the limit passes.
    bool waitForLine(const std::string& text, std::chrono::milliseconds limit = hangBound) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!logger->contains(text)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Counts lines containing the text anywhere, not only lines that start with it.
    std::size_t countLines(const std::string& text) const {
        const auto lines = logger->messages();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    PusherTestServer server;
    AgentLoop loop;
    std::shared_ptr<VarnelAPIClient> api = std::make_shared<VarnelAPIClient>(
        VarnelAPIClient::Configuration{*parseAbsoluteUrl("https://varnel.test"), "1.0.4"}, "device-token",
        std::make_shared<PusherSigningTransport>(server));
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ReverbClient> client;
    std::function<void(const Event&)> onEventHook; // runs on the loop, inside the handler

    // Guards events. changed is notified after each push so waitForEvents can re-check its count.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

TEST_F(ReverbClientIntegrationTest, SubscribesAndReceivesTriggeredEvents) {
    start(plain(), options());
    ASSERT_TRUE(waitForEvents(Kind::connected, 1));
    const auto seen = server.snapshot();
    ASSERT_EQ(seen.requestTargets.size(), 1u);
    EXPECT_EQ(seen.requestTargets[0], "/app/varnel-test-key?protocol=7&client=varnel-agent&version=1.0.4");
    ASSERT_EQ(seen.subscriptions.size(), 1u);
    EXPECT_EQ(seen.subscriptions[0].channel, "private-device.7");
    // True only if the signature produced through the signing transport was accepted by the
    // server.
    EXPECT_TRUE(seen.subscriptions[0].accepted) << "the server accepted the signature";
    EXPECT_TRUE(
        logger->contains("[INFO] Reverb connecting to ws://127.0.0.1:" + std::to_string(server.wsPort()) +
                         "/app/varnel-test-key?protocol=7&client=varnel-agent&version=1.0.4"));
    EXPECT_TRUE(logger->contains("[DEBUG] Reverb socket id " + seen.socketIds.at(0)));

    server.trigger("private-device.7", "job.created", R"({"job_id":8814})");
    // The job id arrives as a string here and still comes out as the number 8815.
    server.trigger("private-device.7", "job.cancelled", R"({"job_id":"8815"})");
    // This channel belongs to another device, so the four events expected are connected, created,
    // cancelled and rescan.
    server.trigger("private-device.8", "job.created", R"({"job_id":1})"); // another device's channel
    server.trigger("private-device.7", "printers.rescan", "{}");
    ASSERT_TRUE(waitForEvents(Kind::printersRescanRequested, 1));
    const auto received = eventsSoFar();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[1].kind, Kind::jobCreated);
    EXPECT_EQ(received[1].jobId, 8814);
    EXPECT_EQ(received[2].kind, Kind::jobCancelled);
    EXPECT_EQ(received[2].jobId, 8815);
}

// The agent's answer to "device.reconnect" with no delay: stop and start from inside the handler.
TEST_F(ReverbClientIntegrationTest, AReconnectRequestRestartsOntoOneConnection) {
    // The hook runs inside the event handler on the loop, so stop and start happen before the
    // handler returns.
    onEventHook = [this](const Event& event) {
        if (event.kind != Kind::reconnectRequested)
            return;
        client->stop();
        client->start();
    };
    start(plain(), options());
    ASSERT_TRUE(waitForEvents(Kind::connected, 1));
    server.trigger("private-device.7", "device.reconnect", R"({"after_ms":0})");
    ASSERT_TRUE(waitForEvents(Kind::connected, 2));
    // Waits until the old socket is closed and the new one is the only one open.
    ASSERT_TRUE(server.waitFor([](const auto& s) { return s.openSockets == 1; }, hangBound));
    // An event through the new connection. A loop that went on beside the new one would have opened
    // its socket first, at the end of the handler: by the time the event arrives, the server has
    // counted that connection too.
    server.trigger("private-device.7", "printers.rescan", "{}");
    ASSERT_TRUE(waitForEvents(Kind::printersRescanRequested, 1));
    const auto seen = server.snapshot();
    // Two accepted connections: the first one and the one from the restart.
    EXPECT_EQ(seen.connectionsAccepted, 2u);
    EXPECT_EQ(seen.openSockets, 1u);
    const auto received = eventsSoFar();
    EXPECT_EQ(received.at(1).kind, Kind::reconnectRequested);
    EXPECT_EQ(received.at(1).afterMilliseconds, 0);
    EXPECT_EQ(countLines("Live connection"), 0u) << "a requested restart is no failure";
}

TEST_F(ReverbClientIntegrationTest, OverTlsTrustingTheTestAuthorityOnly) {
    const ReverbSettings secure{server.options().key, "127.0.0.1", server.wssPort(), "https"};
    {
        ScopedEnvironment trust("SSL_CERT_FILE", PusherTestServer::caFile().string());
        start(secure, options());
        ASSERT_TRUE(waitForEvents(Kind::connected, 1));
        EXPECT_TRUE(
            logger->contains("Reverb connecting to wss://127.0.0.1:" + std::to_string(server.wssPort())));
        onLoop([this] { client->stop(); });
    }
    {
        std::lock_guard lock(mutex);
        // Cleared so that index 0 below is the first event of the untrusted run.
        events.clear();
    }
    // Both the file and the folder point at missing paths, so no authority is available at all.
    ScopedEnvironment untrusted("SSL_CERT_FILE", "/nonexistent/ca.pem");
    ScopedEnvironment noDirectory("SSL_CERT_DIR", "/nonexistent");
    // The first backoff stops the client, so exactly one attempt is made.
    start(secure, options([this](ReverbClient::Seconds) -> Awaitable<void> {
              client->stop();
              co_return;
          }));
    ASSERT_TRUE(waitForEvents(Kind::disconnected, 1));
    EXPECT_EQ(eventsSoFar()[0].reason,
              "An SSL error has occurred and a secure connection to the server cannot be made.");
    // Still 1 after both runs: the refused handshake does not add to the server's accepted count.
    EXPECT_EQ(server.snapshot().connectionsAccepted, 1u);
}

TEST_F(ReverbClientIntegrationTest, LogsTheBackoffTiersAgainstARefusedPort) {
    // Binds to port 0 to get a free port, then closes the acceptor at the end of the block, so
    // connecting to that port is refused.
    unsigned short refusedPort = 0;
    {
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
        refusedPort = probe.local_endpoint().port();
    }
    int attempts = 0;
    start(ReverbSettings{"k", "127.0.0.1", refusedPort, "http"},
          options([this, &attempts](ReverbClient::Seconds) -> Awaitable<void> {
              // The seventh backoff stops the client, so there are seven attempts and seven
              // disconnected events.
              if (++attempts == 7)
                  client->stop();
              co_return;
          }));
    ASSERT_TRUE(waitForEvents(Kind::disconnected, 7));
    ASSERT_TRUE(waitUntilStopped());
    const std::string reason = "(Could not connect to the server.); next in ";
    // The first failure produces one ERROR line. Its "live" is in lower case, so it does not match
    // "Live connection" below.
    EXPECT_EQ(
        countLines("[ERROR] Can't open a live connection to 127.0.0.1:" + std::to_string(refusedPort) +
                   ". Labels will still print, checked every 15 seconds rather than arriving the moment "
                   "they're sent."),
        1u);
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(countLines("[DEBUG] Live connection retry " + std::to_string(n) + " failed " + reason), 1u);
    EXPECT_EQ(countLines("[DEBUG] Live connection still unavailable; retrying quietly from here."), 1u);
    // Five lines in total: the retry lines for attempts 2 to 5 plus the "quietly" line. Attempts 6
    // and 7 log nothing matching.
    EXPECT_EQ(countLines("Live connection"), 5u) << "nothing at all for the seventh";
    EXPECT_EQ(eventsSoFar().size(), 7u);
}

TEST_F(ReverbClientIntegrationTest, ASilentServerIsPingedClosedAndLeftForANewConnection) {
    server.setSilent(true);
    auto scaled = options();
    // Pings at every second of the silence before its limit: a stall of a second neither keeps the
    // first ping from going out before the close nor brings the close before it.
    scaled.keepaliveInterval = 1s;
    // With a ping every second and a four-second limit, a one-second stall can neither delay the
    // first ping past the close nor bring the close forward before it.
    scaled.silenceLimit = 4s;
    start(plain(), scaled);
    const std::string silent = "[ERROR] Reverb silent for ";
    ASSERT_TRUE(waitForLine(silent));
    const auto lines = logger->messages();
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(silent); });
    ASSERT_NE(line, lines.end());
    // In whole seconds: at least the limit, and past it only by a check's interval and a stall.
    const int seconds = std::stoi(line->substr(silent.size()));
    EXPECT_EQ(*line, silent + std::to_string(seconds) + "s; treating the socket as dead");
    EXPECT_GE(seconds, 4);
    EXPECT_LT(seconds, 4 + 10);
    ASSERT_TRUE(server.waitFor([](const auto& s) { return s.connectionsAccepted >= 2; }, hangBound));
    // A silent server answers no ping, so nothing the client saw follows the ping's record.
    ASSERT_TRUE(server.waitFor([](const auto& s) { return s.pingsReceived >= 1; }, hangBound));
    // The ping is the first frame the server got: with no welcome, the client never sent a
    // subscription.
    EXPECT_EQ(server.snapshot().framesReceived.at(0), R"({"event":"pusher:ping","data":{}})");
    ASSERT_TRUE(waitForEvents(Kind::disconnected, 1));

    // The connection made while silent never had its welcome; a fresh one is subscribed.
    server.setSilent(false);
    // The silent connection is dropped after the silence ends, so the next connection gets its
    // welcome and subscribes.
    server.dropAll();
    ASSERT_TRUE(waitForEvents(Kind::connected, 1)) << "the next connection that speaks is subscribed";
}

TEST_F(ReverbClientIntegrationTest, ADroppedSocketIsReportedAndReconnected) {
    start(plain(), options());
    ASSERT_TRUE(waitForEvents(Kind::connected, 1));
    server.dropAll();
    ASSERT_TRUE(waitForEvents(Kind::connected, 2));
    const auto received = eventsSoFar();
    EXPECT_EQ(received.at(1).kind, Kind::disconnected);
    // Index 1 lies between the two connected events: connected, disconnected, connected.
    EXPECT_EQ(received.at(1).reason, "The network connection was lost.");
    EXPECT_EQ(server.snapshot().connectionsAccepted, 2u);
}

TEST_F(ReverbClientIntegrationTest, ARefusedSubscriptionIsLoggedAndTheSocketKept) {
    // A server that pings a client quiet for a moment: the answer to a ping sent after the refusal
    // shows that the client read on past the refusal on the same socket.
    PusherServerOptions pinging;
    // The server pings after 100 ms of idleness, so pings keep arriving after the refusal.
    pinging.pingWhenIdle = 100ms;
    PusherTestServer refusing(pinging);
    refusing.setRefuseSubscriptions(true);
    start(ReverbSettings{refusing.options().key, "127.0.0.1", refusing.wsPort(), "http"}, options());
    ASSERT_TRUE(waitForLine("[ERROR] Reverb error: "));
    // Pongs answer pings in turn: one more than the pings sent so far answers a later one.
    const auto pingsSoFar = refusing.snapshot().pingsSent;
    ASSERT_TRUE(refusing.waitFor(
        [&](const auto& s) {
            // The wait also ends if the client reconnected or the socket closed, so a failure
            // shows up in the checks below instead of running out the limit.
            return s.pongsReceived > pingsSoFar || s.connectionsAccepted > 1 || s.openSockets != 1;
        },
        hangBound));
    const auto seen = refusing.snapshot();
    EXPECT_GT(seen.pongsReceived, pingsSoFar);
    EXPECT_EQ(seen.connectionsAccepted, 1u);
    EXPECT_EQ(seen.openSockets, 1u);
    // A refused subscription raises no connected event.
    EXPECT_TRUE(eventsSoFar().empty());
    onLoop([this] { client->stop(); });
}

TEST_F(ReverbClientIntegrationTest, AnHtmlPageWhereTheWebSocketShouldBeIsExplained) {
    server.setRefuseUpgrade(true);
    // The first backoff stops the client, so exactly one attempt is made and the server refuses
    // exactly one upgrade.
    start(plain(), options([this](ReverbClient::Seconds) -> Awaitable<void> {
              client->stop();
              co_return;
          }));
    ASSERT_TRUE(waitForEvents(Kind::disconnected, 1));
    EXPECT_EQ(eventsSoFar()[0].reason,
              "HTTP -1: Expected a WebSocket at 127.0.0.1:" + std::to_string(server.wsPort()) +
                  " but got an HTML page. Is Reverb running, and is something else using "
                  "that port?");
    EXPECT_EQ(server.snapshot().upgradesRefused, 1u);
}

} // namespace
} // namespace varnel::testing
