#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace varnel::testing {

// Runs `body` in a forked copy of this process and gives how the copy ended (waitpid's status).
// The copy never returns into the test: it exits with the body's result, or 99 after an escaping
// exception, whose text goes to standard error. For what a test must see a process do to itself:
// end part-way through an operation, or give up its privileges. The copy has only the calling
// thread, so the body makes its own loop; and the caller must have no other thread at the fork,
// since a lock another thread holds then (the sanitizers' allocator's among them) stays held in
// the copy for good.
inline int runInChild(const std::function<int()>& body) {
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    if (threads != 1)
        throw std::logic_error("runInChild: " + std::to_string(threads) + " threads run at the fork, not 1");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A forked copy of this process that runs `setUp`, gives the number it returns to the test, and
// then holds what it set up, doing nothing, until it is ended with the object (or with the test).
// For what another process must hold while a test runs: a socket's name, a user's inotify
// instances. Only system calls may run in `setUp`, so a test process with threads may start it.
class PausedChild {
public:
    explicit PausedChild(const std::function<int()>& setUp) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int report = setUp();
            [[maybe_unused]] const auto written = ::write(ready[1], &report, sizeof report);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (pid_ < 0 || ::read(ready[0], &report_, sizeof report_) != sizeof report_)
            report_ = -1;
        ::close(ready[0]);
    }
    ~PausedChild() { end(); }
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;

    // What `setUp` returned; -1 when the child could not be started or ended before it said.
    int report() const { return report_; }
    void end() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

} // namespace varnel::testing
