// The VarnelMenuBar program in a child process against the in-process bench: SIGTERM (a session's
// log-out) ends it, reporting the shut-down when the server answers, and at its own limits when the
// server hangs, and reporting a label that the quit cut short. A start during that quit runs
// in the quitting copy's place, and names that another user took first in the shared temporary
// folder keep no start from running.
#include "Bench/JobResult.hpp"
#include "Bench/TestBench.hpp"
#include "TraySupport.hpp"
#include "VarnelKit/Agent/CredentialStore.hpp"
#include "VarnelKit/Agent/InstanceLock.hpp"
#include "VarnelKit/Platform/PrivateFolder.hpp"
#include "VarnelKit/Support/Descriptor.hpp"
#include "VarnelMenuBar/QuitBudget.hpp"
#include "VarnelMenuBar/SingleInstance.hpp"

#include <QLockFile>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnel::tray {
namespace {

using namespace std::chrono_literals;
using Operation = testing::ManagementOperation;
using testing::RawTestPrinter;
using Snapshot = testing::ManagementTestServer::Snapshot;
using testing::TestBench;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::size_t starts(const Snapshot& snapshot) {
    const auto kinds = snapshot.eventKinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "agent_started"));
}

// Another start of the program, as a person or a script starts it.
pid_t spawnProgram() {
    char program[] = VARNEL_MENUBAR_PROGRAM;
    char* arguments[] = {program, nullptr};
    pid_t child = -1;
    return ::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) == 0 ? child : -1;
}

class TrayProgramTest : public ::testing::Test {
protected:
    void TearDown() override {
        others.push_back(pid);
        for (const pid_t child : others) {
            // Those already reaped are gone: waitpid says so.
            if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
        bench.management().clearFaults();
        bench.management().releaseStalled();
        bench.pusher().setSilent(false);
    }

    // Started enrolled, with its channel up and its start-up report sent.
    void startProgram() {
        bench.agentSettings().save();
        CredentialStore::deviceToken().save(bench.token());
        pid = spawnProgram();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(
            bench.pusher().waitFor([](const auto& s) { return s.openSockets == 1; }, testing::hangBound));
        ASSERT_TRUE(bench.management().waitFor(
            [](const Snapshot& s) { return contains(s.eventKinds(), "agent_started"); }, testing::hangBound));
    }

    // A start while a copy runs: it hands over to that copy and ends with status 0, and no second
    // agent starts.
    void expectAStartOnlyHandsOver() {
        const pid_t start = spawnProgram();
        ASSERT_GT(start, 0);
        others.push_back(start);
        const auto ended = endOf(start, testing::hangBound);
        ASSERT_TRUE(ended) << "a start while the copy runs did not end";
        ASSERT_TRUE(WIFEXITED(*ended));
        EXPECT_EQ(WEXITSTATUS(*ended), 0);
        EXPECT_EQ(starts(bench.management().snapshot()), 1u);
    }

    // SIGTERM, then the time until the process has ended; its exit status in `status`. None when
    // it still runs so long after the quit's limit that it hangs: it is then killed.
    std::optional<std::chrono::milliseconds> terminate(int& status) {
        const auto started = std::chrono::steady_clock::now();
        auto ended = std::async(std::launch::async, [this] {
            int result = 0;
            ::waitpid(pid, &result, 0);
            return result;
        });
        ::kill(pid, SIGTERM);
        if (ended.wait_for(QuitBudget::total + pastTheLimit) != std::future_status::ready) {
            ::kill(pid, SIGKILL);
            ended.wait();
            pid = -1;
            return std::nullopt;
        }
        status = ended.get();
        pid = -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started);
    }

    TestFolders folders;
    ::varnel::testing::ScopedEnvironment authority{"SSL_CERT_FILE", TestBench::caFile().string()};
    TestBench bench;
    pid_t pid = -1;
    // Further starts of the program; any still running at the end is ended.
    std::vector<pid_t> others;
};

TEST_F(TrayProgramTest, SigtermReportsTheShutDownAndEndsTheProgram) {
    startProgram();
    int status = -1;
    const auto took = terminate(status);
    ASSERT_TRUE(took) << "the program still runs after its quit's limit";
    std::cout << "program quit with the server up: " << took->count() << " ms\n";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(contains(bench.management().snapshot().eventKinds(), "agent_stopped"));
    EXPECT_TRUE(bench.pusher().waitFor([](const auto& s) { return s.openSockets == 0; }, testing::hangBound));
}

TEST_F(TrayProgramTest, SigtermEndsTheProgramWithinTwoSecondsWhileTheServerHangs) {
    startProgram();
    // A channel that came up after the start's report was sent is reported in a batch of its own,
    // a flush's delay later: the count is taken once that one is in too.
    ASSERT_TRUE(bench.management().waitFor(
        [](const Snapshot& s) { return contains(s.eventKinds(), "connection_restored"); },
        testing::hangBound));
    const auto reportsBefore = bench.management().snapshot().requestCount(Operation::events);
    bench.management().stallNext(Operation::events, 100);
    bench.management().stallNext(Operation::heartbeat, 100);
    bench.pusher().setSilent(true);
    int status = -1;
    const auto took = terminate(status);
    ASSERT_TRUE(took) << "the program waits for the server beyond its quit's limit";
    std::cout << "program quit with the server stalled: " << took->count() << " ms\n";
    // The signal went before any of the quit's timers began: the final report had the whole of
    // its limit, and only then did the program end.
    EXPECT_GE(*took, QuitBudget::finalFlush);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The final report was sent and held, and never answered: the program's own limit ended the
    // wait for it. The server records it once it has read it, which can be after the program has
    // ended.
    EXPECT_TRUE(bench.management().waitFor(
        [&](const Snapshot& s) { return s.requestCount(Operation::events) > reportsBefore; },
        testing::hangBound));
    EXPECT_EQ(bench.management().snapshot().requestCount(Operation::events), reportsBefore + 1);
}

// The quit's worst case: a label that uses the whole write grace because the printer stopped
// reading, then its report, which the server holds unanswered. The label is cut and reported failed
// with what the printer took, and the quit lets that report use the whole of its limit, so that an
// answer however late within it is taken: the program ends only once both limits have run out.
TEST_F(TrayProgramTest, AQuitDuringAStalledWriteReportsTheCutLabelAndEndsWithinTwoSeconds) {
    auto& printer = bench.addPrinter(RawTestPrinter::Mode::stall, 4096);
    startProgram();
    const auto payload = testing::labelsOfAtLeast(4 * 1024 * 1024);
    bench.management().stallNext(Operation::result);
    const auto jobId = bench.management().createJob({.printerKey = printer.key(), .payload = payload});
    ASSERT_TRUE(printer.waitForTheFirstJobToStall(testing::hangBound));

    int status = -1;
    const auto took = terminate(status);
    ASSERT_TRUE(took) << "the program still runs after its quit's limit";
    std::cout << "program quit during a stalled write with a held report: " << took->count() << " ms\n";
    // The signal went before the grace and the report's limit began, each after the one before.
    EXPECT_GE(*took, QuitBudget::writeGrace + QuitBudget::reportLimit)
        << "the quit cut the label's grace or its report's limit short";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto snapshot = bench.management().snapshot();
    std::vector<nlohmann::json> reports;
    for (const auto& request : snapshot.requests) {
        if (request.operation == Operation::result &&
            request.target.find(std::to_string(jobId)) != std::string::npos)
            reports.push_back(nlohmann::json::parse(request.body, nullptr, false));
    }
    ASSERT_EQ(reports.size(), 1u) << "the quit sent no report of the cut label";
    const auto& result = reports.front();
    EXPECT_EQ(result["state"], "failed") << result.dump();
    const auto taken = testing::bytesTaken(result);
    ASSERT_TRUE(taken) << result.dump();
    EXPECT_GE(taken->first, 4096u);
    EXPECT_EQ(taken->second, payload.size() + 1);
}

// A script's restart: SIGTERM, then a new start while the old copy is still in its quit (its
// shut-down report held by a slow server) and no longer answers. The new start waits for the lock
// and runs; a start while the copy runs still only hands over.
TEST_F(TrayProgramTest, AStartDuringTheQuitOfTheRunningCopyRunsInItsPlace) {
    startProgram();
    const auto lockFile = InstanceLock::defaultFile();

    expectAStartOnlyHandsOver();

    bench.management().stallNext(Operation::events);
    const pid_t quitting = std::exchange(pid, -1);
    others.push_back(quitting);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(quitting, SIGTERM);
    // The copy stops answering before it sends that report: once the server holds it, the quit is
    // under way.
    ASSERT_TRUE(
        bench.management().waitFor([](const Snapshot& s) { return s.stalled > 0; }, testing::hangBound))
        << "the quit sent no shut-down report";
    pid = spawnProgram();
    ASSERT_GT(pid, 0);
    const auto quit = endOf(quitting, QuitBudget::total + pastTheLimit);
    ASSERT_TRUE(quit) << "the copy told to quit still runs";
    std::cout << "the quitting copy ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms after SIGTERM\n";
    ASSERT_TRUE(WIFEXITED(*quit));
    EXPECT_EQ(WEXITSTATUS(*quit), 0);
    bench.management().releaseStalled();

    // The new start runs: its agent reports its start and holds the channel.
    ASSERT_TRUE(
        bench.management().waitFor([](const Snapshot& s) { return starts(s) == 2; }, testing::hangBound))
        << "nothing runs after the quit";
    EXPECT_TRUE(bench.pusher().waitFor([](const auto& s) { return s.openSockets == 1; }, testing::hangBound));
    EXPECT_FALSE(endOf(pid, 0ms)) << "the new start ended";
    EXPECT_FALSE(InstanceLock(lockFile).acquire(0ms));
    EXPECT_TRUE(SingleInstance::handOver(lockFile, testing::hangBound));
}

// A start from su, cron, a remote session or a launcher that clears the environment, while the
// desktop's copy runs: the same user, home and data folder, hence the same credential, but other
// XDG_RUNTIME_DIR and TMPDIR. Each finds the running copy, hands over to it and ends; no second
// agent starts.
TEST_F(TrayProgramTest, AStartWithAnotherRuntimeOrTemporaryFolderHandsOverToTheRunningCopy) {
    const auto runtime = folders.path() / "other-runtime";
    const auto temporary = folders.path() / "tmp";
    const auto otherTemporary = folders.path() / "other-tmp";
    for (const auto& folder : {runtime, temporary, otherTemporary}) {
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    // The running copy has no runtime folder, so it would choose the temporary folder.
    ::varnel::testing::ScopedEnvironment noRuntime{"XDG_RUNTIME_DIR"};
    ::varnel::testing::ScopedEnvironment temporaryFolder{"TMPDIR", temporary.string()};
    startProgram();
    const std::vector<std::vector<std::pair<const char*, std::string>>> environments{
        {{"TMPDIR", otherTemporary.string()}},
        {{"XDG_RUNTIME_DIR", runtime.string()}},
    };
    for (const auto& environment : environments) {
        std::vector<std::unique_ptr<::varnel::testing::ScopedEnvironment>> set;
        for (const auto& [name, value] : environment)
            set.push_back(std::make_unique<::varnel::testing::ScopedEnvironment>(name, value));
        expectAStartOnlyHandsOver();
        // What such a start does first: it finds the running copy's lock and its socket.
        EXPECT_FALSE(InstanceLock(InstanceLock::defaultFile()).acquire(0ms)) << environment[0].first;
        auto answered = std::async(std::launch::async, [] {
            return SingleInstance::handOver(InstanceLock::defaultFile(), testing::hangBound);
        });
        EXPECT_TRUE(answered.get()) << "no answer with another " << environment[0].first;
    }
    EXPECT_TRUE(bench.pusher().waitFor([](const auto& s) { return s.openSockets == 1; }, testing::hangBound));
}

// Without a runtime folder, the temporary folder, which every user shares, is where the release
// before kept its lock, and where a relaunch still answers it. Another user who took every name
// there first neither turns the program away nor answers it.
TEST_F(TrayProgramTest, NamesAnotherUserTookFirstInTheTemporaryFolderKeepNoStartFromRunning) {
    const auto shared = folders.path() / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ::varnel::testing::ScopedEnvironment temporary{"TMPDIR", shared.string()};
    ::varnel::testing::ScopedEnvironment noRuntime{"XDG_RUNTIME_DIR"};

    // What the other user left: a folder, a lock that a live process holds and a socket that
    // takes calls, under each name this user's programs could look for.
    const auto owned = [](const std::filesystem::path& path) {
        // As root the test hands them to another user; otherwise a folder anyone may write in is
        // just as much not this user's own.
        return ::geteuid() == 0 ? ::lchown(path.c_str(), 4242, 4242) == 0 : ::chmod(path.c_str(), 0777) == 0;
    };
    const std::string user = "varnel-menubar-" + std::to_string(::getuid());
    const auto takenFolder = shared / user;
    std::filesystem::create_directory(takenFolder);
    ASSERT_EQ(::chmod(takenFolder.c_str(), 0755), 0);
    std::vector<std::unique_ptr<QLockFile>> takenLocks;
    std::vector<std::unique_ptr<Descriptor>> takenSockets;
    for (const auto& lock : {shared / (user + ".lock"), takenFolder / "varnel-menubar.lock"}) {
        takenLocks.push_back(std::make_unique<QLockFile>(QString::fromStdString(lock.string())));
        ASSERT_TRUE(takenLocks.back()->tryLock(0));
        auto socket = lock;
        socket.replace_extension(".socket");
        auto listening =
            std::make_unique<Descriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listening->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listening->get(), 8), 0);
        takenSockets.push_back(std::move(listening));
        if (::geteuid() == 0) {
            ASSERT_TRUE(owned(lock));
            ASSERT_TRUE(owned(socket));
        }
    }
    ASSERT_TRUE(owned(takenFolder));

    startProgram();
    const auto lockFile = InstanceLock::defaultFile();
    EXPECT_NE(lockFile.parent_path(), takenFolder);
    EXPECT_NE(lockFile.parent_path(), shared);
    EXPECT_TRUE(PrivateFolder::isPrivate(lockFile.parent_path())) << lockFile;
    EXPECT_FALSE(InstanceLock(lockFile).acquire(0ms)) << "the program holds no lock at " << lockFile;
    EXPECT_TRUE(SingleInstance::handOver(lockFile, testing::hangBound));

    // A later start finds it there, hands over and ends; no second agent runs.
    expectAStartOnlyHandsOver();

    // Nothing of the other user's was used: no call reached their sockets.
    for (const auto& socket : takenSockets) {
        EXPECT_LT(::accept4(socket->get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
        EXPECT_EQ(errno, EAGAIN);
    }
}

} // namespace
} // namespace varnel::tray
