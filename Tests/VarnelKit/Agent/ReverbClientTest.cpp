// The connection side of the real-time client: URL, back-off, the connect loop's life cycle and
// the keepalive, against fake sockets.
#include "ReverbClientFixture.hpp"
#include "VarnelKit/TestSupport.hpp"

#include <cmath>
#include <regex>
#include <set>

namespace varnel::testing {
namespace {

using APIError = VarnelAPIClient::APIError;

// Key "K" is fixed so every expected URL ends in "/app/K"; only scheme, host and port vary between
// cases.
ReverbSettings endpoint(std::string scheme, std::string host = "rt.example.com", std::int64_t port = 443) {
    return ReverbSettings{"K", std::move(host), port, std::move(scheme)};
}

// A fresh loop per call keeps cases apart. Device id 7 appears as "private-device.7" below; the
// two null arguments are enough to build a URL.
std::string urlOf(const ReverbSettings& settings) {
    AgentLoop loop;
    auto client = ReverbClient::make(loop.executor(), settings, 7, nullptr, nullptr);
    return std::string(client->socketURL().buffer());
}

TEST(ReverbClientURL, SchemeHostPortPathAndQuery) {
    // The query is the same for every endpoint, so each case differs only in scheme, authority and
    // path.
    const std::string query = "?protocol=7&client=varnel-agent&version=1.0.4";
    // Only lowercase "https" and "wss" give "wss"; the loop below shows the match is
    // case-sensitive, and an empty scheme also falls back to "ws".
    EXPECT_EQ(urlOf(endpoint("https")), "wss://rt.example.com:443/app/K" + query);
    EXPECT_EQ(urlOf(endpoint("wss")), "wss://rt.example.com:443/app/K" + query);
    for (const char* plain : {"http", "ws", "HTTPS", "WSS", ""}) {
        EXPECT_EQ(urlOf(endpoint(plain)), "ws://rt.example.com:443/app/K" + query) << plain;
    }
    // An IPv4 literal goes in as given.
    EXPECT_EQ(urlOf(endpoint("http", "127.0.0.1", 80)), "ws://127.0.0.1:80/app/K" + query);
    // An IPv6 literal is bracketed whether it arrives bare ("::1") or already bracketed, and is
    // never bracketed twice.
    EXPECT_EQ(urlOf(endpoint("http", "::1", 8080)), "ws://[::1]:8080/app/K" + query);
    EXPECT_EQ(urlOf(endpoint("https", "[2001:db8::5]", 6001)), "wss://[2001:db8::5]:6001/app/K" + query);
    // A key cannot add path segments of its own.
    EXPECT_EQ(urlOf(ReverbSettings{"a/b", "h", 1, "ws"}), "ws://h:1/app/a%2Fb" + query);

    // The channel name comes from the device id alone: 7 gives "private-device.7".
    AgentLoop loop;
    EXPECT_EQ(ReverbClient::make(loop.executor(), endpoint("ws"), 7, nullptr, nullptr)->channelName(),
              "private-device.7");
}

// make() accepts these settings; the error only appears when socketURL() is asked for, which is
// why the connect loop can treat it as a failed attempt.
TEST(ReverbClientURL, SettingsThatFormNoURLAreRefused) {
    AgentLoop loop;
    // Port 65536 is one past the largest 16-bit port, and -1 is below zero; "[not-v6]" is
    // bracketed but holds no IPv6 address.
    for (const auto& settings : {endpoint("ws", ""), endpoint("ws", "bad host"), endpoint("ws", "h", -1),
                                 endpoint("ws", "h", 65536), endpoint("ws", "[not-v6]")}) {
        auto client = ReverbClient::make(loop.executor(), settings, 7, nullptr, nullptr);
        const auto error = thrownBy<APIError>([&] { (void)client->socketURL(); });
        ASSERT_TRUE(error) << settings.host;
        // The refusal is shaped like an HTTP failure with status -1, so it prints as "HTTP -1:
        // Invalid Reverb URL" in disconnect reasons.
        EXPECT_EQ(error->kind(), APIError::Kind::http);
        EXPECT_EQ(error->status(), -1);
        EXPECT_EQ(error->body(), "Invalid Reverb URL");
    }
}

// Attempt n waits 0.25·2^(n-1) seconds plus up to 0.3 s of jitter, capped at 60. Attempt 8 gives
// 32 s; attempt 9 would be 64, so it and every later attempt get 60.
TEST(ReverbClientBackoff, DoublesFromAQuarterSecondAndCapsAtSixtyWithJitter) {
    for (std::int64_t attempt = 1; attempt <= 12; ++attempt) {
        const double base = std::min(0.25 * std::pow(2.0, static_cast<double>(attempt - 1)), 60.0);
        // 200 draws per attempt make a jitter outside [0, 0.3] very likely to show up.
        for (int draw = 0; draw < 200; ++draw) {
            const double delay = ReverbClient::reconnectDelay(attempt);
            ASSERT_GE(delay, base) << attempt;
            ASSERT_LE(delay, base + 0.3) << attempt;
        }
    }
    // For attempts this large, 2^(n-1) overflows to infinity, and INT64_MAX is the extreme; the
    // delay must still be finite and land in the capped band.
    for (const std::int64_t attempt : {std::int64_t{1000}, std::int64_t{1} << 40, std::int64_t{INT64_MAX}}) {
        const double delay = ReverbClient::reconnectDelay(attempt);
        EXPECT_TRUE(std::isfinite(delay));
        EXPECT_GE(delay, 60.0);
        EXPECT_LE(delay, 60.3);
    }
    // Attempt 3 has base 1.0, so twenty draws must mostly differ only in their jitter.
    std::set<double> draws;
    for (int draw = 0; draw < 20; ++draw)
        draws.insert(ReverbClient::reconnectDelay(3));
    EXPECT_GT(draws.size(), 10u) << "the jitter should be drawn afresh on every call";
}

class ReverbClientLoopTest : public ReverbClientFixture {
protected:
    // One attempt only: the first back-off stops the client, so the failure is seen exactly once.
    ReverbClient::Options stopAtFirstFailure() {
        // Replacing backoffSleep makes the first failed attempt stop the client from inside its
        // own sleep, so the loop ends after exactly one attempt.
        auto options = instantOptions();
        options.backoffSleep = [this](ReverbClient::Seconds) -> Awaitable<void> {
            client->stop();
            co_return;
        };
        return options;
    }
};

TEST_F(ReverbClientLoopTest, SubscribesWithTheSignatureTheServerGave) {
    serveChannel();
    makeClient(instantOptions());
    start();
    // The first handler event marks the end of the connect sequence: socket open, auth request,
    // subscribe.
    ASSERT_TRUE(waitFor([this] { return !events.empty(); }));

    onLoop([this] {
        ASSERT_EQ(http->requests.size(), 1u);
        // The auth request carries the socket id the server announced ("123.456") and the channel
        // built from device id 7.
        EXPECT_EQ(http->requests[0].url, "https://varnel.test/api/broadcasting/auth");
        EXPECT_EQ(json::parse(*http->requests[0].body),
                  json::parse(R"({"socket_id":"123.456","channel_name":"private-device.7"})"));
        // The subscribe frame is the only frame sent, and its auth is the server's
        // "app-key:signature" reply passed on unchanged.
        ASSERT_EQ(connector->last()->sent.size(), 1u);
        EXPECT_EQ(json::parse(connector->last()->sent[0]),
                  json::parse(R"({"event":"pusher:subscribe","data":{"channel":"private-device.7",)"
                              R"("auth":"app-key:signature"}})"));
        EXPECT_EQ(events[0].kind, Kind::connected);
    });
    // linesWithoutConnecting leaves out the "Reverb connecting to" line, which is checked on its
    // own just below.
    EXPECT_EQ(linesWithoutConnecting(), (std::vector<std::string>{"[DEBUG] Reverb socket id 123.456",
                                                                  "[INFO] Subscribed to private-device.7"}));
    EXPECT_TRUE(
        logger->contains("[INFO] Reverb connecting to "
                         "ws://127.0.0.1:8080/app/app-key?protocol=7&client=varnel-agent&version=1.0.4"));
    // The line is written before the handler hears of the subscription.
    EXPECT_EQ(logLinesAtEvent[0], logger->messages().size());
}

TEST_F(ReverbClientLoopTest, LogsEachBackoffTierOnceWithExactTexts) {
    // Every open fails the same way, so each attempt is a failure with the same reason text.
    connector->openFailure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
    std::vector<double> delays;
    auto options = instantOptions();
    // Each sleep records the delay it was asked for; the eighth stops the client, so exactly eight
    // attempts are made.
    options.backoffSleep = [this, &delays](ReverbClient::Seconds delay) -> Awaitable<void> {
        delays.push_back(delay.count());
        if (delays.size() == 8)
            client->stop();
        co_return;
    };
    makeClient(options);
    start();
    ASSERT_TRUE(waitFor([&] { return delays.size() == 8; }));
    stopAndWait();

    // Delays are formatted the way the log prints them, to one decimal: a delay of 0.67 reads
    // "0.7".
    const auto tenths = [&](std::size_t i) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", delays[i]);
        return std::string(text);
    };
    // The log tiers are: the first failure is an ERROR; failures 2 to 5 are DEBUG lines naming the
    // next delay, so retry 2 shows delays[1]; failure 6 writes the quiet notice once; failures 7
    // and 8 write nothing.
    const std::string reason = "Could not connect to the server.";
    EXPECT_EQ(
        linesWithoutConnecting(),
        (std::vector<std::string>{
            "[ERROR] Can't open a live connection to 127.0.0.1:8080. Labels will still print, checked every "
            "15 seconds rather than arriving the moment they're sent.",
            "[DEBUG] Live connection retry 2 failed (" + reason + "); next in " + tenths(1) + "s",
            "[DEBUG] Live connection retry 3 failed (" + reason + "); next in " + tenths(2) + "s",
            "[DEBUG] Live connection retry 4 failed (" + reason + "); next in " + tenths(3) + "s",
            "[DEBUG] Live connection retry 5 failed (" + reason + "); next in " + tenths(4) + "s",
            "[DEBUG] Live connection still unavailable; retrying quietly from here. The next log entry will "
            "be when it succeeds.",
        }));
    // delays[i] follows attempt i+1, so its base is 0.25·2^i: 0.25, 0.5, 1, 2 and so on.
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const double base = std::min(0.25 * std::pow(2.0, static_cast<double>(i)), 60.0);
        EXPECT_GE(delays[i], base);
        EXPECT_LE(delays[i], base + 0.3);
    }
    // Every attempt, quiet or not, tells the handler; none is made after the stop.
    EXPECT_EQ(countEvents(Kind::disconnected), 8u);
    onLoop([this, reason] { EXPECT_EQ(events.back().reason, reason); });
    // The fake connector makes one socket per attempt, failed opens included, so eight sockets
    // means eight attempts and none after the stop.
    EXPECT_EQ(socketCount(), 8u);
}

TEST_F(ReverbClientLoopTest, SettingsThatFormNoURLAreAFailedAttempt) {
    // An empty host cannot form a URL, yet the attempt is still counted and logged; the ERROR line
    // shows the empty host before ":8080".
    settings.host = "";
    makeClient(stopAtFirstFailure());
    start();
    ASSERT_TRUE(waitFor([this] { return !events.empty(); }));
    onLoop([this] { EXPECT_EQ(events[0].reason, "HTTP -1: Invalid Reverb URL"); });
    EXPECT_EQ(countLines("[ERROR] Can't open a live connection to :8080."), 1u);
    // The URL fails before any open, so no socket is ever made.
    EXPECT_EQ(socketCount(), 0u);
}

TEST_F(ReverbClientLoopTest, StartIsIdempotentAndStopBeforeStartOnlyClearsFlags) {
    serveChannel();
    makeClient(instantOptions());
    // Stopping before any start writes no log and opens nothing.
    stop();
    EXPECT_TRUE(logger->messages().empty());
    EXPECT_EQ(socketCount(), 0u);

    // A second start while the loop runs adds no loop: one socket and one connecting line.
    start();
    start();
    ASSERT_TRUE(waitFor([this] { return !events.empty(); }));
    stopAndWait();
    EXPECT_EQ(socketCount(), 1u);
    EXPECT_EQ(countLines("Reverb connecting to"), 1u);
}

TEST_F(ReverbClientLoopTest, StopDuringBackoffMakesNoFurtherAttempt) {
    connector->openFailure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
    auto wake = std::make_shared<AsyncEvent>(loop.loop().executor());
    bool sleeping = false;
    auto options = instantOptions();
    // The sleep ignores cancellation, so stop() cannot cut it short; once woken, the loop must
    // notice the stop by itself and make no second attempt.
    options.backoffSleep = [wake, &sleeping](ReverbClient::Seconds) -> Awaitable<void> {
        sleeping = true;
        co_await wake->waitIgnoringCancellation();
    };
    makeClient(options);
    start();
    ASSERT_TRUE(waitFor([&] { return sleeping; }));
    stop();
    // The wake-up is set on the loop, after stop() has been called from the test thread.
    onLoop([wake] { wake->set(); });
    stopAndWait();
    EXPECT_EQ(socketCount(), 1u);
    EXPECT_EQ(countEvents(Kind::disconnected), 1u);
}

// The restart a "device.reconnect" asks for: stop() and start() at once, while the old loop is
// still waiting, once on its closed socket and once in its back-off sleep. Either way one loop
// must remain.
TEST_F(ReverbClientLoopTest, StopThenStartLeavesOneLoop) {
    serveChannel();
    makeClient(instantOptions());
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    // Both calls run in the same turn of the loop, so the old loop is still parked on its socket
    // when start() runs.
    onLoop([this] {
        client->stop();
        client->start();
    });
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 2; }));
    onLoop([this] {
        // The first socket is closed with 1001, the WebSocket "going away" code, and the second
        // stays open.
        EXPECT_EQ(connector->sockets[0]->closeCode, std::optional<std::uint16_t>(1001));
        EXPECT_FALSE(connector->sockets[1]->isClosed());
    });
    stopAndWait();
    EXPECT_EQ(socketCount(), 2u);
    // A close that the client chose itself is not reported as a disconnect and is not logged as an
    // outage.
    EXPECT_EQ(countEvents(Kind::disconnected), 0u);
    EXPECT_EQ(countLines("Live connection"), 0u);
    EXPECT_EQ(countLines("[ERROR]"), 0u);
}

TEST_F(ReverbClientLoopTest, StopThenStartDuringBackoffLeavesOneLoop) {
    connector->openFailure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
    auto wake = std::make_shared<AsyncEvent>(loop.loop().executor());
    int sleeps = 0;
    auto options = instantOptions();
    // Only the old loop ever sleeps here; the new loop connects on its first try, because
    // openFailure is cleared before the restart.
    options.backoffSleep = [wake, &sleeps](ReverbClient::Seconds) -> Awaitable<void> {
        ++sleeps;
        co_await wake->waitIgnoringCancellation();
    };
    serveChannel();
    makeClient(options);
    start();
    ASSERT_TRUE(waitFor([&] { return sleeps == 1; }));
    onLoop([this] {
        connector->openFailure = nullptr;
        client->stop();
        client->start();
    });
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    // Waking the old sleep only after the new loop has connected must not let the old loop make an
    // attempt: two sockets in total, one sleep.
    onLoop([wake] { wake->set(); });
    stopAndWait();
    EXPECT_EQ(socketCount(), 2u);
    EXPECT_EQ(sleeps, 1);
}

TEST_F(ReverbClientLoopTest, StopWhileAFrameIsHandledEndsWithoutAFailure) {
    serveChannel();
    // holdJobs keeps the job handler from returning, so stop() lands while a frame is still being
    // handled.
    holdJobs = std::make_shared<AsyncEvent>(loop.loop().executor());
    makeClient(instantOptions());
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    onLoop([this] { connector->last()->pushText(R"({"event":"job.created","data":{"job_id":5}})"); });
    ASSERT_TRUE(waitFor([this] { return insideHandler; }));
    stop();
    // Releasing the handler after the stop must end the loop quietly, with the socket closed as
    // going away.
    onLoop([this] { holdJobs->set(); });
    stopAndWait();
    EXPECT_EQ(countEvents(Kind::disconnected), 0u);
    EXPECT_EQ(countLines("[ERROR]"), 0u);
    EXPECT_EQ(socketCount(), 1u);
    onLoop([this] { EXPECT_EQ(connector->last()->closeCode, std::optional<std::uint16_t>(1001)); });
}

TEST_F(ReverbClientLoopTest, StopWhileOpeningIsHonoured) {
    // hangOnOpen keeps the open from ever completing; stop() alone has to end the attempt.
    connector->hangOnOpen = true;
    makeClient(instantOptions());
    start();
    ASSERT_TRUE(waitFor([this] { return connector->sockets.size() == 1; }));
    stop();
    // stopAndWait returning shows the hung open was abandoned; it is not counted as a failure or
    // logged.
    stopAndWait();
    EXPECT_EQ(socketCount(), 1u);
    EXPECT_EQ(countEvents(Kind::disconnected), 0u);
    EXPECT_EQ(countLines("Live connection"), 0u);
    EXPECT_EQ(countLines("[ERROR]"), 0u);
}

TEST_F(ReverbClientLoopTest, ADroppedSocketIsReportedAndReconnected) {
    serveChannel();
    makeClient(instantOptions());
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    onLoop([this] {
        // Losing a live socket is a failure like any other: it is reported with its reason, then
        // the loop reconnects.
        connector->last()->drop(
            std::make_exception_ptr(TransportError(TransportError::Code::connectionLost)));
    });
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 2; }));
    EXPECT_EQ(socketCount(), 2u);
    onLoop([this] {
        // The events are connected, disconnected, connected, in that order.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].kind, Kind::disconnected);
        EXPECT_EQ(events[1].reason, "The network connection was lost.");
    });
}

TEST_F(ReverbClientLoopTest, ASubscriptionRestartsTheAttemptCounter) {
    connector->openFailure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
    int sleeps = 0;
    auto options = instantOptions();
    // Sleeps 1 and 2 follow failed opens; after the second, opens succeed. Sleep 4 comes from the
    // second outage and stops the client.
    options.backoffSleep = [this, &sleeps](ReverbClient::Seconds) -> Awaitable<void> {
        if (++sleeps == 2)
            connector->openFailure = nullptr;
        if (sleeps == 4)
            client->stop();
        co_return;
    };
    serveChannel();
    makeClient(options);
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    // The success that ends an outage is logged as restored, after one "retry 2" line.
    EXPECT_EQ(countLines("[INFO] Live connection to Varnel restored."), 1u);
    EXPECT_EQ(countLines("Live connection retry 2 failed"), 1u);

    // The next outage is a new one: its first failure is the error line again, not "retry 3".
    onLoop([this] {
        // Opens fail again before the drop, so the reconnect after the drop starts a new outage.
        connector->openFailure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
        connector->last()->drop(
            std::make_exception_ptr(TransportError(TransportError::Code::connectionLost)));
    });
    ASSERT_TRUE(waitFor([&] { return sleeps == 4; }));
    EXPECT_EQ(countLines("[ERROR] Can't open a live connection"), 2u);
    // Four failures were made in total, yet the second outage restarts the numbering, so "retry 3"
    // never appears.
    EXPECT_EQ(countLines("Live connection retry 3"), 0u);
}

TEST_F(ReverbClientLoopTest, RefusalsOnTheWayToTheChannelAreFailedAttempts) {
    struct Case {
        std::function<void()> arrange;
        std::string reason;
    };
    const std::string html =
        "Expected a WebSocket at 127.0.0.1:8080 but got an HTML page. Is Reverb running, and is "
        "something else using that port?";
    const std::vector<Case> cases = {
        {[this] {
             // A 403 from the broadcasting auth endpoint reads as the device's access having been
             // removed.
             http->reply = HttpResponse{403, {}, "{}"};
         },
         "This Mac's access was removed. Set it up again to reconnect."},
        {[this] {
             // An established event with no socket_id cannot be authorised, so the attempt fails
             // as a malformed response.
             connector->onOpen = [](FakeWebSocket& s) {
                 s.pushText(R"({"event":"pusher:connection_established"})");
             };
         },
         "Malformed response: connection_established without socket_id"},
        {[this] {
             // An upgrade answered by an HTML page (status 200) gets the hint about another
             // service using the port, shaped as an HTTP -1 error.
             connector->openFailure = std::make_exception_ptr(
                 WebSocketUpgradeRefused(200, "<!DOCTYPE html>\n<HTML><body>It works!</body></HTML>"));
         },
         "HTTP -1: " + html},
        {[this] {
             // A plain refused upgrade that is not HTML gets the generic bad-response text.
             connector->openFailure = std::make_exception_ptr(WebSocketUpgradeRefused(404, "Not Found"));
         },
         "There was a bad response from the server."},
        {[this] {
             // An HTML page arriving as the first text frame after the open gets the same hint as
             // a refused upgrade.
             connector->onOpen = [](FakeWebSocket& s) { s.pushText("<!doctype html><title>x</title>"); };
         },
         "HTTP -1: " + html},
    };
    for (const auto& testCase : cases) {
        // A fresh connector per case drops the previous case's onOpen and openFailure, so
        // serveChannel has to be set up again on it.
        connector = std::make_shared<FakeWebSocketConnector>(loop.loop().executor());
        serveChannel();
        // The HTTP reply is reset because the first case leaves a 403 in place.
        http->reply = HttpResponse{200, {}, R"({"auth":"app-key:signature"})"};
        testCase.arrange();
        // Clearing events makes events[0] this case's failure.
        events.clear();
        makeClient(stopAtFirstFailure());
        start();
        ASSERT_TRUE(waitFor([this] { return !events.empty(); })) << testCase.reason;
        onLoop([&] {
            EXPECT_EQ(events[0].kind, Kind::disconnected);
            EXPECT_EQ(events[0].reason, testCase.reason);
        });
    }
}

// Keepalive, with the 30 s and 120 s scaled down, though not so far that a stall of the loop
// changes what it does: the keepalive looks every 50 ms and pings after 50 ms of silence, so the
// look that pings finds at most twice that plus the stall, and a stall of up to 1.1 s leaves the
// close at 1.2 s to a later look.
class ReverbClientKeepaliveTest : public ReverbClientFixture {
protected:
    // These replace the 30 s interval and 120 s limit.
    static constexpr auto interval = 50ms;
    static constexpr auto silenceLimit = 1200ms;

    // limit can be raised, for example to hangBound, when a case is not meant to reach the close.
    ReverbClient::Options keepaliveOptions(std::chrono::milliseconds limit = silenceLimit) {
        auto options = instantOptions();
        options.keepaliveInterval = interval;
        options.silenceLimit = limit;
        return options;
    }
    // Sent frames are compared against this exact text, so the client's ping must match it byte
    // for byte.
    const std::string ping = R"({"event":"pusher:ping","data":{}})";

    // Zero until the socket is opened: a wait may ask before the client's first attempt.
    std::size_t pingsOnLoop(std::size_t socket) const {
        // The socket may not exist yet, so an index past the end counts as no pings.
        if (socket >= connector->sockets.size())
            return 0;
        const auto& sent = connector->sockets[socket]->sent;
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), ping));
    }
    std::size_t pingsOn(std::size_t socket) {
        return onLoop([this, socket] { return pingsOnLoop(socket); });
    }
    // Calls `onPing` for every ping the client sends; the channel is served as before.
    void watchPings(std::function<void(FakeWebSocket&)> onPing) {
        // The previous onSend is captured by value before it is replaced, and every frame is still
        // passed to it, so the subscribe is answered as before.
        connector->onSend = [this, subscribe = connector->onSend, onPing](FakeWebSocket& s,
                                                                          const std::string& frame) {
            if (frame == ping)
                onPing(s);
            subscribe(s, frame);
        };
    }
};

TEST_F(ReverbClientKeepaliveTest, ASilentServerIsPingedThenClosedThenReconnected) {
    serveChannel();
    std::chrono::steady_clock::time_point openedAt, firstPingAt;
    // Only the first socket's open is timed; the reconnect after the close must not move the start
    // of the measured silence.
    connector->onOpen = [&](FakeWebSocket& s) {
        if (connector->sockets.size() == 1)
            openedAt = std::chrono::steady_clock::now();
        s.pushText(connectionEstablished);
    };
    // The default time_point marks "no ping yet", so only the first ping is recorded.
    watchPings([&](FakeWebSocket&) {
        if (firstPingAt == std::chrono::steady_clock::time_point())
            firstPingAt = std::chrono::steady_clock::now();
    });
    makeClient(keepaliveOptions());
    start();
    // A second socket means the silent first one was closed and the client reconnected.
    ASSERT_TRUE(waitFor([this] { return connector->sockets.size() == 2; }));
    stop();

    EXPECT_GE(pingsOn(0), 1u);
    // The silence the client measures began after the socket opened.
    EXPECT_GE(firstPingAt - openedAt, interval) << "pinged before the first interval had passed";
    onLoop([this] {
        EXPECT_EQ(connector->sockets[0]->closeCode, std::optional<std::uint16_t>(1001));
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[1].kind, Kind::disconnected);
    });
    // The whole seconds of the silence, which passed the limit; a stall may add to them.
    const std::regex timeout(R"(^\[ERROR\] Reverb silent for (\d+)s; treating the socket as dead$)");
    std::vector<long> silentSeconds;
    for (const auto& line : logger->messages()) {
        std::smatch match;
        if (std::regex_match(line, match, timeout))
            silentSeconds.push_back(std::stol(match[1]));
    }
    ASSERT_EQ(silentSeconds.size(), 1u) << ::testing::PrintToString(logger->messages());
    // 1200 ms truncated to seconds is 1, the lowest the line may show.
    EXPECT_GE(silentSeconds[0], std::chrono::duration_cast<std::chrono::seconds>(silenceLimit).count());
    // A value at or above hangBound's seconds would point to milliseconds, or to a silence far
    // beyond anything the wait allowed.
    EXPECT_LT(silentSeconds[0], hangBound.count()) << "not in seconds";
}

TEST_F(ReverbClientKeepaliveTest, AQuietHealthyConnectionIsPingedAndKept) {
    serveChannel();
    std::vector<std::chrono::steady_clock::time_point> pingedAt;
    // Pings are timed only on the first socket, and every ping is answered with a pong.
    watchPings([&](FakeWebSocket& s) {
        if (&s == connector->sockets.front().get())
            pingedAt.push_back(std::chrono::steady_clock::now());
        s.pushText(R"({"event":"pusher:pong","data":{}})");
    });
    makeClient(keepaliveOptions());
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    // Every frame since then is a pong.
    const auto lastOtherFrame = std::chrono::steady_clock::now();
    // Two pings sent once the silence limit had passed since the last other frame: the look that
    // sent the second came after the first, when the client would have found the socket silent
    // beyond the limit had it not counted the pongs.
    ASSERT_TRUE(waitFor([&] {
        // This counts pings sent after limit time had passed since the last non-pong frame. The
        // wait also ends if the socket closes, so a wrong close fails at once instead of hanging.
        const auto late = std::count_if(pingedAt.begin(), pingedAt.end(),
                                        [&](auto at) { return at > lastOtherFrame + silenceLimit; });
        return late >= 2 || connector->sockets.front()->isClosed();
    }));
    // The pongs alone must keep the connection: no close, no reconnect, no silence line and no
    // unhandled-event line.
    EXPECT_EQ(socketCount(), 1u);
    onLoop([this] { EXPECT_FALSE(connector->sockets[0]->isClosed()); });
    EXPECT_EQ(countLines("silent"), 0u);
    EXPECT_EQ(countLines("Unhandled"), 0u) << "a pong is no unknown event";
}

TEST_F(ReverbClientKeepaliveTest, BinaryFramesCountAsTrafficAndAreDropped) {
    serveChannel();
    // How long the client had taken no frame when it pinged: at least the silence it measured.
    std::vector<std::chrono::steady_clock::duration> quietBeforePing;
    watchPings([&](FakeWebSocket& s) {
        // lastTakenAt is when the client last took a frame from this socket, so the difference is
        // the silence it measured before pinging.
        quietBeforePing.push_back(std::chrono::steady_clock::now() - s.lastTakenAt);
    });
    // Closing is not what this is about: the silence limit is never reached.
    makeClient(keepaliveOptions(hangBound));
    start();
    ASSERT_TRUE(waitFor([this] { return eventsOnLoop(Kind::connected) == 1; }));
    // Binary traffic every 10 ms for about half a second: no ping is needed and nothing is closed.
    loop.run([](std::shared_ptr<FakeWebSocket> socket) -> Awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 50; ++i) {
            socket->pushBinary(std::string("\x00\x01", 2));
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }(onLoop([this] { return connector->last(); })));
    // A ping only where a stall of the loop held the frames back for longer than the interval.
    onLoop([&] {
        // Any ping that was sent must have followed more than one interval without a frame, which
        // can only happen when the loop stalled.
        for (const auto quiet : quietBeforePing)
            EXPECT_GT(quiet, interval) << "pinged while binary frames came";
    });
    EXPECT_EQ(socketCount(), 1u);
    onLoop([this] { EXPECT_FALSE(connector->sockets[0]->isClosed()); });
    // Binary frames raise no handler event: the only event is the connection.
    EXPECT_EQ(onLoop([this] { return events.size(); }), 1u);
    // Binary frames write no log lines; only the socket id and subscription lines remain.
    EXPECT_EQ(linesWithoutConnecting().size(), 2u) << "socket id and subscription lines only";
}

} // namespace
} // namespace varnel::testing
