/*
 * Exercises VarnelAPIClient against a fake transport that records every request and returns a set
 * reply or failure. It checks URL joining, authentication headers, how each status becomes an
 * APIError kind and text, per-request timeouts, decoding limits, and that large replies are
 * decoded off the loop. The fixture starts an AgentLoop thread in SetUp. Each test builds a client
 * over the shared fake, sets the reply with answer, then runs calls with blockOn or captures the
 * thrown APIError with errorOf. A few tests use a loopback server with the curl transport instead,
 * or a loop the test thread polls itself, and the last ones cover update equality, event batch
 * encoding and the stub URL protocol.
 */
#include "BlockingPoolHold.hpp"
#include "FakeHttpTransport.hpp"
#include "VarnelKit/TestSupport.hpp"
#include "WideJson.hpp"

#include "VarnelKit/Agent/VarnelAPIClient.hpp"
#include "VarnelKit/Platform/CurlHttpTransport.hpp"
#include "VarnelKit/Platform/LoopbackHttpServer.hpp"
#include "VarnelKit/Protocol/JobPayload.hpp"
#include "VarnelKit/Protocol/PendingJob.hpp"
#include "VarnelKit/SelfTest/StubURLProtocol.hpp"
#include "VarnelKit/Support/AgentLoop.hpp"
#include "VarnelKit/Support/OperationCancelled.hpp"
#include "VarnelKit/Support/Task.hpp"
#include "VarnelKit/Support/TransportError.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>

namespace varnel {
namespace {

using APIError = VarnelAPIClient::APIError;
using Kind = APIError::Kind;

class VarnelAPIClientTest : public ::testing::Test {
protected:
    // The loop needs its own thread so that blockOn and thrownBy can wait on it from the test
    // thread; the off-the-loop test builds a separate loop and never starts it.
    void SetUp() override { loop.startThread(); }

    // Every client gets agent version 9.9.9, a 30-second default timeout and the shared fake, so
    // its requests land in fake->requests. Passing std::nullopt builds a client with no token.
    VarnelAPIClient client(std::optional<std::string> token = "secret", std::string base = "https://api.example/") {
        return VarnelAPIClient({Url(base), "9.9.9", std::chrono::duration<double>(30.0)}, std::move(token), fake);
    }

    // The reply stays set until the next answer, so several requests in a row each get the same
    // status and body, with no headers.
    void answer(int status, std::string body) { fake->reply = HttpResponse{status, {}, std::move(body)}; }

    // Runs the call on the loop and unwraps the APIError that thrownBy caught; the call is
    // expected to throw one.
    template <class T> APIError errorOf(Awaitable<T> call) { return testing::thrownBy<APIError>(loop, std::move(call)).value(); }

    AgentLoop loop;
    // Shared by every client the fixture builds, so tests set replies and read recorded requests
    // through this one object.
    std::shared_ptr<testing::FakeHttpTransport> fake = std::make_shared<testing::FakeHttpTransport>();
};

TEST_F(VarnelAPIClientTest, JoinsPathsWithExactlyOneSlash) {
    // A base with no path gains one slash, a base path without a trailing slash gets one added,
    // and a trailing slash is not doubled.
    EXPECT_EQ(VarnelAPIClient::endpoint(Url("https://h.example"), "api/v1/jobs/7").buffer(), "https://h.example/api/v1/jobs/7");
    EXPECT_EQ(VarnelAPIClient::endpoint(Url("https://h.example/x"), "api/v1/jobs/7").buffer(), "https://h.example/x/api/v1/jobs/7");
    EXPECT_EQ(VarnelAPIClient::endpoint(Url("https://h.example/x/"), "api/v1/jobs/7").buffer(), "https://h.example/x/api/v1/jobs/7");
}

TEST_F(VarnelAPIClientTest, WithoutATokenAuthenticatedRequestsFailBeforeAnythingIsSent) {
    auto api = client(std::nullopt);
    // Each authenticated call fails as notAuthenticated; the request list is still empty
    // afterwards, which shows the check happens before anything is sent.
    EXPECT_EQ(errorOf(api.pendingJobs(1)).kind(), Kind::notAuthenticated);
    EXPECT_EQ(errorOf(api.syncPrinters(1, {})).kind(), Kind::notAuthenticated);
    EXPECT_EQ(errorOf(api.reportEvents(1, {})).kind(), Kind::notAuthenticated);
    EXPECT_EQ(errorOf(api.pendingJobs(1)).description(), "No agent token \xE2\x80\x94 this Mac is not enrolled");
    EXPECT_TRUE(fake->requests.empty());

    // A token set after construction applies to the next request on the same client: the single
    // recorded request carries it as a Bearer header.
    api.setToken("later");
    answer(200, R"({"jobs":[]})");
    EXPECT_TRUE(loop.blockOn(api.pendingJobs(1)).empty());
    ASSERT_EQ(fake->requests.size(), 1u);
    EXPECT_EQ(headerValue(fake->requests[0].headers, "Authorization"), "Bearer later");
}

TEST_F(VarnelAPIClientTest, HeadersAndContentTypeOnlyWithABody) {
    auto api = client();
    answer(200, "");
    loop.blockOn(api.submitResult(5, JobResultRequest::printed({}, {}, 3)));
    answer(200, R"({"jobs":[]})");
    // A negative device id goes into the path as given, so -4 yields devices/-4.
    loop.blockOn(api.pendingJobs(-4));
    ASSERT_EQ(fake->requests.size(), 2u);
    const auto& post = fake->requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url, "https://api.example/api/v1/jobs/5/result");
    // The client's 30.0-second double timeout reaches the request as 30000 ms.
    EXPECT_EQ(post.timeout, std::chrono::milliseconds(30000));
    // Content-Type is in this list only because the POST carries a body; the GET checked below has
    // neither.
    const HttpHeaders expected{{"Accept", "application/json"},
                               {"X-Varnel-Agent-Version", "9.9.9"},
                               {"Authorization", "Bearer secret"},
                               {"Content-Type", "application/json"}};
    EXPECT_EQ(post.headers, expected);
    const auto& get = fake->requests[1];
    EXPECT_EQ(get.url, "https://api.example/api/v1/devices/-4/jobs/pending");
    EXPECT_FALSE(get.body.has_value());
    EXPECT_FALSE(headerValue(get.headers, "Content-Type").has_value());
}

TEST_F(VarnelAPIClientTest, MapsStatusesInOrder) {
    auto api = client();
    answer(299, "");
    // 299 and 204 both count as success for calls that decode nothing; 199 and 300 below both
    // fail.
    EXPECT_NO_THROW(loop.blockOn(api.syncPrinters(1, {})));
    answer(204, "");
    EXPECT_NO_THROW(loop.blockOn(api.submitResult(1, JobResultRequest::printed({}, {}, 1))));

    // 401 maps to credentialRejected whatever the body holds; 403 is checked through its fixed
    // description.
    answer(401, R"({"error_code":"x"})");
    EXPECT_EQ(errorOf(api.job(1)).kind(), Kind::credentialRejected);
    answer(403, "whatever");
    EXPECT_EQ(errorOf(api.job(1)).description(), "This Mac's access was removed. Set it up again to reconnect.");

    answer(410, R"({"error_code":"job_cancelled"})");
    EXPECT_EQ(errorOf(api.job(1)).description(), "Job no longer available (job_cancelled)");
    // With an unparsable body, code() is empty and the description falls back to the word gone. A
    // non-string error_code (7) also leaves code() empty.
    answer(410, "not json");
    const auto gone = errorOf(api.job(1));
    EXPECT_EQ(gone.code(), std::nullopt);
    EXPECT_EQ(gone.description(), "Job no longer available (gone)");
    answer(410, R"({"error_code":7})");
    EXPECT_EQ(errorOf(api.job(1)).code(), std::nullopt);

    answer(426, R"({"minimum_version":"2.0.0"})");
    EXPECT_EQ(errorOf(api.job(1)).description(), "Agent update required (minimum 2.0.0)");
    // A 426 reply without minimum_version reports unknown as its text.
    answer(426, "");
    EXPECT_EQ(errorOf(api.job(1)).text(), "unknown");

    answer(500, "oops");
    EXPECT_EQ(errorOf(api.job(1)).description(), "HTTP 500: oops");
    answer(502, "");
    EXPECT_EQ(errorOf(api.job(1)).description(), "HTTP 502: ");
    // A body that is not valid text is reported as <binary>, while a body that is text is kept
    // exactly, including the spaces around " padded ".
    answer(404, std::string("\xFF\xFE", 2));
    EXPECT_EQ(errorOf(api.job(1)).body(), "<binary>");
    answer(199, " padded ");
    const auto interim = errorOf(api.job(1));
    EXPECT_EQ(interim.status(), 199);
    EXPECT_EQ(interim.body(), " padded ");
    answer(300, "");
    EXPECT_EQ(errorOf(api.syncPrinters(1, {})).status(), 300);
    answer(0, "");
    // A status of 0 appears in the description as -1, with a fixed body text.
    EXPECT_EQ(errorOf(api.job(1)).description(), "HTTP -1: Non-HTTP response");
}

// The description is what gets logged and printed; the body stays whole for the callers that read
// it. A server's page of megabytes is quoted in at most serverTextLimit characters, on one line
// without the controls that would retitle or clear a terminal; so are its other texts.
TEST_F(VarnelAPIClientTest, DescriptionsQuoteTheServersTextBoundedOnOneCleanLine) {
    auto api = client();
    const std::string page = std::string(5 * 1024 * 1024, 'x');
    answer(500, page);
    const auto huge = errorOf(api.job(1));
    EXPECT_EQ(huge.body(), page);
    // With limit L = serverTextLimit, a longer body keeps L-1 characters and one closing marker,
    // so the quote is never longer than L. body() still returns all 5 MiB.
    EXPECT_EQ(huge.description(), "HTTP 500: " + std::string(APIError::serverTextLimit - 1, 'x') + "\xE2\x80\xA6");
    // Right at the limit nothing is cut.
    answer(500, page.substr(0, APIError::serverTextLimit));
    EXPECT_EQ(errorOf(api.job(1)).description(), "HTTP 500: " + page.substr(0, APIError::serverTextLimit));

    const std::string fffd = "\xEF\xBF\xBD";
    // Each control character (ESC, BEL, CR, LF) becomes one fffd sequence and printable ones stay.
    // So ESC ] 0 ; owned BEL ESC [2J CR fake LF line reads fffd ]0;owned fffd fffd [2J fffd fake
    // fffd line, while body() keeps the raw bytes.
    answer(503, "\x1B]0;owned\x07\x1B[2J\rfake\nline");
    const auto escapes = errorOf(api.job(1));
    EXPECT_EQ(escapes.description(), "HTTP 503: " + fffd + "]0;owned" + fffd + fffd + "[2J" + fffd + "fake" + fffd + "line");
    EXPECT_EQ(escapes.body(), "\x1B]0;owned\x07\x1B[2J\rfake\nline");

    answer(426, R"({"minimum_version":"2.0\u001b[2J"})");
    const auto upgrade = errorOf(api.job(1));
    EXPECT_EQ(upgrade.description(), "Agent update required (minimum 2.0" + fffd + "[2J)");
    EXPECT_EQ(upgrade.text(), "2.0\x1B[2J");
    // CR and LF inside error_code become two fffd sequences in the description.
    answer(410, R"({"error_code":"gone\r\n"})");
    EXPECT_EQ(errorOf(api.job(1)).description(), "Job no longer available (gone" + fffd + fffd + ")");
}

TEST_F(VarnelAPIClientTest, TransportFailuresReachTheCallerUnchanged) {
    auto api = client();
    // The fake throws this failure instead of replying; the client passes it on as the same
    // TransportError, not wrapped in an APIError.
    fake->failure = std::make_exception_ptr(TransportError(TransportError::Code::cannotConnect));
    EXPECT_EQ(testing::thrownBy<TransportError>(loop, api.job(1)).value().code(), TransportError::Code::cannotConnect);
}

TEST_F(VarnelAPIClientTest, AnEventsReportMayCarryATimeOutOfItsOwn) {
    auto api = client();
    answer(204, "");
    // Only the call that passes its own timeout uses it; the later report and the printer sync
    // fall back to the client's 30 s.
    loop.blockOn(api.reportEvents(7, {}, std::chrono::milliseconds(2000)));
    loop.blockOn(api.reportEvents(7, {}));
    loop.blockOn(api.syncPrinters(7, {}));
    ASSERT_EQ(fake->requests.size(), 3u);
    EXPECT_EQ(fake->requests[0].timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(fake->requests[1].timeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(fake->requests[2].timeout, std::chrono::milliseconds(30000));
}

TEST_F(VarnelAPIClientTest, TheEventsTimeOutBoundsTheRealRequest) {
    // The server takes each connection and never answers, so only a timeout can end the request.
    testing::LoopbackHttpServer server(
        [](testing::LoopbackHttpServer::Connection& connection, const std::string&) { connection.holdSilently(); });
    VarnelAPIClient api({Url(server.url()), "9.9.9", std::chrono::duration<double>(30.0)}, "secret",
                        std::make_shared<CurlHttpTransport>());
    const auto start = std::chrono::steady_clock::now();
    // Runs against the real curl transport with a 200 ms limit, which must surface as
    // TransportError timedOut.
    const auto error = testing::thrownBy<TransportError>(loop, api.reportEvents(7, {}, std::chrono::milliseconds(200)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), TransportError::Code::timedOut);
    // The request's own limit cut it, not the client's 30 s: that would have taken longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Never answered: the server may read the request after the client gave up on it.
    EXPECT_TRUE(server.waitForRequests(1, testing::hangBound));
    // Exactly one request reached the server, so the timed-out request was not sent a second time.
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(VarnelAPIClientTest, DecodedRepliesFailAsDecodingErrors) {
    auto api = client();
    // An empty 200 body fails as a decoding error for calls that must decode a reply, not as an
    // empty result.
    answer(200, "");
    EXPECT_EQ(errorOf(api.pendingJobs(1)).kind(), Kind::decoding);
    EXPECT_EQ(errorOf(api.assignedPrinters(1)).kind(), Kind::decoding);
    answer(200, R"({"token":"t"})");
    // A reply holding only a token still fails to decode as a channel authorization.
    EXPECT_EQ(errorOf(api.authorizeChannel("1.2", "private-device.1")).kind(), Kind::decoding);
    // A date with no time part is rejected, and the reason is wrapped in the Malformed response
    // prefix.
    answer(200, R"({"job_id":1,"printer_id":1,"printer_key":"k","language":"zpl","copies":1,"encoding":"utf8",)"
                R"("expires_at":"2024-05-01"})");
    const auto badDate = errorOf(api.job(1));
    EXPECT_TRUE(badDate.description().starts_with("Malformed response: ")) << badDate.description();
    EXPECT_NE(badDate.description().find("Unrecognised date: 2024-05-01"), std::string::npos) << badDate.description();
    // A full timestamp with fractional seconds and a +02:00 offset decodes into expiresAt.
    answer(200, R"({"job_id":1,"printer_id":1,"printer_key":"k","language":"zpl","copies":1,"encoding":"utf8",)"
                R"("expires_at":"2024-05-01T12:30:45.123+02:00"})");
    EXPECT_TRUE(loop.blockOn(api.job(1)).expiresAt.has_value());
}

// A reply of many megabytes (a job's whole payload, a pending list) must not hold up the loop,
// where the channel and the other jobs run, while it is decoded. The test runs the loop itself,
// turn by turn, with every thread of its pool held: whatever the call does on the loop is done when
// the loop has nothing left to run, and what it hands to the pool waits there until let go.
TEST_F(VarnelAPIClientTest, ALargeReplyIsDecodedOffTheLoop) {
    auto api = client();
    const std::string filler(24 * 1024 * 1024, 'A');
    const auto expectDecodedOffTheLoop = [&](const std::string& body, auto call, auto check) {
        answer(200, body);
        AgentLoop driven; // never started: this thread runs its turns
        auto& context = driven.context();
        // Holds every thread of the driven loop's pool, so work handed to the pool waits until
        // step or releaseAll lets it run.
        testing::BlockingPoolHold pool(driven.executor());
        ASSERT_TRUE(pool.allHeld());
        // use_future lets the test see completion without running the loop; the call starts only
        // when the context is polled.
        auto result = boost::asio::co_spawn(context, call(), boost::asio::use_future);
        const auto ended = [&result] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

        // poll runs every ready handler without blocking. If the call had ended here, the reply
        // would have been read on the loop.
        context.poll();
        ASSERT_FALSE(ended()) << "the reply was read on the loop";
        // The pool reads the reply's status, the one piece of work waiting there, and is held again.
        ASSERT_TRUE(pool.step());
        // poll returns how many handlers ran. A non-zero count shows the pool's step posted the
        // call's continuation back to the loop.
        ASSERT_GT(context.poll(), 0u) << "the pool had run nothing of the call";
        EXPECT_FALSE(ended()) << "the reply was decoded on the loop";

        pool.releaseAll();
        // Runs the loop one handler at a time until the future is ready. Each wait is bounded by
        // hangBound, so a stuck call ends the loop instead of hanging.
        while (!ended() && context.run_one_for(testing::hangBound) > 0) {
        }
        ASSERT_TRUE(ended());
        check(result.get());
    };
    expectDecodedOffTheLoop(
        R"({"job_id":1,"printer_id":1,"printer_key":"k","language":"zpl","copies":1,"encoding":"utf8","payload":")" +
            filler + R"("})",
        [&] { return api.job(1); }, [](const JobPayload& job) { EXPECT_EQ(job.payload->size(), 24u << 20); });
    // The filler sits in a note field the pending list does not use, so the single job is still
    // found.
    expectDecodedOffTheLoop(R"({"jobs":[{"job_id":5,"printer_id":2,"language":"zpl"}],"note":")" + filler + R"("})",
                            [&] { return api.pendingJobs(1); },
                            [](const std::vector<PendingJob>& jobs) { EXPECT_EQ(jobs.size(), 1u); });
}

// A reply beyond the reader's bounds (nested past its depth, or holding more values than it may
// build) fails its own request with a reason that says so, and the client goes on: the next
// request reads its reply as usual.
TEST_F(VarnelAPIClientTest, AReplyBeyondTheBoundsFailsThatRequestOnly) {
    auto api = client();
    const std::string tooDeep = "Malformed response: JSON nested too deeply (more than 32 levels)";
    // After the jobs key come 2u << 20 (2,097,152) open brackets, far past the depth limit; the
    // second call shows the same reply fails the same way again.
    answer(200, R"({"jobs":)" + std::string(2u << 20, '['));
    EXPECT_EQ(errorOf(api.pendingJobs(1)).kind(), Kind::decoding);
    EXPECT_EQ(errorOf(api.pendingJobs(1)).description(), tooDeep);
    // Forty nested arrays already exceed the 32-level limit, and the three decoding calls all
    // reject them with the same text.
    answer(200, std::string(40, '[') + std::string(40, ']'));
    EXPECT_EQ(errorOf(api.assignedPrinters(1)).description(), tooDeep);
    EXPECT_EQ(errorOf(api.job(1)).description(), tooDeep);

    // testing::emptyObjects fills the jobs array until the reader's value budget is exceeded; the
    // reason names the 64 MiB bound.
    answer(200, testing::emptyObjects(R"({"jobs":[)", 16u << 20, "]}"));
    const auto tooMany = errorOf(api.pendingJobs(1));
    EXPECT_EQ(tooMany.kind(), Kind::decoding);
    EXPECT_EQ(tooMany.description(),
              "Malformed response: JSON holds too many values (more than 64 MiB of them in memory)");

    // A normal reply right after the failures decodes as usual, so nothing from the failed
    // requests carries over.
    answer(200, R"({"jobs":[{"job_id":5,"printer_id":2,"language":"zpl"}]})");
    const auto jobs = loop.blockOn(api.pendingJobs(1));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().jobId, 5);
}

TEST_F(VarnelAPIClientTest, HeartbeatSendsItsBodyAndTreatsUndecodableOffersAsNone) {
    auto api = client();
    const std::string offer = R"({"version":"1.1.0","download_url":"https://d.example/V.dmg","sha256":"AB"})";
    answer(200, R"({"update":)" + offer + "}");
    const auto update = loop.blockOn(api.heartbeat(0, std::nullopt));
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->version, "1.1.0");
    // An offer without required or notes_url decodes with required false and no notes URL.
    EXPECT_FALSE(update->required);
    EXPECT_FALSE(update->notesURL.has_value());
    EXPECT_EQ(fake->requests.back().url, "https://api.example/api/v1/devices/0/heartbeat");
    // With no OS version, the body carries only agent_version.
    EXPECT_EQ(fake->requests.back().body, R"({"agent_version":"9.9.9"})");

    // Each reply yields no update rather than an error: an empty body, non-JSON, a missing or null
    // update, a missing sha256, an empty download_url, or a non-boolean required.
    for (const char* body : {"", "not json", R"({})", R"({"update":null})",
                             R"({"update":{"version":"1","download_url":"https://d.example/x"}})",
                             R"({"update":{"version":"1","download_url":"","sha256":"a"}})",
                             R"({"update":{"version":"1","download_url":"https://d","sha256":"a","required":"yes"}})"}) {
        answer(200, body);
        EXPECT_FALSE(loop.blockOn(api.heartbeat(3, "Debian 12.0.0")).has_value()) << body;
    }
    // A given OS version is added to the body after agent_version.
    EXPECT_EQ(fake->requests.back().body, R"({"agent_version":"9.9.9","os_version":"Debian 12.0.0"})");
    answer(426, R"({"minimum_version":"3.0.0"})");
    // Status errors still throw here; only an undecodable offer is treated as none.
    EXPECT_EQ(errorOf(api.heartbeat(3, std::nullopt)).kind(), Kind::upgradeRequired);
}

TEST(AgentUpdateTest, EqualityComparesEveryFieldAndTheChecksumCase) {
    const auto decode = [](const char* text) { return VarnelAPIClient::AgentUpdate::fromJson(json::parse(text)); };
    // Explicit nulls for notes_url and required compare equal to leaving them out; a different
    // sha256 case, required true, or a notes URL each make the updates unequal.
    const auto a = decode(R"({"version":"2.0.0","download_url":"https://d.example/V.dmg","notes_url":null,"sha256":"ab","required":null})");
    EXPECT_EQ(a, decode(R"({"version":"2.0.0","download_url":"https://d.example/V.dmg","sha256":"ab"})"));
    EXPECT_NE(a, decode(R"({"version":"2.0.0","download_url":"https://d.example/V.dmg","sha256":"AB"})"));
    EXPECT_NE(a, decode(R"({"version":"2.0.0","download_url":"https://d.example/V.dmg","sha256":"ab","required":true})"));
    EXPECT_NE(a, decode(R"({"version":"2.0.0","download_url":"https://d.example/V.dmg","notes_url":"https://n.example","sha256":"ab"})"));
    // A download_url that is not a URL, or that has a malformed port, makes decoding throw
    // json::DecodeError.
    EXPECT_THROW(decode(R"({"version":"2.0.0","download_url":"not a url","sha256":"ab"})"), json::DecodeError);
    EXPECT_THROW(decode(R"({"version":"2.0.0","download_url":"https://d.example:80x/V.dmg","sha256":"ab"})"), json::DecodeError);
}

TEST(AgentEventBatchTest, LeavesOutAbsentFieldsAndKeepsOrder) {
    // 45500 ms is 45.5 s, so the time is 12:00:45.5; the encoded occurred_at shows 12:00:45Z with
    // the fraction dropped.
    const json::Date when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12) +
                            std::chrono::milliseconds(45500);
    // The first event leaves message, printer_id and context absent, and they are left out of its
    // JSON; keys keep the order kind, message, printer_id, occurred_at, context.
    AgentEventBatch batch{{{std::string(rawValue(AgentEventKind::agentStarted)), std::nullopt, std::nullopt, when, std::nullopt},
                           {"printer_unreachable", "gone", 7, when, std::map<std::string, std::string>{{"k", "v"}}}}};
    EXPECT_EQ(json::dump(batch.toJson()),
              R"({"events":[{"kind":"agent_started","occurred_at":"2024-05-01T12:00:45Z"},)"
              R"({"kind":"printer_unreachable","message":"gone","printer_id":7,"occurred_at":"2024-05-01T12:00:45Z","context":{"k":"v"}}]})");
    // Raw values match case-sensitively, so a capitalised name finds no kind.
    EXPECT_EQ(fromRawValue<AgentEventKind>("Agent_Started"), std::nullopt);
    EXPECT_EQ(fromRawValue<AgentEventKind>("spooler_failure"), AgentEventKind::spoolerFailure);
}

TEST(StubURLProtocolTest, AnswersEveryRequestWithTheCannedReply) {
    AgentLoop loop;
    loop.startThread();
    auto session = StubURLProtocol::session();
    // Until respond is called, the stub answers 200 with Content-Length 0 and an empty body.
    auto first = loop.blockOn(session->send(HttpRequest{"GET", "https://a.example/x", {}, std::nullopt}));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers, (HttpHeaders{{"Content-Length", "0"}}));
    EXPECT_EQ(first.body, "");

    // The canned reply is shared: the session created earlier gets it, and so does a session
    // created afterwards.
    StubURLProtocol::respond(bytesOf("hello"), 404);
    auto second = loop.blockOn(session->send(HttpRequest{"PUT", "http://b.example/", {{"X", "y"}}, "body"}));
    EXPECT_EQ(second.status, 404);
    // The header lookup with a lowercase name finds the length of the five-byte body.
    EXPECT_EQ(headerValue(second.headers, "content-length"), "5");
    EXPECT_EQ(second.body, "hello");
    std::string streamed;
    // A download streams the canned body into the sink's callback and reports its status and
    // content length.
    const auto head = loop.blockOn(StubURLProtocol::session()->download(
        HttpRequest{}, HttpDownloadSink{nullptr, [&streamed](std::string_view piece) { streamed += piece; }}));
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.contentLength, 5u);
    EXPECT_EQ(streamed, "hello");

    // reset brings back the default 200 reply with an empty body.
    StubURLProtocol::reset();
    auto third = loop.blockOn(session->send(HttpRequest{}));
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "");
}

TEST(StubURLProtocolTest, ACancelledTaskGetsTheCancellationAsFromTheRealTransport) {
    AgentLoop loop;
    loop.startThread();
    auto outcomes = std::make_shared<std::vector<std::string>>();
    auto task = Task::spawn(loop.executor(), [outcomes]() -> Awaitable<void> {
        co_await sleepFor(std::chrono::hours(1)); // ends at once: the task is already cancelled
        auto session = StubURLProtocol::session();
        for (const bool download : {false, true}) {
            HttpRequest request;
            HttpDownloadSink sink;
            try {
                if (download) {
                    (void)co_await session->download(std::move(request), std::move(sink));
                } else {
                    (void)co_await session->send(std::move(request));
                }
                outcomes->push_back("reply");
            } catch (const OperationCancelled&) {
                outcomes->push_back("cancelled");
            }
        }
    });
    // The cancel comes straight after spawning, before the task body runs, so every awaited step
    // inside it sees a cancelled task.
    task->cancel();
    loop.blockOn(task->join());
    // Both send and download throw OperationCancelled rather than returning a reply.
    EXPECT_EQ(*outcomes, (std::vector<std::string>{"cancelled", "cancelled"}));
}

} // namespace
} // namespace varnel
