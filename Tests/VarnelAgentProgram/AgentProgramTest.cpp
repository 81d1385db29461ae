// The shipped program against the test bench: enrolled, run, printing and stopped as an
// administrator or a service manager does it, each run in a data folder of its own.
#include "AgentProcess/AgentProcess.hpp"
#include "Bench/JobResult.hpp"
#include "Bench/TestBench.hpp"
#include "FolderChanges.hpp"
#include "HangBound.hpp"
#include "TemporaryDirectory.hpp"
#include "VarnelAgent/QuitBudget.hpp"
#include "VarnelKit/Agent/CredentialStore.hpp"
#include "VarnelKit/Agent/ForkedChild.hpp"
#include "VarnelKit/Agent/GuardHolder.hpp"
#include "VarnelKit/Agent/TemporaryDataHome.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using CLI::QuitBudget;
using testing::AgentProcess;
using testing::ManagementOperation;
using testing::RawTestPrinter;
using testing::TestBench;
using Snapshot = testing::ManagementTestServer::Snapshot;
namespace fs = std::filesystem;

const std::string running = "Agent running. Press Ctrl-C to stop.";

// How long a signalled `run` may take to end before it counts as hung: the program's own limit on
// its shut-down, and room for a busy machine.
constexpr auto quitBound = QuitBudget::quitLimit + 5s;

std::string label(const std::string& text) {
    return "^XA^FO20,20^A0N,30,30^FD" + text + "^FS^XZ";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TestBench::Options benchOptions() {
    TestBench::Options options;
    options.management.enrollmentCode = "VRNL-2345-6789";
    return options;
}

class AgentProgramTest : public ::testing::Test {
protected:
    // What enrollment leaves behind, written directly.
    void enrollInPlace() const {
        bench.agentSettings().save();
        CredentialStore::deviceToken().save(bench.token());
    }

    std::unique_ptr<AgentProcess> startRun(AgentProcess::Options options = {}) {
        return std::make_unique<AgentProcess>(std::vector<std::string>{testing::agentProgram(), "run"},
                                              options);
    }

    // The program running, in the middle of writing about 4 MiB of labels to a printer that has
    // stopped reading after its first 4 KiB.
    struct StalledWrite {
        RawTestPrinter* printer = nullptr;
        std::unique_ptr<AgentProcess> agent;
        std::string payload;
        std::int64_t jobId = 0;
    };
    void runUntilAWriteStalls(StalledWrite& write) {
        enrollInPlace();
        write.printer = &bench.addPrinter(RawTestPrinter::Mode::stall, 4096);
        write.agent = startRun();
        ASSERT_TRUE(write.agent->waitForLine(running, 20s)) << write.agent->output() << write.agent->errors();
        ASSERT_TRUE(subscribed(10s));
        write.payload = testing::labelsOfAtLeast(4 * 1024 * 1024);
        write.jobId = bench.management().createJob({.printerKey = write.printer->key(), .payload = write.payload});
        ASSERT_TRUE(write.printer->waitForTheFirstJobToStall(10s));
    }

    // Running with its channel subscribed, so a pushed job reaches it; as many agents as `agents`.
    bool subscribed(std::chrono::milliseconds limit, std::size_t agents = 1) {
        return bench.pusher().waitFor([agents](const auto& s) { return s.subscriptionsAccepted() >= agents; },
                                      limit);
    }

    std::string logText() const {
        std::ifstream stream(home.varnel() / "Logs" / "varnel.log");
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    // The events the server received, as "kind: message".
    std::vector<std::string> events() {
        std::vector<std::string> list;
        for (const auto& event : bench.management().snapshot().events)
            list.push_back(event.value("kind", "") + ": " + event.value("message", ""));
        return list;
    }

    bool eventArrived(const std::string& kind, std::chrono::milliseconds limit) {
        return bench.management().waitFor(
            [&kind](const Snapshot& s) {
                for (const auto& event : s.events) {
                    if (event.value("kind", "") == kind)
                        return true;
                }
                return false;
            },
            limit);
    }

    // The job was printed exactly once with these bytes and reported once as printed.
    void expectPrintedOnce(std::int64_t jobId, const RawTestPrinter& printer, const std::string& bytes) {
        ASSERT_TRUE(
            bench.management().waitFor([jobId](const Snapshot& s) { return s.resultCount(jobId) > 0; }, 20s))
            << logText();
        const auto result = bench.management().snapshot().results.at(jobId).front();
        EXPECT_EQ(result["state"], "printed") << result.dump();
        EXPECT_EQ(result.value("bytes_written", std::int64_t{-1}), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(printer.copiesOf(bytes), 1u);
        EXPECT_EQ(printer.snapshot().jobs().size(), 1u);
        EXPECT_EQ(bench.management().snapshot().resultCount(jobId), 1u);
    }

    fs::path lockFile() const { return home.varnel() / "Instance" / "varnel-menubar.lock"; }
    std::string alreadyRunning() const {
        return "Varnel is already running: the tray application or another varnel-agent run holds " +
               lockFile().string() + ". Quit it first.\n";
    }

    // The environment of the program run as another user, with `home` as its HOME: the authority's
    // file where that user may read it, and no print scheduler.
    static AgentProcess::Options environmentFor(const fs::path& home, const fs::path& authority,
                                                std::vector<std::string> more = {}) {
        AgentProcess::Options options;
        std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                             "SSL_CERT_FILE=" + authority.string(),
                                             "CUPS_SERVER=/nonexistent/varnel-tests/cups.sock"};
        environment.insert(environment.end(), more.begin(), more.end());
        options.environment = std::move(environment);
        return options;
    }
    // The program with these words, run as `user`.
    static std::unique_ptr<AgentProcess> startAs(uid_t user, std::vector<std::string> words,
                                                 const AgentProcess::Options& options) {
        const std::string id = std::to_string(user);
        words.insert(words.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     testing::agentProgram()});
        return std::make_unique<AgentProcess>(words, options);
    }

    // A data folder of another user's, enrolled with the bench, and the program run as that user on it.
    class UserData {
    public:
        UserData(const AgentProgramTest& test, uid_t user) : user_(user) {
            fs::permissions(folder_.path(), fs::perms(0755));
            fs::create_directory(data());
            fs::copy_file(TestBench::caFile(), folder_.path() / "authority.pem");
            fs::permissions(folder_.path() / "authority.pem", fs::perms(0644));
            {
                const testing::ScopedEnvironment writtenHere("XDG_DATA_HOME", data().string());
                test.enrollInPlace();
            }
            for (const auto& entry : fs::recursive_directory_iterator(folder_.path()))
                EXPECT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
        uid_t id() const { return user_; }
        fs::path data() const { return folder_.path() / "data"; }
        std::unique_ptr<AgentProcess> start(std::vector<std::string> words) const {
            return startAs(user_, std::move(words),
                           environmentFor(folder_.path(), folder_.path() / "authority.pem",
                                          {"XDG_DATA_HOME=" + data().string()}));
        }

    private:
        TemporaryDirectory folder_;
        uid_t user_;
    };

    // A process of `user` that holds every inotify instance that user may have but `left`, until
    // the test ends; it says how many it holds.
    static std::unique_ptr<testing::PausedChild> holdInotifyInstances(uid_t user, int left) {
        return std::make_unique<testing::PausedChild>([user, left] {
            // As much room as there is; the system's limit of instances is far below it.
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
                files.rlim_cur = files.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &files);
            }
            if (::setgid(user) != 0 || ::setuid(user) != 0)
                return 0;
            int count = 0;
            int last = -1;
            for (int made; (made = ::inotify_init1(IN_CLOEXEC)) >= 0; last = made)
                ++count;
            for (int i = 0; i < left && last >= 0; ++i, --count)
                ::close(last--);
            return count;
        });
    }

    testing::TemporaryDataHome home;
    ::varnel::testing::ScopedEnvironment authority{"SSL_CERT_FILE", TestBench::caFile().string()};
    // No print scheduler: the agent finds no queues, whatever this machine has.
    ::varnel::testing::ScopedEnvironment scheduler{"CUPS_SERVER", "/nonexistent/varnel-tests/cups.sock"};
    TestBench bench{benchOptions()};
};

TEST_F(AgentProgramTest, EnrollThenStatusShowWhatTheServerGave) {
    AgentProcess enroll({testing::agentProgram(), "enroll", "--server", bench.management().baseUrl(),
                         "--code", "vrnl 2345 6789"});
    ASSERT_EQ(enroll.waitForExit(30s), 0) << enroll.errors();
    EXPECT_EQ(enroll.output(), "Enrolled as \"Bench Device\" (device 1).\n"
                               "Token stored in the Keychain. Start the agent with: varnel-agent run\n");
    EXPECT_EQ(enroll.errors(), "");
    const auto enrollments = bench.management().snapshot().enrollments;
    ASSERT_EQ(enrollments.size(), 1u);
    EXPECT_EQ(enrollments[0]["enrollment_code"], "VRNL-2345-6789");

    AgentProcess status({testing::agentProgram(), "status"});
    ASSERT_EQ(status.waitForExit(10s), 0);
    const std::string port = std::to_string(bench.pusher().wssPort());
    EXPECT_EQ(status.output().substr(0, status.output().find("Machine:")),
              "Device:   Bench Device (id 1)\n"
              "Server:   " +
                  bench.management().baseUrl() +
                  "\n"
                  "Reverb:   wss://127.0.0.1:" +
                  port +
                  "\n"
                  "Token:    present in Keychain\n");
    // status asks the server nothing.
    EXPECT_EQ(bench.management().snapshot().requests.size(), 1u);
}

TEST_F(AgentProgramTest, RunPrintsAPushedJobOnceAndShowsEachStatusOnce) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    auto agent = startRun();
    ASSERT_TRUE(agent->waitForLine(running, 20s)) << agent->output() << agent->errors();
    ASSERT_TRUE(agent->waitForLine("[status] connected", 20s)) << agent->output();
    ASSERT_TRUE(subscribed(10s));

    const auto jobId = bench.management().createJob({.printerKey = printer.key(), .payload = label("Hello")});
    expectPrintedOnce(jobId, printer, label("Hello") + "\n");
    const std::string printed = "Job " + std::to_string(jobId) + ": printed";
    EXPECT_TRUE(
        agent->waitForOutput([&](const std::string& text) { return text.find(printed) != std::string::npos; },
                             testing::hangBound));

    agent->signal(SIGINT);
    ASSERT_EQ(agent->waitForExit(quitBound), 0);
    EXPECT_EQ(occurrences(agent->output(), "[status] "), 1u) << agent->output();
    EXPECT_EQ(occurrences(agent->output(), running + "\n"), 1u);
    EXPECT_EQ(agent->errors(), "");
}

// A terminal's Ctrl-C and a service manager's stop end the agent the same way: the shut-down
// reaches the server, the last log line reaches the file, and the exit status is 0.
TEST_F(AgentProgramTest, InterruptAndTerminateBothStopInOrder) {
    for (const int signal : {SIGINT, SIGTERM}) {
        testing::TemporaryDataHome runHome;
        enrollInPlace();
        const auto eventsBefore = events().size();
        auto agent = startRun();
        ASSERT_TRUE(agent->waitForLine(running, 20s)) << agent->output() << agent->errors();
        agent->signal(signal);
        ASSERT_EQ(agent->waitForExit(quitBound), 0) << signal;

        // The channel's own events depend on whether it connected before the signal and on
        // whether its loss on stop came before the reporter's last flush; the program's two do not.
        const auto all = events();
        std::vector<std::string> mine;
        for (auto event = all.begin() + static_cast<std::ptrdiff_t>(eventsBefore); event != all.end(); ++event) {
            if (event->rfind("connection_", 0) != 0)
                mine.push_back(*event);
        }
        EXPECT_EQ(mine, (std::vector<std::string>{"agent_started: Varnel 1.0.4 started on Bench Device.",
                                                  "agent_stopped: Varnel shut down."}))
            << signal;
        const auto started = bench.management().snapshot().events.at(eventsBefore);
        EXPECT_EQ(started["context"], nlohmann::json({{"agent_version", "1.0.4"}}));

        std::ifstream stream(runHome.varnel() / "Logs" / "varnel.log");
        std::stringstream log;
        log << stream.rdbuf();
        EXPECT_NE(log.str().find("Varnel agent stopping"), std::string::npos) << signal << "\n" << log.str();
    }
}

TEST_F(AgentProgramTest, AStopWhileAJobIsWrittenLetsItFinishAndReportsItOnce) {
    StalledWrite write;
    ASSERT_NO_FATAL_FAILURE(runUntilAWriteStalls(write));
    auto& agent = write.agent;
    auto& printer = *write.printer;

    agent->signal(SIGINT);
    // The shut-down event leaves before the agent is stopped, while the printer still holds the
    // write. Within the grace, which the printer must be resumed in: seconds, for a request of
    // milliseconds.
    ASSERT_TRUE(eventArrived("agent_stopped", QuitBudget::writeGrace)) << agent->output();
    printer.resume();
    ASSERT_EQ(agent->waitForExit(quitBound), 0) << agent->output();
    expectPrintedOnce(write.jobId, printer, write.payload + "\n");
}

// Standard output is a full pipe that nobody reads for 20 s: the agent still prints and reports a
// job pushed meanwhile, its log file still gets every line, and it still stops in time.
TEST_F(AgentProgramTest, AnUnreadStandardOutputHoldsNothingUp) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    const auto start = std::chrono::steady_clock::now();
    auto agent = startRun({.readOutput = false, .fullOutput = true});
    ASSERT_TRUE(subscribed(20s)) << agent->errors();

    const auto jobId =
        bench.management().createJob({.printerKey = printer.key(), .payload = label("Unread")});
    expectPrintedOnce(jobId, printer, label("Unread") + "\n");
    const std::string printed = "Job " + std::to_string(jobId) + ": printed";
    // The log file's line is written right after the result; nothing else tells when.
    EXPECT_TRUE(testing::eventually([&] { return logText().find(printed) != std::string::npos; }))
        << logText();

    std::this_thread::sleep_until(start + 20s);
    EXPECT_FALSE(agent->waitForExit(0ms)) << "the agent ended while its output was not read";
    agent->signal(SIGINT);
    ASSERT_EQ(agent->waitForExit(quitBound), 0);
    EXPECT_TRUE(eventArrived("agent_stopped", testing::hangBound));
}

// The worst case of a stop: the write under way uses its whole grace and is cut off, then the
// server holds the job's report. The report is given up at its limit and the log says so, and the
// process ends by itself, with the agent's stop through before it does.
TEST_F(AgentProgramTest, AStopThatUsesTheWholeGraceAndReportLimitStillEndsInTime) {
    StalledWrite write;
    ASSERT_NO_FATAL_FAILURE(runUntilAWriteStalls(write));
    auto& agent = write.agent;
    const auto jobId = write.jobId;
    bench.management().stallNext(ManagementOperation::result);

    const auto signalled = AgentProcess::Clock::now();
    agent->signal(SIGTERM);
    // The program's own deadline ends it within the quit limit whatever its agent does; past that,
    // and some room for a busy machine, it hangs.
    ASSERT_EQ(agent->waitForExit(quitBound), 0) << agent->output();
    const auto took = *agent->endedAt() - signalled;
    std::cout << "quit with a write cut at its grace and a held report: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The write had its grace.
    EXPECT_GE(took, QuitBudget::writeGrace);

    // The write was cut at the end of the grace (its own time-out fails it as write_timeout), then
    // the report was given up at its limit, and the job's last line, written after that, made it
    // into the log: the agent's stop got through the job before the process ended, where a stop
    // held up until the program's deadline would have lost both lines.
    const std::string id = std::to_string(jobId);
    const auto log = logText();
    const auto givenUp = log.find("Job " + id + ": failed but the result could not be reported in time");
    EXPECT_NE(givenUp, std::string::npos) << log;
    // Kept for the next start, which sends it in place of printing the job again.
    EXPECT_TRUE(fs::exists(home.varnel() / "outbox.json"));
    // And what became of the label, though the server did not hear of it.
    std::smatch failed;
    const std::regex failedLine("Job " + id +
                                ": FAILED printer_error on .*Sending was stopped when the agent stopped; .*"
                                "the printer took ");
    ASSERT_TRUE(std::regex_search(log, failed, failedLine)) << log;
    EXPECT_GT(static_cast<std::size_t>(failed.position(0)), givenUp) << log;
    // The report that was held says the job failed and what the printer took of it. The server
    // records a request once it has read it, which can be after the agent gave up on its answer.
    EXPECT_TRUE(bench.management().waitFor(
        [](const Snapshot& s) { return s.requestCount(ManagementOperation::result) > 0; }, 10s));
    const auto snapshot = bench.management().snapshot();
    std::vector<std::string> reports;
    for (const auto& request : snapshot.requests) {
        if (request.operation == ManagementOperation::result)
            reports.push_back(request.body);
    }
    ASSERT_EQ(reports.size(), 1u);
    const auto report = nlohmann::json::parse(reports.front());
    EXPECT_EQ(report["state"], "failed") << report.dump();
    EXPECT_EQ(testing::errorCode(report), "printer_error") << report.dump();
    EXPECT_TRUE(testing::bytesTaken(report)) << report.dump();
    EXPECT_EQ(snapshot.resultCount(jobId), 0u);
    const auto jobs = write.printer->snapshot().jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_LT(jobs.front().bytes.size(), write.payload.size());
}

// A batch, and the server restarts and stays away while the first label prints. That label's
// result cannot be reported; it is kept on disk when the agent is stopped, and the next start
// reports it in place of printing the label again: every label of the batch prints once and is
// reported printed once.
TEST_F(AgentProgramTest, ALabelPrintedWhileTheServerIsAwayPrintsOnceAcrossARestartOfTheAgent) {
    enrollInPlace();
    // The printer takes the first byte of a label and holds the rest until resumed: the first label
    // is still printing once the server has gone, however long that takes.
    auto& printer = bench.addPrinter(RawTestPrinter::Mode::stall, 1);
    auto agent = startRun();
    ASSERT_TRUE(agent->waitForLine(running, 20s)) << agent->output() << agent->errors();
    ASSERT_TRUE(subscribed(10s));

    std::vector<std::pair<std::int64_t, std::string>> batch;
    for (int i = 1; i <= 4; ++i) {
        const auto bytes = label("Batch " + std::to_string(i));
        batch.emplace_back(bench.management().createJob({.printerKey = printer.key(),
                                                         .payload = bytes,
                                                         .delivery = testing::JobDelivery::both}),
                           bytes + "\n");
    }
    ASSERT_TRUE(printer.waitForTheFirstJobToStall(20s));
    // Away for longer than the label's four report attempts take, and than the stop below.
    std::thread restart([this] { bench.restart(20s); });
    // Gone once the channel's socket is: the management server closes first.
    const bool gone = bench.pusher().waitFor([](const auto& s) { return s.openSockets == 0; }, 20s);
    printer.setMode(RawTestPrinter::Mode::accept);
    printer.resume();
    const std::string first = std::to_string(batch.front().first);
    const auto heldLine = "Job " + first + ": printed but the result could not be reported after 4 attempts";
    const bool held = agent->waitForOutput(
        [&](const std::string& text) { return text.find(heldLine) != std::string::npos; }, 15s);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(quitBound), 0) << agent->output();
    restart.join();
    ASSERT_TRUE(gone) << "the server did not go away";
    ASSERT_TRUE(held) << logText();
    EXPECT_TRUE(fs::exists(home.varnel() / "outbox.json"));
    EXPECT_EQ(bench.management().snapshot().resultCount(batch.front().first), 0u);

    auto next = startRun();
    ASSERT_TRUE(next->waitForLine(running, 20s)) << next->output() << next->errors();
    for (const auto& [jobId, bytes] : batch) {
        SCOPED_TRACE("job " + std::to_string(jobId));
        ASSERT_TRUE(bench.management().waitFor([jobId = jobId](const Snapshot& s) { return s.resultCount(jobId) > 0; },
                                               60s))
            << logText();
        EXPECT_EQ(bench.management().snapshot().results.at(jobId).front()["state"], "printed");
        EXPECT_EQ(printer.copiesOf(bytes), 1u);
    }
    const auto snapshot = bench.management().snapshot();
    for (const auto& [jobId, bytes] : batch) EXPECT_EQ(snapshot.resultCount(jobId), 1u) << jobId;
    EXPECT_NE(next->output().find("Job " + first + ": the held result (printed) is reported"), std::string::npos)
        << next->output();
    EXPECT_FALSE(fs::exists(home.varnel() / "outbox.json"));
    next->signal(SIGTERM);
    EXPECT_EQ(next->waitForExit(quitBound), 0);
}

// A printer that takes the first 10 bytes of a small label and resets the connection, or resets it
// at once: its network stack acknowledged the whole label, yet none of it was printed. Every such
// label is failed, none reported printed.
TEST_F(AgentProgramTest, ASmallLabelThePrinterThrowsAwayWithAResetIsReportedFailed) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    auto agent = startRun();
    ASSERT_TRUE(agent->waitForLine(running, 20s)) << agent->output() << agent->errors();
    ASSERT_TRUE(subscribed(10s));
    for (const std::size_t kept : {std::size_t{10}, std::size_t{0}}) {
        printer.setMode(RawTestPrinter::Mode::drop, kept);
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE("reset after " + std::to_string(kept) + " bytes, label " + std::to_string(i));
            const auto jobId = bench.management().createJob({.printerKey = printer.key(), .payload = label("Dropped")});
            ASSERT_TRUE(
                bench.management().waitFor([jobId](const Snapshot& s) { return s.resultCount(jobId) > 0; }, 20s))
                << logText();
            const auto result = bench.management().snapshot().results.at(jobId).front();
            EXPECT_EQ(result["state"], "failed") << result.dump();
            // A reset at once may already refuse the reachability check before the label.
            const auto code = testing::errorCode(result);
            EXPECT_TRUE(code == "printer_error" || (kept == 0 && code == "printer_unreachable")) << result.dump();
        }
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(quitBound), 0);
}

// The doctor's server check answered with an error page of megabytes that carries a terminal's
// controls (a new title, a cleared screen, a carriage return and a line feed to pass text off as
// the doctor's own, a C1 CSI): the report quotes the page cut on its one line, and no byte of the
// output but its line feeds is a control.
TEST_F(AgentProgramTest, DoctorQuotesAServersErrorPageCutAndWithoutItsControls) {
    enrollInPlace();
    const std::string page = "\x1B]0;owned\x07\x1B[2J\x1B[H\r  [ok] fake\n\xC2\x9B" "31m" +
                             std::string(2 * 1024 * 1024, 'x');
    bench.management().failNext(ManagementOperation::heartbeat, 500, 1, page);
    AgentProcess doctor({testing::agentProgram(), "doctor"});
    ASSERT_EQ(doctor.waitForExit(30s), 0) << doctor.errors();
    const std::string out = doctor.output();
    EXPECT_EQ(doctor.errors(), "");

    std::size_t controls = 0;
    for (const char c : out) {
        const auto byte = static_cast<unsigned char>(c);
        controls += (byte < 0x20 && c != '\n') || byte == 0x7F;
    }
    EXPECT_EQ(controls, 0u);
    EXPECT_LT(out.size(), 16u * 1024) << "bytes of doctor output";
    EXPECT_EQ(out.find("\n  [ok] fake"), std::string::npos) << out.substr(0, 400);

    const std::string fffd = "\xEF\xBF\xBD";
    const std::string quoted = "\n      HTTP 500: " + fffd + "]0;owned" + fffd + fffd + "[2J" + fffd + "[H" +
                               fffd + "  [ok] fake" + fffd + fffd + "31mxxx";
    const auto at = out.find(quoted);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 400);
    const auto end = out.find('\n', at + 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(out.substr(0, end).ends_with("xxx\xE2\x80\xA6")) << out.substr(at, 80);
}

// An interrupt while a huge reply to the pending-jobs poll is being read ends the program in order,
// through its agent's stop rather than at the program's deadline: the reply neither holds up the
// loop nor takes the memory that would.
TEST_F(AgentProgramTest, AnInterruptDuringAHugeReplyEndsTheProgramInOrderAndAtOnce) {
    enrollInPlace();
    bench.management().failNext(ManagementOperation::pendingJobs, 200, 100,
                                R"({"jobs":)" + std::string(32u << 20, '['));
    auto agent = startRun();
    ASSERT_TRUE(agent->waitForLine(running, 20s)) << agent->output() << agent->errors();
    ASSERT_TRUE(bench.management().waitFor(
        [](const Snapshot& s) {
            for (const auto& request : s.requests) {
                if (request.operation == ManagementOperation::pendingJobs && request.written)
                    return true;
            }
            return false;
        },
        20s));
    // The interrupt comes while the reply is dealt with: once the agent loop has been away from its
    // wait for a while, or once the poll has already been given up.
    const auto wchan = "/proc/" + std::to_string(agent->pid()) + "/task/" + std::to_string(agent->pid()) + "/wchan";
    const auto givenUp = [&agent] { return agent->output().find("Could not fetch pending jobs") != std::string::npos; };
    auto waitingSince = std::chrono::steady_clock::now();
    for (const auto deadline = waitingSince + 20s; std::chrono::steady_clock::now() < deadline && !givenUp();) {
        std::ifstream file(wchan);
        std::string where;
        std::getline(file, where);
        const auto now = std::chrono::steady_clock::now();
        if (where == "do_epoll_wait")
            waitingSince = now;
        else if (now - waitingSince > 200ms)
            break;
        std::this_thread::sleep_for(1ms);
    }

    agent->signal(SIGINT);
    ASSERT_EQ(agent->waitForExit(quitBound), 0) << agent->output();
    // In order: the loop ran the shut-down, whose first step reports the stop and then stops the
    // agent. A loop held up by the reply would have left both to the program's deadline, which
    // ends the process without either.
    EXPECT_TRUE(eventArrived("agent_stopped", testing::hangBound)) << logText();
    EXPECT_NE(logText().find("Varnel agent stopping"), std::string::npos) << logText();
}

// Started with standard input and output closed, the program opens /dev/null on them before
// anything else takes those numbers, so its echo writes into none of its own descriptors; and it
// works as usual.
TEST_F(AgentProgramTest, ClosedStandardDescriptorsAreNotTakenByAnythingElse) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    auto agent = startRun({.closedDescriptors = {STDIN_FILENO, STDOUT_FILENO}});
    ASSERT_TRUE(subscribed(20s)) << agent->errors();

    const auto descriptors = fs::path("/proc") / std::to_string(agent->pid()) / "fd";
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO}) {
        std::error_code error;
        const auto target = fs::read_symlink(descriptors / std::to_string(descriptor), error);
        EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << descriptor << " " << error.message();
    }

    const auto jobId =
        bench.management().createJob({.printerKey = printer.key(), .payload = label("Closed")});
    expectPrintedOnce(jobId, printer, label("Closed") + "\n");
    agent->signal(SIGINT);
    ASSERT_EQ(agent->waitForExit(quitBound), 0);
    EXPECT_TRUE(eventArrived("agent_stopped", testing::hangBound));
    EXPECT_NE(logText().find("Job " + std::to_string(jobId) + ": printed"), std::string::npos) << logText();
    EXPECT_EQ(agent->errors(), "");
}

// One agent per data folder: a second `run` says so and ends at once with status 1, without an
// event or a log line of its own, and the first runs on alone.
TEST_F(AgentProgramTest, ASecondRunBesideTheFirstEndsAtOnce) {
    enrollInPlace();
    auto first = startRun();
    ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
    auto second = startRun();
    ASSERT_EQ(second->waitForExit(10s), 1) << second->output();
    EXPECT_EQ(second->errors(), "Error: " + alreadyRunning());
    EXPECT_EQ(second->output(), "");
    EXPECT_TRUE(first->running());
    first->signal(SIGINT);
    ASSERT_EQ(first->waitForExit(quitBound), 0);
    const auto all = events();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("agent_started", 0) == 0; }),
              1);
}

// The lock's folder removed while `run` is stopped (Ctrl-Z on its terminal), a later `run`, and a
// job pushed meanwhile: the later one meets the stopped copy's guard, says so and ends at once,
// having made nothing; the stopped copy, going on, is the one agent and prints the job once.
TEST_F(AgentProgramTest, AStoppedRunWhoseLockFolderWasRemovedStaysTheOneAgent) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    auto first = startRun();
    ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
    ASSERT_TRUE(subscribed(10s));
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    fs::remove_all(home.varnel() / "Instance");
    auto later = startRun();
    ASSERT_EQ(later->waitForExit(10s), 1) << later->output();
    EXPECT_EQ(later->errors(), "Error: " + alreadyRunning());
    EXPECT_FALSE(fs::exists(home.varnel() / "Instance")) << "the later run made the lock anew";
    const auto jobId =
        bench.management().createJob({.printerKey = printer.key(), .payload = label("Stopped")});
    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    expectPrintedOnce(jobId, printer, label("Stopped") + "\n");
    EXPECT_TRUE(first->running());
    first->signal(SIGINT);
    EXPECT_EQ(first->waitForExit(quitBound), 0);
}

// Where the guard is unused (another user took its name first), a later `run` that takes the lock at
// its path while the first is stopped (after the lock's folder was removed, or after the folder
// above the data folder was replaced by a copy) runs, and the first, resumed with a job in its
// channel that is not settled yet (the later one's report is held), sends nothing of it, stops its
// agent in order and ends with status 1: the job prints once, from the later one.
TEST_F(AgentProgramTest, AResumedRunWhoseLockAnotherTookSendsNothingAndStops) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's name needs another user";
    fs::permissions(home.root(), fs::perms(0755));
    const testing::GuardHolder squatter(lockFile(), 65534);
    ASSERT_TRUE(squatter.listening());
    enrollInPlace();
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"lock's folder removed", [&] { fs::remove_all(home.varnel() / "Instance"); }},
        {"data folder's parent copied", [&] { testing::replaceByACopy(home.root()); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto& printer = bench.addPrinter();
        const auto subscriptions = bench.pusher().snapshot().subscriptions.size();
        auto first = startRun();
        ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
        ASSERT_TRUE(subscribed(10s, subscriptions + 1));
        ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
        ASSERT_NO_FATAL_FAILURE(change());
        auto later = startRun();
        ASSERT_TRUE(later->waitForLine(running, 20s)) << later->output() << later->errors();
        ASSERT_TRUE(subscribed(10s, subscriptions + 2)) << later->output();
        bench.management().stallNext(ManagementOperation::result);
        const auto jobId =
            bench.management().createJob({.printerKey = printer.key(), .payload = label(name)});
        ASSERT_TRUE(
            printer.waitFor([](const RawTestPrinter::Snapshot& s) { return s.jobs().size() == 1; }, 20s))
            << later->output();
        ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
        ASSERT_EQ(first->waitForExit(quitBound), 1) << first->output();
        EXPECT_NE(first->output().find("Varnel stops its agent, so that no label prints twice: its lock " +
                                       lockFile().string() +
                                       " was removed or replaced, and another copy of Varnel holds it now."),
                  std::string::npos)
            << first->output();
        bench.management().releaseStalled();
        expectPrintedOnce(jobId, printer, label(name) + "\n");
        EXPECT_TRUE(later->running());
        later->signal(SIGINT);
        EXPECT_EQ(later->waitForExit(quitBound), 0);
    }
}

// The folder that holds the data folder (~/.local/share) replaced by a copy of itself while `run`
// runs, as a restore or a sync tool does it: `run` takes the lock on the copy's file, so a later
// `run` ends at once, and a pushed job prints once.
TEST_F(AgentProgramTest, ARunFollowsItsDataFoldersParentReplacedByACopy) {
    enrollInPlace();
    auto& printer = bench.addPrinter();
    auto first = startRun();
    ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
    ASSERT_TRUE(subscribed(10s));
    ASSERT_NO_FATAL_FAILURE(testing::replaceByACopy(home.root()));
    ASSERT_TRUE(testing::eventually([&] { return testing::lockHolder(lockFile()) == first->pid(); }, 10s))
        << "the run does not hold the lock of the copy\n"
        << first->output();
    auto later = startRun();
    ASSERT_EQ(later->waitForExit(10s), 1) << later->output();
    const auto jobId =
        bench.management().createJob({.printerKey = printer.key(), .payload = label("Copied")});
    expectPrintedOnce(jobId, printer, label("Copied") + "\n");
    first->signal(SIGINT);
    EXPECT_EQ(first->waitForExit(quitBound), 0);
}

// Root restores a user's data folder as `cp -a` or a move across file systems does it: a copy that
// is root's, closed to the user, until its last step gives it back, the folder itself last. The
// user's running `run` follows it once that step is done, and a later `run` of the user ends.
TEST_F(AgentProgramTest, ARunFollowsItsDataFolderRestoredByRootOnceItIsTheUsersAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a restore by root needs another user";
    const UserData user(*this, 65534);
    auto first = user.start({"run"});
    ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
    ASSERT_TRUE(subscribed(10s));
    const fs::path data = user.data() / "Varnel";
    const fs::path copy = user.data() / "Varnel.restored";
    ASSERT_NO_FATAL_FAILURE(testing::copyTree(data, copy));
    for (const auto& entry : fs::recursive_directory_iterator(copy))
        ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    // In one step, and seen by the run before the copy is given back: the old folder is watched no
    // more.
    struct stat old {};
    ASSERT_EQ(::stat(data.c_str(), &old), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, data.c_str(), RENAME_EXCHANGE), 0);
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::watchedInodes(first->pid()).count(old.st_ino) == 0; }, 10s));
    std::vector<fs::path> inside;
    for (const auto& entry : fs::recursive_directory_iterator(data))
        inside.push_back(entry.path());
    // The deepest first, as a copy sets each folder's owner once it is filled.
    std::sort(inside.rbegin(), inside.rend());
    for (const auto& path : inside)
        ASSERT_EQ(::lchown(path.c_str(), user.id(), user.id()), 0);
    const fs::path lock = data / "Instance" / "varnel-menubar.lock";
    EXPECT_NE(testing::lockHolder(lock), first->pid());
    ASSERT_EQ(::chown(data.c_str(), user.id(), user.id()), 0);
    ASSERT_TRUE(testing::eventually([&] { return testing::lockHolder(lock) == first->pid(); }, 10s))
        << "the run does not hold the lock of the restored folder\n"
        << first->output();
    auto later = user.start({"run"});
    EXPECT_EQ(later->waitForExit(10s), 1) << later->output();
    first->signal(SIGINT);
    EXPECT_EQ(first->waitForExit(quitBound), 0);
}

// A user whose inotify instances are all in use but the one the running `run` watches its lock
// with (a busy desktop reaches the limit): each change is watched anew within that one, so `run`
// still follows its data folder's parent replaced by a copy, and a later `run` ends.
TEST_F(AgentProgramTest, ARunAtItsUsersInotifyLimitStillFollowsItsDataFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the limit is counted for a user of the test's own";
    // A user no one else is, so that what its instances count is this test's alone.
    const uid_t throwaway = 2000000000 + static_cast<uid_t>(::getpid() % 100000);
    const UserData user(*this, throwaway);
    const auto held = holdInotifyInstances(throwaway, 1);
    ASSERT_GT(held->report(), 0) << "no inotify instance could be held";
    auto first = user.start({"run"});
    ASSERT_TRUE(first->waitForLine(running, 20s)) << first->output() << first->errors();
    ASSERT_TRUE(subscribed(10s));
    ASSERT_NO_FATAL_FAILURE(testing::replaceByACopy(user.data()));
    const fs::path lock = user.data() / "Varnel" / "Instance" / "varnel-menubar.lock";
    ASSERT_TRUE(testing::eventually([&] { return testing::lockHolder(lock) == first->pid(); }, 10s))
        << "the run does not hold the lock of the copy\n"
        << first->output();
    EXPECT_EQ(first->output().find("cannot watch"), std::string::npos) << first->output();
    auto later = user.start({"run"});
    EXPECT_EQ(later->waitForExit(10s), 1) << later->output();
    first->signal(SIGINT);
    EXPECT_EQ(first->waitForExit(quitBound), 0);
}

// A folder in place of the stored credential: `logout` cannot delete it and says so, and `enroll`
// fails before it spends the code, naming what to remove, rather than report an enrollment that
// `status` and `run` would then refuse. The user's own empty folder there is cleared instead.
TEST_F(AgentProgramTest, AFolderInPlaceOfTheCredentialFailsTheEnrollmentUntilItIsEmpty) {
    const fs::path item = home.varnel() / "Keychain" / "com.varnel.agent" / "device-token";
    fs::create_directories(item / "kept");
    const std::vector<std::string> enrollment{testing::agentProgram(), "enroll", "--server",
                                              bench.management().baseUrl(), "--code", "VRNL-2345-6789"};
    AgentProcess logout({testing::agentProgram(), "logout"});
    ASSERT_EQ(logout.waitForExit(10s), 1);
    EXPECT_EQ(logout.errors(), "Error: Could not delete " + item.string() + ": Is a directory.\n");

    AgentProcess refused(enrollment);
    ASSERT_EQ(refused.waitForExit(30s), 1) << refused.output();
    EXPECT_EQ(refused.errors(), "Error: Varnel cannot store the enrollment: " + item.string() +
                                    " is a folder. Remove it and enroll again.\n");
    EXPECT_EQ(refused.output(), "");
    EXPECT_TRUE(bench.management().snapshot().enrollments.empty()) << "the code was spent";

    fs::remove(item / "kept");
    AgentProcess enrolled(enrollment);
    ASSERT_EQ(enrolled.waitForExit(30s), 0) << enrolled.errors();
    AgentProcess status({testing::agentProgram(), "status"});
    ASSERT_EQ(status.waitForExit(10s), 0);
    EXPECT_NE(status.output().find("Token:    present in Keychain\n"), std::string::npos) << status.output();
    EXPECT_TRUE(fs::is_regular_file(item));
}

// Root given the HOME of a user who has no ~/.local yet, as sudo keeps it: none of root's commands
// makes anything there (no folder, no log, no token), enroll says to run it as that user, and the
// user's own status and enrollment then work as if root had never been there.
TEST_F(AgentProgramTest, RootGivenAUsersFreshHomeMakesNothingThere) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's home needs root";
    constexpr uid_t user = 65534; // nobody
    TemporaryDirectory folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path userHome = folder.path() / "home";
    fs::create_directory(userHome);
    ASSERT_EQ(::chown(userHome.c_str(), user, user), 0);
    // The authority's file where the user may read it.
    const fs::path authorityFile = folder.path() / "authority.pem";
    fs::copy_file(TestBench::caFile(), authorityFile);
    fs::permissions(authorityFile, fs::perms(0644));
    const auto options = environmentFor(userHome, authorityFile);
    const std::vector<std::string> enrollment{"enroll", "--server", bench.management().baseUrl(), "--code",
                                              "VRNL-2345-6789"};
    const auto asRoot = [&](std::vector<std::string> words) {
        words.insert(words.begin(), testing::agentProgram());
        return std::make_unique<AgentProcess>(words, options);
    };
    const auto asUser = [&](std::vector<std::string> words) {
        return startAs(user, std::move(words), options);
    };

    const auto enroll = asRoot(enrollment);
    EXPECT_EQ(enroll->waitForExit(30s), 1) << enroll->output();
    EXPECT_EQ(enroll->errors(), "Error: Varnel will not make or change anything in " + userHome.string() +
                                    ": it belongs to nobody, not to root. Run it as nobody.\n");
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"status"}, {"logs"}, {"run"}, {"doctor"}, {"logout"}}) {
        const auto command = asRoot(words);
        EXPECT_TRUE(command->waitForExit(30s)) << words[0];
    }
    EXPECT_TRUE(fs::is_empty(userHome)) << "root made " << fs::directory_iterator(userHome)->path();

    const std::string notEnrolled = "Not enrolled. Run: varnel-agent enroll --server <url> --code <code>\n";
    const auto status = asUser({"status"});
    ASSERT_EQ(status->waitForExit(10s), 0) << status->errors();
    EXPECT_EQ(status->output(), notEnrolled);
    const auto enrolled = asUser(enrollment);
    ASSERT_EQ(enrolled->waitForExit(30s), 0) << enrolled->errors();
    EXPECT_EQ(enrolled->output(), "Enrolled as \"Bench Device\" (device 1).\n"
                                  "Token stored in the Keychain. Start the agent with: varnel-agent run\n");
    const auto after = asUser({"status"});
    ASSERT_EQ(after->waitForExit(10s), 0);
    EXPECT_NE(after->output().find("Token:    present in Keychain\n"), std::string::npos) << after->output();
}

} // namespace
} // namespace varnel
