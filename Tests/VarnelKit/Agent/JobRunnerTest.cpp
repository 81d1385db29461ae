// The runner against a scripted server, fake printers and an in-memory CUPS scheduler, with its
// waits shortened. Every case looks at what the server was sent and what the printer got.
#include "VarnelKit/Agent/JobRunner.hpp"

#include "ScriptedHttpTransport.hpp"
#include "TemporaryDirectory.hpp"
#include "TemporaryTmpfs.hpp"
#include "VarnelKit/Agent/ResultOutbox.hpp"
#include "VarnelKit/Agent/VarnelAPIClient.hpp"
#include "VarnelKit/Protocol/JobError.hpp"
#include "VarnelKit/Support/AgentLoop.hpp"
#include "VarnelKit/Support/Iso8601.hpp"
#include "VarnelKit/Support/OperationCancelled.hpp"
#include "VarnelKit/Support/RecordingLogger.hpp"
#include "VarnelKit/TestSupport.hpp"
#include "VarnelKit/Transport/CupsPrinterTransport.hpp"
#include "VarnelKit/Transport/FakeCupsApi.hpp"
#include "VarnelKit/Transport/NetworkPrinterTransport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCupsApi;
using testing::ScriptedHttpTransport;
using Gate = ScriptedHttpTransport::Gate;
using Reply = ScriptedHttpTransport::Reply;

// The resolver maps this key to the fake printer in SetUp and again in freshCase. The address and
// port are never dialled, because the fake stands in for the network transport under that key.
const std::string netKey = "net:10.0.0.1:9100";
// Mapped in SetUp to a CupsPrinterTransport over the fake scheduler's queue "Zebra". Cases that
// need a clean scheduler register a new transport under the same key.
const std::string cupsKey = "cups:Zebra";
const std::string zpl = "^XA^FDHello^FS^XZ";
// Byte counts in the checks are multiples of this string's size. It is 18 bytes (17 characters and
// the newline), so two copies are expected as one 36-byte write.
const std::string zplSent = zpl + "\n"; // as the driver hands it on
// Used as the payload of document jobs. A document is never repeated for its copies, so
// bytes_written for it is exactly pdf.size().
const std::string pdf = "%PDF-1.4 test document";
// The em dash that log lines put between a job's outcome and its detail. Patterns are built around
// it with spaces on both sides.
const std::string dash = "\u2014";
// A time in a log line: milliseconds, or tenths of seconds once a step took a second or more.
const std::string took = R"((\d+ms|\d+\.\ds))";

// The text as a pattern that matches only itself.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Routes are the method and path joined by one space, which is the same form that
// ADrainRunsEachPendingJobInTurn builds from the recorded requests to compare their order.
std::string fetchRoute(std::int64_t id) { return "GET /api/v1/jobs/" + std::to_string(id); }
std::string resultRoute(std::int64_t id) { return "POST /api/v1/jobs/" + std::to_string(id) + "/result"; }
// Fixed to device 3, the device that drainPending(3) is called with in the drain cases.
const std::string pendingRoute = "GET /api/v1/devices/3/jobs/pending";

// The defaults describe job 5: one copy of the ZPL label for the direct printer, inline payload,
// no expiry. Each with* gives a changed copy, so cases chain them, as in
// JobSpec().withKey(cupsKey).withCopies(2), and no spec is ever modified after it is made.
struct JobSpec {
    std::int64_t id = 5;
    std::string key = netKey;
    std::string language = "zpl";
    std::optional<std::string> payload = zpl;
    std::int64_t copies = 1;
    std::optional<std::string> expiresAt;

    JobSpec withId(std::int64_t value) const { return with(&JobSpec::id, value); }
    JobSpec withKey(std::string value) const { return with(&JobSpec::key, std::move(value)); }
    JobSpec withLanguage(std::string value) const { return with(&JobSpec::language, std::move(value)); }
    JobSpec withPayload(std::optional<std::string> value) const { return with(&JobSpec::payload, std::move(value)); }
    JobSpec withCopies(std::int64_t value) const { return with(&JobSpec::copies, value); }
    JobSpec withExpiry(std::string value) const { return with(&JobSpec::expiresAt, std::optional(std::move(value))); }

private:
    // Sets one field of a copy through a pointer to member. The const original stays as it was, so
    // a case table can derive several jobs from one base spec.
    template <class M, class V> JobSpec with(M JobSpec::*member, V value) const {
        JobSpec copy = *this;
        copy.*member = std::move(value);
        return copy;
    }
};

// Every key is always present. payload and expires_at stay JSON null unless the spec sets them, so
// withPayload(std::nullopt) sends "payload": null, which the "no payload" case expects to fail as
// payload_invalid. printer_id is always 1 and encoding is always utf8.
std::string jobJson(const JobSpec& spec) {
    json::Value job = {{"job_id", spec.id},         {"printer_id", 1},           {"printer_key", spec.key},
                       {"language", spec.language}, {"copies", spec.copies},     {"encoding", "utf8"},
                       {"payload", nullptr},        {"payload_url", nullptr},    {"expires_at", nullptr}};
    if (spec.payload) job["payload"] = *spec.payload;
    if (spec.expiresAt) job["expires_at"] = *spec.expiresAt;
    return job.dump();
}

// A directly connected printer: records what it was sent; its probe and write may be held open,
// the write before any byte left (still connecting) or after the bytes were sent, while the
// printer has not acknowledged them yet.
class FakePrinter final : public PrinterWriting {
public:
    // What probe() answers. False makes the runner fail the job as printer_unreachable, and the
    // cases expect that before any write and before stillTheOneAgent is asked.
    bool reachable = true;
    // Rethrown after the write gate and before anything is recorded, so a refused write leaves
    // writes() empty, as the failure cases check.
    std::exception_ptr writeFailure;
    // Each gate holds its step until opened. The probe gate and the write gate come before any
    // byte is recorded, and a pass that gives false ends the step with OperationCancelled. The
    // acknowledgement gate comes after the data is recorded, so a write cut off there still counts
    // as sent.
    std::shared_ptr<Gate> probeGate;
    std::shared_ptr<Gate> writeGate;
    std::shared_ptr<Gate> acknowledgementGate;

    // Copied under the mutex, because write() appends on the loop's thread while the test reads
    // from its own.
    std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<std::string> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    // probes_ is atomic, so it is read without the mutex.
    int probes() const { return probes_; }

    // The order is: the write gate, then the refusal, then recording the data and title, then the
    // acknowledgement gate, then the byte count. The count returned is what the runner reports as
    // bytes_written, e.g. 36 for two copies of the label.
    Awaitable<std::int64_t> write(Bytes data, std::string jobTitle) override {
        if (writeGate) {
            const bool passed = co_await writeGate->pass();
            if (!passed) throw OperationCancelled();
        }
        if (writeFailure) std::rethrow_exception(writeFailure);
        {
            std::lock_guard lock(mutex_);
            writes_.emplace_back(data.begin(), data.end());
            titles_.push_back(std::move(jobTitle));
        }
        const auto size = static_cast<std::int64_t>(data.size());
        // As the real transport says it once bytes have left: cut off, never "cancelled".
        if (acknowledgementGate && !co_await acknowledgementGate->pass()) {
            throw JobError(JobErrorCode::printerError, "Sending was stopped when the agent stopped; the printer "
                                                       "took 0 of " + std::to_string(size) + " bytes");
        }
        co_return size;
    }
    // Every call is counted before the gate, even one that is then held or cancelled. So probes()
    // == 0 shows that the runner never reached the printer, as the expired and unknown cases
    // check.
    Awaitable<bool> probe() override {
        ++probes_;
        if (probeGate) {
            const bool passed = co_await probeGate->pass();
            if (!passed) throw OperationCancelled();
        }
        co_return reachable;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
    std::vector<std::string> titles_;
    std::atomic<int> probes_{0};
};

// An unknown key gives a null transport, which the "no transport" case expects to be reported as
// printer_unreachable, naming the key. The map is changed only from the test's thread, between
// runs.
class FakeResolver final : public PrinterTransportResolving {
public:
    std::map<std::string, std::shared_ptr<PrinterWriting>> printers;
    Awaitable<std::shared_ptr<PrinterWriting>> transport(std::string key) override {
        const auto found = printers.find(key);
        co_return found == printers.end() ? nullptr : found->second;
    }
};

class JobRunnerTest : public ::testing::Test {
public:
    // The loop's thread is started before anything is handed to it. Both printer keys are
    // registered, and the fake scheduler gets its queue "Zebra", so a CUPS job finds a queue
    // unless a case replaces the scheduler.
    void SetUp() override {
        loop.startThread();
        resolver->printers[netKey] = printer;
        resolver->printers[cupsKey] = std::make_shared<CupsPrinterTransport>("Zebra", cups);
        cups->addQueue("Zebra");
    }
    // The runner's last reference is dropped inside a coroutine on the loop, so the runner is
    // destroyed on the thread its tasks run on, not on the test's thread. The lambda takes the
    // member by reference, and blockOn waits, so the member outlives the coroutine.
    void TearDown() override {
        loop.blockOn([](std::shared_ptr<JobRunner>& r) -> Awaitable<void> {
            r.reset();
            co_return;
        }(runner));
    }

    // Shortens every wait the runner makes. With reportWaitScale 0.01, the report retries' 0.5 s,
    // 1 s and 2 s become 5, 10 and 20 ms. The document watch polls every 2 ms and gives up after
    // 200 ms, and a write under way gets 20 ms once a stop came.
    JobRunner::Options fast() {
        JobRunner::Options options;
        options.watchPollInterval = 2ms;
        options.watchTimeout = 200ms;
        options.reportWaitScale = 0.01;
        options.shieldedReportLimit = 5s;
        options.writeGrace = 20ms;
        return options;
    }

    void make(std::optional<JobRunner::Options> options = std::nullopt, std::size_t max = 2000,
              std::size_t target = 1000) {
        // Whatever is not scripted succeeds, result reports above all.
        http->setFallback(Reply{200, "{}"});
        auto api = std::make_shared<VarnelAPIClient>(
            VarnelAPIClient::Configuration{Url("http://127.0.0.1:1"), "test", std::chrono::duration<double>(30.0)},
            "token", http);
        runner = JobRunner::make(std::move(api), resolver, logger, max, target, options.value_or(fast()));
    }

    // A clean server, log and network printer for the next case of a table.
    void freshCase() {
        http = std::make_shared<ScriptedHttpTransport>();
        logger = std::make_shared<RecordingLogger>();
        printer = std::make_shared<FakePrinter>();
        resolver->printers[netKey] = printer;
    }

    // Stops job 5 while its first report is held, lets the task end, and only then answers the report.
    void stopDuringFirstReport() {
        // The order matters. The report is held, the run starts, the test waits until the first
        // report has arrived, then stops the task and waits for its end, and only then lets the
        // server answer. So the task's end cannot depend on the server's reply.
        auto gate = http->hold(resultRoute(5));
        auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
        ASSERT_TRUE(http->waitForCount(resultRoute(5), 1));
        task->cancel();
        loop.blockOn(task->join());
        gate->open();
    }
    // How long after `since` the task was seen to end, waiting for it at most `bound`; none when it
    // had not ended by then. `release` then lets go of what the test held open, so that a task that
    // hangs on it ends all the same.
    std::optional<Clock::duration> endOf(const std::shared_ptr<Task>& task, Clock::time_point since,
                                         Clock::duration bound, const std::function<void()>& release) {
        // The join runs on the loop and is watched from the test's thread, with the time measured
        // from `since`. release() runs whether or not the task ended in time, and get() then waits
        // for the real end, so no task outlives the case. For example, a bound of writeGrace +
        // hangBound gives a held write its grace and room to end.
        auto joined = boost::asio::co_spawn(loop.context(), task->join(), boost::asio::use_future);
        std::optional<Clock::duration> after;
        if (joined.wait_for(bound) == std::future_status::ready) after = Clock::now() - since;
        release();
        joined.get();
        return after;
    }

    // Scripts the fetch of spec.id with the spec's JSON. Cases that run the same job a second time
    // expect this answer to be served again.
    void serve(const JobSpec& spec) { http->reply(fetchRoute(spec.id), 200, jobJson(spec)); }
    // Blocks the test's thread until the run, and every report it makes, has ended on the loop.
    void run(std::int64_t id) { loop.blockOn(runner->run(id)); }
    // Runs `work` on the loop's thread and gives back its value. The runner's seen list and outbox
    // are read and changed only there. `work` is moved into the coroutine's frame, so the
    // by-reference captures of callers stay valid, because blockOn waits.
    template <class F> auto onLoop(F work) {
        return loop.blockOn([](F work) -> Awaitable<decltype(work())> { co_return work(); }(std::move(work)));
    }
    bool seen(std::int64_t id) { return onLoop([&] { return runner->hasSeen(id); }); }
    bool held(std::int64_t id) { return onLoop([&] { return runner->outbox().holds(id); }); }
    // Runs the sender of held outcomes until the outbox is empty; false when it was not emptied in time.
    bool sendHeldUntilEmpty() {
        // Checks the outbox once a millisecond, up to hangBound. The sender is stopped and joined
        // either way, so a failed check leaves no task running into the next case.
        auto sender = Task::spawn(loop.executor(), [runner = runner] { return runner->keepSendingHeldResults(); });
        bool emptied = false;
        for (const auto deadline = Clock::now() + testing::hangBound; !emptied && Clock::now() < deadline;
             std::this_thread::sleep_for(1ms))
            emptied = onLoop([&] { return runner->outbox().isEmpty(); });
        sender->cancel();
        loop.blockOn(sender->join());
        return emptied;
    }
    // The options of a runner whose outcomes wait in `folder` for `destination`, read as a start does.
    JobRunner::Options keptIn(const std::filesystem::path& folder, ResultOutbox::Destination destination) {
        auto options = fast();
        options.outbox = std::make_shared<ResultOutbox>(std::move(destination), folder, logger);
        return options;
    }
    // Loads what a previous runner left in the outbox, as a start does, before any job runs.
    void makeAndLoad(JobRunner::Options options) {
        make(std::move(options));
        loop.blockOn(runner->loadHeldResults());
    }
    bool inFlight(std::int64_t id) { return onLoop([&] { return runner->isInFlight(id); }); }

    // The result bodies posted for a job, decoded.
    std::vector<json::Value> results(std::int64_t id = 5) const {
        std::vector<json::Value> out;
        for (const auto& request : http->requests(resultRoute(id))) out.push_back(json::parse(*request.body));
        return out;
    }
    // The one result posted for a job.
    json::Value result(std::int64_t id = 5) const {
        const auto all = results(id);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? json::Value() : all.front();
    }
    // regex_search finds a match anywhere in a line, so patterns are anchored with ^ and $ where
    // the whole line matters. Each line counts at most once, because the bool adds as 0 or 1.
    std::size_t linesMatching(const std::string& pattern) const {
        const std::regex re(pattern);
        std::size_t n = 0;
        for (const auto& line : logger->messages()) n += std::regex_search(line, re);
        return n;
    }
    // The whole log, one line each, printed with a failed check.
    std::string log() const {
        std::string all;
        for (const auto& line : logger->messages()) all += line + "\n";
        return all;
    }

    // The loop is declared first, so it is destroyed last, after everything that may still hold
    // work for it. Each shared_ptr starts live, so SetUp can wire the resolver before make.
    AgentLoop loop;
    std::shared_ptr<ScriptedHttpTransport> http = std::make_shared<ScriptedHttpTransport>();
    std::shared_ptr<FakeCupsApi> cups = std::make_shared<FakeCupsApi>();
    std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<JobRunner> runner;
};

// MARK: Memory of settled jobs

TEST_F(JobRunnerTest, RemembersIdsInFirstMarkOrderAndTrimsOnlyPastTheBound) {
    // A bound of 10 trimmed to 4. Marks of 1 to 10 give 10 ids, and no trim happens at the bound.
    // The eleventh mark keeps the newest 4, which are 8 to 11. Marking 1 to 6 again brings the
    // count back to 10, and 7 trims it to 4 through 7. In every step the oldest ids go first.
    make(std::nullopt, 10, 4);
    onLoop([&] {
        for (std::int64_t id = 1; id <= 10; ++id) runner->markSeenForTesting(id);
        // Marking again changes neither the count nor the order: 1 stays the oldest.
        runner->markSeenForTesting(1);
    });
    EXPECT_EQ(onLoop([&] { return runner->seenCount(); }), 10u) << "reaching the bound does not trim";

    onLoop([&] { runner->markSeenForTesting(11); });
    EXPECT_EQ(onLoop([&] { return runner->seenCount(); }), 4u);
    // After the trim, only 8 to 11 are remembered; every earlier id reads as new.
    for (std::int64_t id = 1; id <= 11; ++id) EXPECT_EQ(seen(id), id >= 8) << id;

    // A forgotten id is new again, and the next trim waits until the bound is exceeded again.
    onLoop([&] {
        for (std::int64_t id = 1; id <= 6; ++id) runner->markSeenForTesting(id);
    });
    EXPECT_EQ(onLoop([&] { return runner->seenCount(); }), 10u);
    onLoop([&] { runner->markSeenForTesting(7); });
    EXPECT_EQ(onLoop([&] { return runner->seenCount(); }), 4u);
    for (std::int64_t id = 1; id <= 11; ++id) EXPECT_EQ(seen(id), id >= 4 && id <= 7) << id;
}

TEST_F(JobRunnerTest, ARememberedIdMakesNoRequest) {
    make();
    onLoop([&] { runner->markSeenForTesting(5); });
    // A remembered id ends the run before the fetch, so the server sees no request at all.
    run(5);
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"[DEBUG] Job 5 already handled, ignoring redelivery"});
}

TEST_F(JobRunnerTest, TwoRunsOfOneJobAtOnceGoThroughOnce) {
    make();
    serve({});
    // Holding the fetch keeps the first run in flight while the second one arrives. The second run
    // is turned away at once, and the third, after the first has ended, meets the seen list
    // instead. The job is fetched, written and reported once.
    auto gate = http->hold(fetchRoute(5));
    auto first = boost::asio::co_spawn(loop.context(), runner->run(5), boost::asio::use_future);
    ASSERT_TRUE(http->waitForCount(fetchRoute(5), 1));
    EXPECT_TRUE(inFlight(5));
    run(5);
    EXPECT_EQ(linesMatching(R"(^\[DEBUG\] Job 5 already in flight, ignoring$)"), 1u);
    gate->open();
    first.get();
    run(5);

    EXPECT_EQ(http->count(fetchRoute(5)), 1u);
    EXPECT_EQ(printer->writes(), std::vector<std::string>{zplSent});
    EXPECT_EQ(results().size(), 1u);
    EXPECT_FALSE(inFlight(5));
    EXPECT_EQ(linesMatching("already handled, ignoring redelivery"), 1u);
}

// MARK: Fetch, expiry and language

TEST_F(JobRunnerTest, AFailedFetchIsRetriedLaterButAGoneJobIsSettled) {
    // The fetch's answer, whether it settles the job in the seen list, and the start of the one
    // log line. Only the 410 answer settles the job; the others leave it for a later delivery.
    struct Case {
        std::string name;
        ScriptedHttpTransport::Outcome answer;
        bool settled;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unreachable", ScriptedHttpTransport::unreachable(), false,
         "[ERROR] Job 5 failed: Could not connect to the server."},
        {"server error", Reply{500, "boom"}, false, "[ERROR] Job 5 failed: "},
        {"undecodable", Reply{200, R"({"job_id": 5})"}, false, "[ERROR] Job 5 failed: "},
        {"gone", Reply{410, R"({"error_code":"job_expired"})"}, true, "[INFO] Job 5 expired before printing"},
    };
    // Each case gets a new server script and log, and a new runner over them; the printer stays
    // the same, and it must never be written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http = std::make_shared<ScriptedHttpTransport>();
        logger = std::make_shared<RecordingLogger>();
        make();
        http->script(fetchRoute(5), {c.answer});
        run(5);
        EXPECT_EQ(seen(5), c.settled);
        EXPECT_FALSE(inFlight(5));
        EXPECT_EQ(http->requests().size(), 1u) << "nothing but the fetch";
        const auto lines = logger->messages();
        ASSERT_EQ(lines.size(), 1u) << log();
        // rfind with position 0 tests whether the line starts with the expected text.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
    EXPECT_TRUE(printer->writes().empty());
}

TEST_F(JobRunnerTest, ExpiredAndUnknownJobsAreReportedOnceWithoutRetry) {
    struct Case {
        std::string name;
        JobSpec job;
        std::string code;
        std::string message;
    };
    // A past expires_at, and a language the agent does not know. Both fail before the printer is
    // probed. Each is run with the server taking the report and then with the server refusing it.
    const std::vector<Case> cases = {
        {"expired", JobSpec().withExpiry("2001-01-01T00:00:00Z"), "job_expired", "Expired before printing"},
        {"unknown", JobSpec().withLanguage("unknown"), "unsupported_language", "Agent cannot print unknown"},
    };
    for (const auto& c : cases) {
        for (const bool serverFails : {false, true}) {
            SCOPED_TRACE(c.name + (serverFails ? ", report refused" : ""));
            http = std::make_shared<ScriptedHttpTransport>();
            logger = std::make_shared<RecordingLogger>();
            make();
            serve(c.job);
            // With the report refused, result() still expects exactly one post: an outcome settled
            // before printing is reported once without retries, and the refusal is logged once as
            // "Job 5 failed:".
            if (serverFails) http->reply(resultRoute(5), 500, "down");
            // finished_at must be no earlier than a second before the run started.
            const auto before = Iso8601::Clock::now() - 1s;
            run(5);

            const auto body = result();
            EXPECT_EQ(body.value("state", ""), "failed");
            EXPECT_EQ(body.at("error").at("code"), c.code);
            EXPECT_EQ(body.at("error").at("message"), c.message);
            EXPECT_FALSE(body.contains("started_at"));
            const auto finished = Iso8601::parse(body.value("finished_at", ""));
            ASSERT_TRUE(finished);
            EXPECT_GE(*finished, before);
            EXPECT_FALSE(body.contains("bytes_written"));
            EXPECT_TRUE(seen(5));
            EXPECT_EQ(linesMatching("retrying"), 0u);
            EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5 failed: )"), serverFails ? 1u : 0u) << log();
            EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: fetched \d+B of )" + c.job.language + " for " + netKey +
                                    " in " + took + "$"),
                      1u)
                << log();
        }
    }
    EXPECT_EQ(printer->probes(), 0);
    EXPECT_TRUE(printer->writes().empty());
}

TEST_F(JobRunnerTest, TheFetchLineCountsCharactersNotBytes) {
    make();
    // "é" and "👍🏽" are one character each, of two and eight bytes.
    serve(JobSpec().withPayload("^XA^FD\xC3\xA9\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD^FS^XZ"));
    run(5);
    EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: fetched 14B of zpl for )" + netKey), 1u) << log();
}

// MARK: Delivery

TEST_F(JobRunnerTest, APrintedJobIsWrittenOnceMarkedAndReported) {
    make();
    // Two copies go out as one write of both labels, 36 bytes, under the title "Varnel job 5".
    // started_at must come before or with finished_at, and neither may be earlier than a second
    // before the run.
    serve(JobSpec().withCopies(2));
    const auto before = Iso8601::Clock::now() - 1s;
    run(5);

    EXPECT_EQ(printer->writes(), std::vector<std::string>{zplSent + zplSent}) << "copies repeated by the driver";
    EXPECT_EQ(printer->titles(), std::vector<std::string>{"Varnel job 5"});
    const auto body = result();
    EXPECT_EQ(body.value("state", ""), "printed");
    EXPECT_EQ(body.value("bytes_written", 0), static_cast<int>(2 * zplSent.size()));
    EXPECT_FALSE(body.contains("error"));
    const auto started = Iso8601::parse(body.value("started_at", ""));
    const auto finished = Iso8601::parse(body.value("finished_at", ""));
    ASSERT_TRUE(started && finished);
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, *finished);
    EXPECT_TRUE(seen(5));
    const auto bytes = std::to_string(2 * zplSent.size());
    EXPECT_EQ(linesMatching(R"(^\[DEBUG\] Job 5: wrote )" + bytes + "B in " + took + "$"), 1u) << log();
    EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: printed )" + bytes + "B on " + netKey + " in " + took + " total$"),
              1u)
        << log();
}

TEST_F(JobRunnerTest, FailuresBeforeAndDuringTheWriteAreReportedWithTheirCode) {
    struct Case {
        std::string name;
        JobSpec job;
        std::function<void(FakePrinter&)> setUp;
        std::string code;
        std::optional<std::string> message; // none: the driver's own sentence
    };
    // The sentence a direct printer gives for a document language; each case puts its language in
    // front of it.
    const std::string document = " needs a printer set up through macOS. " + netKey +
                                 " is connected directly, which has no way to interpret a document.";
    const auto unreachable = [](FakePrinter& p) { p.reachable = false; };
    const auto pdfJob = JobSpec().withLanguage("pdf").withPayload(pdf);
    // A real network transport whose port is one past the largest TCP port, 65535. It fails before
    // any connection as printer_unreachable with "Invalid port 65536".
    const std::string badPortKey = "net:127.0.0.1:65536";
    resolver->printers[badPortKey] = NetworkPrinterTransport::make(
        PrinterTarget{badPortKey, "Misconfigured", PrinterTransport::network, "127.0.0.1:65536"});
    const std::vector<Case> cases = {
        {"no payload", JobSpec().withPayload(std::nullopt), {}, "payload_invalid", "Job has no inline payload"},
        {"refused by the driver", JobSpec().withPayload("hello"), {}, "payload_invalid", std::nullopt},
        {"no transport", JobSpec().withKey("usb:nowhere"), {}, "printer_unreachable",
         "No transport for printer usb:nowhere"},
        {"unreachable", {}, unreachable, "printer_unreachable", netKey + " is not responding"},
        {"a port that names no TCP port", JobSpec().withKey(badPortKey), {}, "printer_unreachable",
         "Invalid port 65536"},
        {"pdf to a reachable direct printer", pdfJob, {}, "unsupported_language", "pdf" + document},
        {"dymo to a reachable direct printer", JobSpec().withLanguage("dymo_raster").withPayload(pdf), {},
         "unsupported_language", "dymo_raster" + document},
        // The printer is checked before the language, so an unreachable one is named as such.
        {"pdf to an unreachable direct printer", pdfJob, unreachable, "printer_unreachable",
         netKey + " is not responding"},
        {"write refused",
         {},
         [](FakePrinter& p) {
             p.writeFailure = std::make_exception_ptr(JobError(JobErrorCode::writeTimeout, "Device stalled"));
         },
         "write_timeout", "Device stalled"},
    };
    // freshCase comes before setUp, so each case changes a clean printer. make follows, so the
    // runner uses the case's server and log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        if (c.setUp) c.setUp(*printer);
        make();
        serve(c.job);
        run(5);

        const auto body = result();
        EXPECT_EQ(body.value("state", ""), "failed");
        EXPECT_EQ(body.at("error").at("code"), c.code);
        if (c.message) {
            EXPECT_EQ(body.at("error").value("message", ""), *c.message);
        }
        EXPECT_TRUE(body.contains("started_at"));
        EXPECT_TRUE(body.contains("finished_at"));
        EXPECT_FALSE(body.contains("bytes_written"));
        EXPECT_TRUE(seen(5));
        EXPECT_TRUE(printer->writes().empty());
        // A message given by the case is matched literally; without one, the driver's own sentence
        // is accepted as any text.
        const auto detail = c.message ? literal(*c.message) : std::string(".+");
        EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: FAILED )" + c.code + " on " + literal(c.job.key) +
                                " after " + took + " " + dash + " " + detail + "$"),
                  1u)
            << log();
        EXPECT_EQ(linesMatching("printed"), 0u) << log();
    }
}

TEST_F(JobRunnerTest, AnUnexpectedErrorIsReportedAsInternal) {
    // An exception that is not a JobError is reported with code "internal" and its what() text.
    // Its log line has no "after" time, unlike the FAILED lines.
    printer->writeFailure = std::make_exception_ptr(std::runtime_error("socket exploded"));
    make();
    serve({});
    run(5);
    const auto body = result();
    EXPECT_EQ(body.at("error").at("code"), "internal");
    EXPECT_EQ(body.at("error").at("message"), "socket exploded");
    EXPECT_EQ(logger->messages().back(), "[ERROR] Job 5: INTERNAL ERROR on " + netKey + " \u2014 socket exploded");
}

TEST_F(JobRunnerTest, AJobErrorWithoutMessageReadsNoDetail) {
    // A JobError without a message leaves the result's error with no "message" key, and the log
    // reads "no detail".
    printer->writeFailure = std::make_exception_ptr(JobError(JobErrorCode::printerError));
    make();
    serve({});
    run(5);
    EXPECT_FALSE(result().at("error").contains("message"));
    EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: FAILED printer_error on )" + netKey +
                            " after " + took + " " + dash + " no detail$"),
              1u)
        << log();
}

// MARK: CUPS

TEST_F(JobRunnerTest, LabelsGoRawToCupsAndDocumentsAsPdfWithTheirCopies) {
    // The listing the watch of job 6 reads: job 17 on the queue in state 9, the state the watch
    // cases call completed. The raw label of job 5 never asks for it.
    cups->jobListings.push_back({{17, "Zebra", 9, 0}});
    make();
    serve(JobSpec().withKey(cupsKey).withCopies(2));
    run(5);
    // A label goes with only the raw option, with its copies repeated in the data. The PDF job of
    // 6 goes with a copies option and its data once, and is watched until it ends.
    EXPECT_EQ(cups->lastOptions(), (std::vector<std::pair<std::string, std::string>>{{"raw", "true"}}));
    EXPECT_EQ(cups->lastData(), zplSent + zplSent);
    EXPECT_EQ(result().value("bytes_written", 0), static_cast<int>(2 * zplSent.size()));
    EXPECT_TRUE(cups->jobQueries().empty()) << "a raw job is not watched";

    serve(JobSpec().withId(6).withKey(cupsKey).withLanguage("pdf").withPayload(pdf).withCopies(3));
    run(6);
    EXPECT_EQ(cups->lastOptions(), (std::vector<std::pair<std::string, std::string>>{{"copies", "3"}}));
    EXPECT_EQ(cups->lastData(), pdf) << "a document is never repeated";
    const auto calls = cups->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), FakeCupsApi::Call{"start", "Zebra#17 application/pdf"}),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), FakeCupsApi::Call{"create", "Zebra/Varnel job 6"}), calls.end());
    EXPECT_FALSE(cups->jobQueries().empty()) << "a document is watched to its end";
    const auto body = result(6);
    EXPECT_EQ(body.value("state", ""), "printed");
    EXPECT_EQ(body.value("bytes_written", 0), static_cast<int>(pdf.size()));
}

TEST_F(JobRunnerTest, TheWatchOfADocumentDecidesItsResult) {
    struct Case {
        std::string name;
        std::int32_t state; // of job 17, listed every time
        std::optional<std::string> queueMessage;
        std::string code; // empty: printed
        std::string message;
    };
    const std::vector<Case> cases = {
        {"completed", 9, std::nullopt, "", ""},
        {"still pending at the time-out", 3, std::nullopt, "write_timeout",
         "Still queued on cups:Zebra after waiting; the job was cancelled, so none of it prints"},
        {"still pending, with a reason", 3, "Ink low", "write_timeout",
         "cups:Zebra Ink low; the job was cancelled, so none of it prints"},
        {"still pending, with a sentence for a reason", 3, "Waiting for printer to finish.", "write_timeout",
         "cups:Zebra Waiting for printer to finish; the job was cancelled, so none of it prints"},
        {"cancelled", 7, std::nullopt, "printer_error", "The printer did not finish the job (cancelled)"},
        {"aborted", 8, std::nullopt, "printer_error", "The printer did not finish the job (aborted)"},
        {"aborted, with a reason", 8, "Ink low", "printer_error", "cups:Zebra Ink low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http = std::make_shared<ScriptedHttpTransport>();
        logger = std::make_shared<RecordingLogger>();
        // A new scheduler per case, registered again under cupsKey, so no listing or queue message
        // from an earlier case is read.
        cups = std::make_shared<FakeCupsApi>();
        std::vector<CupsOption> options;
        // The queue's state message becomes the failure's reason. A trailing full stop is dropped,
        // so "Waiting for printer to finish." reads "... finish; the job was cancelled".
        if (c.queueMessage) options.push_back({"printer-state-message", *c.queueMessage});
        cups->addQueue("Zebra", options);
        cups->jobListings.push_back({{17, "Zebra", c.state, 0}});
        resolver->printers[cupsKey] = std::make_shared<CupsPrinterTransport>("Zebra", cups);
        auto options2 = fast();
        // With a 40 ms watch, a job listed as pending every time reaches the time-out quickly and
        // is cancelled as write_timeout.
        options2.watchTimeout = 40ms;
        make(options2);
        serve(JobSpec().withKey(cupsKey).withLanguage("pdf").withPayload(pdf));
        run(5);

        const auto body = result();
        if (c.code.empty()) {
            EXPECT_EQ(body.value("state", ""), "printed");
            EXPECT_EQ(body.value("bytes_written", 0), static_cast<int>(pdf.size()));
        } else {
            EXPECT_EQ(body.value("state", ""), "failed");
            EXPECT_EQ(body.at("error").at("code"), c.code);
            EXPECT_EQ(body.at("error").at("message"), c.message);
        }
        EXPECT_TRUE(seen(5));
    }
}

TEST_F(JobRunnerTest, ACupsQueueThatCannotPrintIsCheckedBeforeSubmitting) {
    struct Case {
        std::string name;
        std::function<void(FakeCupsApi&)> setUp;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stopped queue", [](FakeCupsApi& api) { api.addQueue("Zebra", {{"printer-state", "5"}}); }, "printer_error",
         "Queue is stopped"},
        {"missing queue", [](FakeCupsApi&) {}, "printer_unreachable", "Queue no longer exists on this Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http = std::make_shared<ScriptedHttpTransport>();
        cups = std::make_shared<FakeCupsApi>();
        c.setUp(*cups);
        resolver->printers[cupsKey] = std::make_shared<CupsPrinterTransport>("Zebra", cups);
        make();
        serve(JobSpec().withKey(cupsKey));
        run(5);
        const auto body = result();
        EXPECT_EQ(body.at("error").at("code"), c.code);
        EXPECT_EQ(body.at("error").at("message"), c.message);
        // Only queue lookups reached the scheduler, so nothing was created or submitted.
        for (const auto& call : cups->calls()) EXPECT_EQ(call.what, "destinations");
    }
}

// MARK: Result reports

TEST_F(JobRunnerTest, AReportIsRetriedWithGrowingWaits) {
    make();
    serve({});
    // The first three answers fail in three ways, and the fourth takes the report. The waits
    // between them are 0.5, 1.0 and 2.0 s, scaled by 0.01 to 5 + 10 + 20 = 35 ms, so the run lasts
    // at least that long.
    http->script(resultRoute(5), {Reply{500, "a"}, ScriptedHttpTransport::unreachable(), Reply{503, "b"}, Reply{}});
    const auto start = Clock::now();
    run(5);
    // 0.5 + 1.0 + 2.0 seconds, scaled by 0.01.
    EXPECT_GE(Clock::now() - start, 35ms);
    EXPECT_EQ(results().size(), 4u);
    std::vector<std::string> retries;
    for (const auto& line : logger->messages()) {
        if (line.find("retrying") != std::string::npos) retries.push_back(line);
    }
    EXPECT_EQ(retries, (std::vector<std::string>{"[DEBUG] Job 5: result report failed, retrying in 0.5s",
                                                 "[DEBUG] Job 5: result report failed, retrying in 1.0s",
                                                 "[DEBUG] Job 5: result report failed, retrying in 2.0s"}));
    EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: printed )"), 1u);
}

// Once the labels exist, a report that cannot be made is final: the job is never reported failed.
TEST_F(JobRunnerTest, APrintedJobWhoseReportFailsIsNeverReportedFailed) {
    struct Case {
        std::string name;
        ScriptedHttpTransport::Outcome answer;
    };
    const std::vector<Case> cases = {
        {"server error", Reply{500, "down"}},
        {"gone", Reply{410, "{}"}},
        {"unreachable", ScriptedHttpTransport::unreachable()},
    };
    // Each case expects four posts, all saying printed, one error line, and no line that reads as
    // a failure or as printed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        make();
        serve({});
        http->script(resultRoute(5), {c.answer});
        run(5);

        const auto posted = results();
        EXPECT_EQ(posted.size(), 4u);
        for (const auto& body : posted) EXPECT_EQ(body.value("state", ""), "printed");
        EXPECT_TRUE(seen(5));
        EXPECT_EQ(printer->writes().size(), 1u);
        EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: printed but the result could not be reported after 4 attempts )" +
                                dash + " .+$"),
                  1u)
            << log();
        EXPECT_EQ(linesMatching("FAILED|INTERNAL ERROR|expired before printing|Job 5 failed"), 0u) << log();
        EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: printed )"), 0u) << log();

        // The job is in the seen list, so a redelivery fetches and writes nothing.
        run(5);
        EXPECT_EQ(printer->writes().size(), 1u) << "a redelivery prints nothing";
    }
}

TEST_F(JobRunnerTest, AStopDuringTheReportOfAPrintedJobDoesNotCutItShort) {
    auto options = fast();
    // The scale 0.1 turns the first retry's 0.5 s into 50 ms.
    options.reportWaitScale = 0.1; // the first retry waits 50 ms
    make(options);
    serve({});
    http->script(resultRoute(5), {Reply{500, "down"}, Reply{}});
    // The stop comes while the first report is held. Opening the gate gives the 500 answer, and
    // the retry must still wait its full 50 ms and post again. A printed job's report is shielded
    // from the stop, so no stop line appears.
    auto gate = http->hold(resultRoute(5));
    auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
    ASSERT_TRUE(http->waitForCount(resultRoute(5), 1));
    task->cancel();
    std::this_thread::sleep_for(10ms);
    const auto opened = Clock::now();
    gate->open();
    loop.blockOn(task->join());

    EXPECT_GE(Clock::now() - opened, 50ms) << "the retry wait was cut short";
    const auto posted = results();
    ASSERT_EQ(posted.size(), 2u) << log();
    EXPECT_EQ(posted[1].value("state", ""), "printed");
    EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: printed )"), 1u) << log();
    EXPECT_EQ(linesMatching("stopped|FAILED|could not be reported"), 0u) << log();
}

TEST_F(JobRunnerTest, TheShieldedReportOfAPrintedJobIsBounded) {
    auto options = fast();
    // Once a stop came, a shielded report gets 50 ms. The held first report outlasts that, so the
    // run ends with the "in time" error and keeps the outcome, while the job stays settled.
    options.shieldedReportLimit = 50ms;
    make(options);
    serve({});
    ASSERT_NO_FATAL_FAILURE(stopDuringFirstReport());

    EXPECT_EQ(results().size(), 1u);
    EXPECT_TRUE(seen(5));
    EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: printed but the result could not be reported in time )" + dash +
                            R"( The request timed out\.; it is kept and will be sent again$)"),
              1u)
        << log();
    EXPECT_EQ(linesMatching("FAILED|INTERNAL ERROR|Job 5 failed"), 0u) << log();
}

// MARK: Held outcomes

// An outcome the server did not take is held and sent again until the server takes it or lets go
// of the job; meanwhile the job is never printed again, however far the list of handled jobs has
// moved on, and a failure is held as the failure it was.
TEST_F(JobRunnerTest, AnOutcomeTheServerDidNotTakeIsHeldUntilItDoes) {
    struct Case {
        std::string name;
        bool printerAnswers;
        std::string state;
        Reply later; // how the server answers once it is back
    };
    // printerAnswers false makes the outcome a failure, so a held failure is tested as well as a
    // held printed outcome. The later answers are acceptance, 410, and 404; each ends the holding.
    const std::vector<Case> cases = {
        {"printed", true, "printed", Reply{200, "{}"}},
        {"failed", false, "failed", Reply{200, "{}"}},
        {"printed, then the job is gone", true, "printed", Reply{410, "{}"}},
        {"printed, then the server has no such job", true, "printed", Reply{404, "{}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        auto options = fast();
        options.heldRetryPause = 2ms;
        options.heldRetryLongestPause = 10ms;
        // Short pauses for the held sender, and a seen list bounded at 10 and trimmed to 4, so
        // that 20 later ids push job 5 out.
        make(options, 10, 4);
        serve({});
        printer->reachable = c.printerAnswers;
        http->script(resultRoute(5), {Reply{503, "down"}});
        run(5);
        EXPECT_EQ(results().size(), 4u);
        EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: )" + c.state +
                                " but the result could not be reported after 4 attempts " + dash +
                                R"( .+; it is kept and will be sent again$)"),
                  1u)
            << log();
        EXPECT_TRUE(held(5));

        // Enough later jobs to push job 5 out of the list of handled jobs, then the server offers it
        // again while it still fails: the held outcome goes instead, and nothing is printed.
        onLoop([&] {
            // Ids 100 to 119 make more than 10, so the trims drop job 5 and seen(5) turns false.
            for (std::int64_t id = 100; id < 120; ++id) runner->markSeenForTesting(id);
        });
        EXPECT_FALSE(seen(5));
        // The job now reads as new, but the held outcome is posted in its place: no second fetch,
        // no second write, and a fifth post.
        run(5);
        EXPECT_EQ(http->count(fetchRoute(5)), 1u);
        EXPECT_EQ(printer->writes().size(), c.printerAnswers ? 1u : 0u);
        ASSERT_EQ(results().size(), 5u);
        EXPECT_TRUE(held(5));

        http->script(resultRoute(5), {c.later});
        ASSERT_TRUE(sendHeldUntilEmpty()) << log();
        const auto posted = results();
        for (const auto& body : posted) EXPECT_EQ(body.value("state", ""), c.state);
        if (c.later.status == 200) {
            EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: the held result \()" + c.state + R"(\) is reported$)"), 1u);
        } else {
            EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5: the server no longer has the job; its held result)"), 1u);
        }
        // Once the server has taken the held outcome, or let go of the job, a new delivery is
        // expected to cause neither a fetch nor a post.
        run(5);
        EXPECT_EQ(results().size(), posted.size()) << "sent again after the server had it";
        EXPECT_EQ(http->count(fetchRoute(5)), 1u);
    }
}

// What is held outlives the process: the next runner for the same server and device sends it in
// place of printing the job, and removes it from the disk; a runner of another enrollment neither
// sends it nor is kept from printing its own job of that number.
TEST_F(JobRunnerTest, HeldOutcomesOutliveTheProcessForTheirOwnServerAndDeviceOnly) {
    TemporaryDirectory data;
    // Kept in a real folder, so a later runner can read what this one left.
    const ResultOutbox::Destination ours{"https://print.example.com", 3};
    const auto file = data.path() / "outbox.json";
    makeAndLoad(keptIn(data.path(), ours));
    serve({});
    http->script(resultRoute(5), {Reply{500, "down"}});
    run(5);
    ASSERT_TRUE(std::filesystem::exists(file)) << log();
    // The outbox file is readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(printer->writes().size(), 1u);

    // Another server with the same device, and the same server with another device. Each runner
    // prints its own job 5 and leaves the file as it was.
    for (const auto& other : {ResultOutbox::Destination{"https://other.example.com", 3},
                              ResultOutbox::Destination{"https://print.example.com", 4}}) {
        SCOPED_TRACE(other.server + " device " + std::to_string(other.deviceId));
        freshCase();
        makeAndLoad(keptIn(data.path(), other));
        serve({});
        run(5);
        EXPECT_EQ(printer->writes().size(), 1u) << "another enrollment's job 5 is a job of its own";
        EXPECT_EQ(result().value("bytes_written", 0), static_cast<int>(zplSent.size()));
        EXPECT_TRUE(std::filesystem::exists(file));
    }

    freshCase();
    // Back on the first enrollment, the loaded outbox is announced. Job 5 is answered from it
    // without a fetch or a write, and once the server took it, the file is gone.
    makeAndLoad(keptIn(data.path(), ours));
    EXPECT_EQ(linesMatching(R"(^\[INFO\] 1 job result from before waits? to be reported to the server$)"), 1u)
        << log();
    serve({});
    run(5);
    EXPECT_TRUE(printer->writes().empty());
    EXPECT_EQ(http->count(fetchRoute(5)), 0u);
    EXPECT_EQ(result().value("state", ""), "printed");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A file that cannot be read is set aside with one line, and the runner goes on printing; a disk
// that cannot take the outbox keeps it in memory with one line.
TEST_F(JobRunnerTest, AnUnreadableOrUnwritableOutboxStopsNothing) {
    namespace fs = std::filesystem;
    const ResultOutbox::Destination ours{"https://print.example.com", 3};
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    // Input that does not parse, a wrong type, an unknown state, a folder and a link. Each is set
    // aside with one line, and the runner prints as usual.
    const std::vector<Case> cases = {
        {"cut short", [](const fs::path& file) { std::ofstream(file) << R"({"results":[{"server":"https://pr)"; }},
        {"a wrong type", [](const fs::path& file) { std::ofstream(file) << R"({"results":{"job_id":5}})"; }},
        {"an unknown state",
         [](const fs::path& file) {
             std::ofstream(file) << R"({"results":[{"server":"https://print.example.com","device_id":3,)"
                                    R"("job_id":5,"result":{"state":"maybe"}}]})";
         }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a link", [](const fs::path& file) { fs::create_symlink("/etc/passwd", file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory data;
        fs::permissions(data.path(), fs::perms::owner_all);
        c.make(data.path() / "outbox.json");
        freshCase();
        makeAndLoad(keptIn(data.path(), ours));
        EXPECT_EQ(linesMatching(R"(^\[ERROR\] The job results waiting to be reported in .+ could not be read: .+; it )"
                                R"(was set aside as .+outbox\.json\.unreadable\. Varnel goes on without them\.$)"),
                  1u)
            << log();
        // symlink_status looks at the entry itself, so the moved link counts as present whatever
        // it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(data.path() / "outbox.json.unreadable")));
        serve({});
        run(5);
        EXPECT_EQ(printer->writes().size(), 1u);
        EXPECT_EQ(result().value("state", ""), "printed");
        // The job's report was taken, so nothing was held and no new outbox.json was written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / "outbox.json")));
    }

    // A 256 KiB tmpfs filled to the last byte: the outbox cannot be written there. The two refused
    // reports stay held in memory, and one line tells of it.
    testing::TemporaryTmpfs disk("256k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_NO_FATAL_FAILURE(testing::fillLeaving(disk.path(), 0));
    freshCase();
    makeAndLoad(keptIn(disk.path(), ours));
    serve({});
    serve(JobSpec{}.withId(6));
    http->script(resultRoute(5), {Reply{500, "down"}});
    http->script(resultRoute(6), {Reply{500, "down"}});
    run(5);
    run(6);
    EXPECT_EQ(printer->writes().size(), 2u);
    EXPECT_EQ(linesMatching(R"(^\[ERROR\] The job results waiting to be reported could not be stored in .+: No )"
                            R"(space left on device\. They are kept in memory until the server takes them\.$)"),
              1u)
        << log();
    EXPECT_TRUE(held(5));
    EXPECT_TRUE(held(6));
}

// The outbox stays within its bounds however long the server is away: the oldest outcomes go first,
// with one line each time.
TEST_F(JobRunnerTest, TheOutboxKeepsItsBounds) {
    // No folder: this outbox lives in memory only. maxEntries + 1 puts drop job 1, the oldest.
    ResultOutbox outbox({"https://print.example.com", 3}, std::nullopt, logger);
    const auto printed = JobResultRequest::printed(json::Date{}, json::Date{}, 42);
    for (std::int64_t id = 1; id <= static_cast<std::int64_t>(ResultOutbox::maxEntries) + 1; ++id)
        outbox.put(id, printed);
    EXPECT_EQ(outbox.waitingCount(), ResultOutbox::maxEntries);
    EXPECT_FALSE(outbox.holds(1));
    EXPECT_TRUE(outbox.holds(2));

    // Five failures of about 1 MiB each exceed the 4 MiB bound. Older entries are dropped until
    // the encoded outbox fits, and the newest is kept.
    const auto large = JobResultRequest::failed(JobError(JobErrorCode::printerError, std::string(1024 * 1024, 'x')),
                                                std::nullopt, json::Date{});
    for (std::int64_t id = 10'001; id <= 10'005; ++id) outbox.put(id, large);
    EXPECT_LE(ResultOutbox::encode(outbox.waiting()).size(), ResultOutbox::maxBytes);
    EXPECT_TRUE(outbox.holds(10'005));
    // Once for the count, then again for the size.
    EXPECT_GE(linesMatching(R"(^\[ERROR\] The oldest .+ waiting to be reported were dropped to keep the outbox )"
                            R"(within 5000 results and 4 MiB)"),
              2u)
        << log();
}

// MARK: Cancellation

TEST_F(JobRunnerTest, AStopBeforeTheDataWasSentReportsNothingAndLeavesTheJobForLater) {
    struct Case {
        std::string name;
        // Each case holds one step before the data leaves. It returns the route it held, or an
        // empty string when the hold is a gate on the printer.
        std::function<std::string(JobRunnerTest&)> hold; // gives what to wait for: a route, or "" for the printer
    };
    const std::vector<Case> cases = {
        {"during the fetch", [](JobRunnerTest& t) {
             t.http->hold(fetchRoute(5));
             return fetchRoute(5);
         }},
        {"during the probe", [](JobRunnerTest& t) {
             t.printer->probeGate = std::make_shared<Gate>();
             return std::string();
         }},
        {"while the write connects, past its grace", [](JobRunnerTest& t) {
             t.printer->writeGate = std::make_shared<Gate>();
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        make();
        serve({});
        const auto route = c.hold(*this);
        auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
        if (route.empty()) {
            // Only one of the two printer gates is set in a case, so whichever exists is the one
            // being waited at.
            const auto gate = printer->probeGate ? printer->probeGate : printer->writeGate;
            ASSERT_TRUE(gate->waitForArrivals(1));
        } else {
            ASSERT_TRUE(http->waitForCount(route, 1));
        }
        task->cancel();
        loop.blockOn(task->join());

        EXPECT_TRUE(results().empty()) << log();
        EXPECT_FALSE(seen(5));
        EXPECT_FALSE(inFlight(5));
        EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5 stopped before it was finished; nothing reported$)"), 1u) << log();
        EXPECT_EQ(linesMatching("FAILED|INTERNAL ERROR|failed"), 0u) << log();

        // Left for later: the next delivery prints it.
        printer->probeGate.reset();
        printer->writeGate.reset();
        http->hold(fetchRoute(5))->open();
        run(5);
        EXPECT_EQ(printer->writes().size(), 1u);
        EXPECT_EQ(result().value("state", ""), "printed");
    }
}

// A copy that is no longer the one agent of its enrollment (another took its lock) is told so
// just before the first byte would leave, after every check that may fail the job: nothing goes to
// the printer or to CUPS, and the job is left unmarked and unreported, as a stop at that moment
// leaves it, for the one agent.
TEST_F(JobRunnerTest, ACopyThatIsNoLongerTheOneAgentSendsNothingAndLeavesTheJob) {
    int asked = 0;
    bool oneAgent = false;
    auto options = fast();
    // Counts the questions and gives whatever the test has set, so one runner can first be refused
    // and then allowed.
    options.stillTheOneAgent = [&asked, &oneAgent] {
        ++asked;
        return oneAgent;
    };
    for (const std::string& key : {netKey, cupsKey}) {
        SCOPED_TRACE(key);
        freshCase();
        asked = 0;
        oneAgent = false;
        make(options);
        serve(JobSpec().withKey(key));
        run(5);
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(printer->writes().empty());
        // For the CUPS key, only the queue's probe may have reached the scheduler; the direct
        // printer got no bytes either.
        for (const auto& call : cups->calls())
            EXPECT_EQ(call.what, "destinations") << "only the queue's probe reached the scheduler";
        EXPECT_TRUE(results().empty()) << log();
        EXPECT_FALSE(seen(5));
        EXPECT_FALSE(inFlight(5));
        EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5 stopped before it was finished; nothing reported$)"), 1u)
            << log();

        // Now allowed, the same job runs again; it is asked a second time and printed.
        oneAgent = true;
        run(5);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(result().value("state", ""), "printed");
    }
    // A printer that cannot print fails the job before it is asked.
    freshCase();
    asked = 0;
    make(options);
    // An unreachable printer fails the job at the probe, before the question is ever asked.
    printer->reachable = false;
    serve({});
    run(5);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(result().value("state", ""), "failed");
}

// Once bytes have left, a stop never leaves the job for a second print: a write under way may
// finish within its grace and is reported printed; one still going after it is cut off, and the
// job is reported failed with what the printer took.
TEST_F(JobRunnerTest, AStopDuringTheWriteNeverLeavesTheJobForASecondPrint) {
    struct Case {
        std::string name;
        bool acknowledgedWithinTheGrace;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"the printer takes the rest within the grace", true, "printed"},
        {"the printer is still taking it after the grace", false, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        auto options = fast();
        // For the write that ends within it, a grace that no stall of the machine outlasts.
        options.writeGrace = c.acknowledgedWithinTheGrace ? 30s : 50ms;
        make(options);
        serve({});
        printer->acknowledgementGate = std::make_shared<Gate>();
        auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
        // The data is recorded by now, so the stop comes after the bytes left.
        ASSERT_TRUE(printer->acknowledgementGate->waitForArrivals(1));
        const auto stoppedAt = Clock::now();
        task->cancel();
        // The runner has seen the stop while the label is still being sent.
        ASSERT_TRUE(testing::eventually(
            [&] { return linesMatching(R"(^\[INFO\] Job 5: the agent is stopping; the label being sent has )") == 1; }))
            << log();
        // The within-the-grace case lets the printer finish at once. The other case lets it go
        // only in endOf's release, after the grace or the bound has passed.
        if (c.acknowledgedWithinTheGrace) printer->acknowledgementGate->open();
        const auto waited = endOf(task, stoppedAt, options.writeGrace + testing::hangBound,
                                  [&] { printer->acknowledgementGate->open(); });
        ASSERT_TRUE(waited) << "the write was never cut off: " << log();

        const auto body = result();
        EXPECT_EQ(body.value("state", ""), c.state) << log();
        if (c.state == "failed") {
            EXPECT_GE(*waited, options.writeGrace) << "the write was not given its grace";
            EXPECT_EQ(body.at("error").at("code"), "printer_error");
            EXPECT_EQ(linesMatching(R"(^\[ERROR\] Job 5: FAILED printer_error on )"), 1u) << log();
        } else {
            EXPECT_LT(*waited, options.writeGrace) << "the grace was waited out, though the write had ended";
        }
        EXPECT_TRUE(seen(5));
        EXPECT_EQ(linesMatching("stopped before it was finished"), 0u) << log();
        printer->acknowledgementGate.reset();
        run(5);
        // The job was settled either way, so a redelivery writes nothing more.
        EXPECT_EQ(printer->writes().size(), 1u) << "the job was sent a second time";
    }
}

// A stop during the watch of a document settles the job with one last look at it: a job still
// waiting to print is cancelled and failed, one being printed is reported printed, and one the
// scheduler says nothing of is failed with a reason that says it may still print.
TEST_F(JobRunnerTest, AStopDuringTheWatchOfADocumentSettlesItWithOneLastLook) {
    using Answer = CupsJobListing::Status;
    struct Case {
        std::string name;
        std::int32_t stateAtStop;
        Answer answerAtStop;
        std::string code; // empty: printed
        std::string message;
    };
    const std::vector<Case> cases = {
        {"pending", 3, Answer::listed, "printer_error",
         "cups:Zebra The job was cancelled before it printed, because the agent stopped"},
        {"processing", 5, Answer::listed, "", ""},
        {"the scheduler does not answer", 3, Answer::unreachable, "write_timeout",
         "cups:Zebra The print scheduler did not answer when the agent stopped; the job may still print"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        cups = std::make_shared<FakeCupsApi>();
        cups->addQueue("Zebra");
        // The first poll sees job 17 pending. The last look, at the stop, gives the case's state,
        // or no answer.
        cups->jobAnswers = {Answer::listed, c.answerAtStop};
        cups->jobListings = {{{17, "Zebra", 3, 0}}, {{17, "Zebra", c.stateAtStop, 0}}};
        resolver->printers[cupsKey] = std::make_shared<CupsPrinterTransport>("Zebra", cups);
        auto options = fast();
        // The first poll at once, then a pause that only the stop ends.
        options.watchPollInterval = 60s;
        options.watchTimeout = 120s;
        make(options);
        serve(JobSpec().withKey(cupsKey).withLanguage("pdf").withPayload(pdf));
        auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
        ASSERT_TRUE(testing::eventually([&] { return cups->jobQueries().size() == 1; }));
        task->cancel();
        loop.blockOn(task->join());

        EXPECT_EQ(cups->jobQueries().size(), 2u);
        const auto body = result();
        if (c.code.empty()) {
            EXPECT_EQ(body.value("state", ""), "printed") << log();
            EXPECT_EQ(body.value("bytes_written", 0), static_cast<int>(pdf.size()));
        } else {
            EXPECT_EQ(body.value("state", ""), "failed") << log();
            EXPECT_EQ(body.at("error").at("code"), c.code);
            EXPECT_EQ(body.at("error").at("message"), c.message);
        }
        EXPECT_TRUE(seen(5));
    }
}

// The last look at the job and the report share the report's limit, so that the stop keeps its
// bound with a scheduler and a server that both hold on: each is cut off within its share, and the
// stop ends once both shares have passed.
TEST_F(JobRunnerTest, AStopDuringAWatchEndsWithinTheReportsLimitWhateverTheSchedulerAndServerDo) {
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> asked{0};
    cups->jobListings.push_back({{17, "Zebra", 3, 0}});
    // The last look is answered only once the stop has ended, or not within the hang bound.
    cups->whileListing = [&asked, answered] {
        if (++asked > 1) answered.wait_for(testing::hangBound);
    };
    auto options = fast();
    options.watchPollInterval = 60s;
    options.watchTimeout = 120s;
    // A limit of 1 s, which the last look and the report share. The test expects the stop to end
    // at or after 1 s and well before the hang bound.
    options.shieldedReportLimit = 1s;
    make(options);
    serve(JobSpec().withKey(cupsKey).withLanguage("pdf").withPayload(pdf));
    auto gate = http->hold(resultRoute(5));
    auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->run(5); });
    ASSERT_TRUE(testing::eventually([&] { return cups->jobQueries().size() == 1; }));
    const auto stoppedAt = Clock::now();
    task->cancel();
    // Release frees the scheduler and the held report only after the measured end, so the end is
    // reached without either one answering.
    const auto waited = endOf(task, stoppedAt, options.shieldedReportLimit + testing::hangBound, [&] {
        answer.set_value();
        gate->open();
    });

    ASSERT_TRUE(waited) << "the stop waited for the scheduler or the server: " << log();
    EXPECT_GE(*waited, options.shieldedReportLimit) << "a share was cut short";
    ASSERT_TRUE(http->waitForCount(resultRoute(5), 1)) << "the report was never sent";
    // The last look was cut off, so the report says the job may still print.
    EXPECT_NE(http->requests(resultRoute(5)).front().body->find("may still print"), std::string::npos) << log();
    EXPECT_EQ(linesMatching("could not be reported in time"), 1u) << log();
}

// Without a stop a slow server gets every attempt, however long they take.
TEST_F(JobRunnerTest, TheReportsLimitAppliesOnlyOnceAStopCame) {
    auto options = fast();
    // A limit far shorter than the 100 ms the report is held. Without a stop, the limit does not
    // apply, and the job is reported printed.
    options.shieldedReportLimit = 20ms;
    make(options);
    serve({});
    auto gate = http->hold(resultRoute(5));
    auto running = boost::asio::co_spawn(loop.executor(), runner->run(5), boost::asio::use_future);
    ASSERT_TRUE(http->waitForCount(resultRoute(5), 1));
    std::this_thread::sleep_for(100ms);
    gate->open();
    ASSERT_EQ(running.wait_for(testing::hangBound), std::future_status::ready);
    EXPECT_EQ(result().value("state", ""), "printed");
    EXPECT_EQ(linesMatching("could not be reported"), 0u) << log();
}

TEST_F(JobRunnerTest, AStopDuringTheReportOfAFailureEndsItWithoutRetries) {
    // An unreachable printer fails the job, so the held first report is of a failure. The stop
    // ends the task with no retry and no error line.
    printer->reachable = false;
    make();
    serve({});
    ASSERT_NO_FATAL_FAILURE(stopDuringFirstReport());

    EXPECT_EQ(results().size(), 1u) << "a stopped task sends nothing more";
    EXPECT_TRUE(seen(5)) << "its outcome was settled before the report";
    EXPECT_EQ(linesMatching("retrying|could not be reported|FAILED|failed:"), 0u) << log();
    EXPECT_EQ(linesMatching(R"(^\[INFO\] Job 5 stopped before it was finished; nothing reported$)"), 1u) << log();
}

// MARK: Pending jobs

TEST_F(JobRunnerTest, ADrainRunsEachPendingJobInTurnAndSkipsSettledOnes) {
    make();
    // Three jobs are pending. Job 2 is marked as seen beforehand, and no fetch is scripted for it.
    http->reply(pendingRoute, 200,
                R"({"jobs": [{"job_id": 1, "printer_id": 1, "language": "zpl"},
                             {"job_id": 2, "printer_id": 1, "language": "zpl"},
                             {"job_id": 3, "printer_id": 1, "language": "zpl"}]})");
    serve(JobSpec().withId(1));
    serve(JobSpec().withId(3));
    onLoop([&] { runner->markSeenForTesting(2); });
    loop.blockOn(runner->drainPending(3));

    std::vector<std::string> order;
    for (const auto& request : http->requests()) order.push_back(request.method + " " + request.path);
    // Each job is fetched and reported before the next is fetched, and the seen job 2 makes no
    // request.
    EXPECT_EQ(order, (std::vector<std::string>{pendingRoute, fetchRoute(1), resultRoute(1), fetchRoute(3),
                                               resultRoute(3)}));
    EXPECT_EQ(printer->writes().size(), 2u);
    EXPECT_EQ(linesMatching(R"(^\[DEBUG\] Draining 3 pending job\(s\)$)"), 1u);
    EXPECT_EQ(linesMatching(R"(^\[DEBUG\] Job 2 already handled, ignoring redelivery$)"), 1u);
}

TEST_F(JobRunnerTest, AStopEndsADrainAndLeavesTheRestPending) {
    make();
    http->reply(pendingRoute, 200,
                R"({"jobs": [{"job_id": 1, "printer_id": 1, "language": "zpl"},
                             {"job_id": 2, "printer_id": 1, "language": "zpl"}]})");
    serve(JobSpec().withId(1));
    serve(JobSpec().withId(2));
    // Job 1's fetch is held, so the stop comes while the first job is running. Job 2 is never
    // fetched or named in the log.
    http->hold(fetchRoute(1));
    auto task = Task::spawn(loop.executor(), [runner = runner]() { return runner->drainPending(3); });
    ASSERT_TRUE(http->waitForCount(fetchRoute(1), 1));
    task->cancel();
    loop.blockOn(task->join());

    EXPECT_EQ(http->count(fetchRoute(2)), 0u);
    EXPECT_FALSE(seen(1));
    EXPECT_FALSE(seen(2));
    EXPECT_TRUE(printer->writes().empty());
    EXPECT_EQ(linesMatching("ERROR"), 0u) << log();
    EXPECT_EQ(linesMatching("Job 2"), 0u) << "job 2 is not even started: " << log();
}

TEST_F(JobRunnerTest, ADrainThatCannotFetchLogsItAndAnEmptyOneIsSilent) {
    make();
    // The first drain meets the 500 and logs one error line; the second finds an empty list and
    // logs nothing.
    http->script(pendingRoute, {Reply{500, "down"}, Reply{200, R"({"jobs": []})"}});
    loop.blockOn(runner->drainPending(3));
    ASSERT_EQ(logger->messages().size(), 1u);
    EXPECT_EQ(logger->messages()[0].rfind("[ERROR] Could not fetch pending jobs: ", 0), 0u);
    loop.blockOn(runner->drainPending(3));
    EXPECT_EQ(logger->messages().size(), 1u);
}

// MARK: Durations

TEST(JobRunnerDurations, ReadAsMillisecondsBelowASecondElseTenthsOfSeconds) {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    EXPECT_EQ(JobRunner::ms(0ms), "0ms");
    EXPECT_EQ(JobRunner::ms(250ms), "250ms");
    // 999.9 ms reads as "999ms": below a second, the value is cut to whole milliseconds, not
    // rounded.
    EXPECT_EQ(JobRunner::ms(duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(999.9))), "999ms");
    EXPECT_EQ(JobRunner::ms(1s), "1.0s");
    // From a second up, the value is rounded to tenths: 12.34 s reads as 12.3 s and 12.36 s as
    // 12.4 s.
    EXPECT_EQ(JobRunner::ms(12340ms), "12.3s");
    EXPECT_EQ(JobRunner::ms(12360ms), "12.4s");
    // A time point reads as the time since it: at least the 250 ms that had passed when it was taken.
    const auto since = JobRunner::ms(Clock::now() - 250ms);
    std::smatch read;
    ASSERT_TRUE(std::regex_match(since, read, std::regex(R"((\d+)ms|(\d+\.\d)s)"))) << since;
    // Either form is turned into seconds, e.g. "250ms" into 0.25, so it can be bounded between
    // 0.25 and hangBound.
    const double seconds = read[1].matched ? std::stod(read[1]) / 1000 : std::stod(read[2]);
    EXPECT_GE(seconds, 0.25) << since;
    EXPECT_LT(seconds, static_cast<double>(testing::hangBound.count())) << since;
}

} // namespace
} // namespace varnel
