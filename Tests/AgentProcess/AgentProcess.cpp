#include "AgentProcess/AgentProcess.hpp"

#include "VarnelKit/Support/TestPipes.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace varnel::testing {

namespace {

using namespace std::chrono_literals;

// Throws with errno as it stands at the call, so it must come straight after the failing call,
// before anything else can change errno.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::generic_category(), what);
}

// Builds the null-terminated array that execve expects; the pointers point into the strings of
// `words`, so those strings must stay alive and unchanged until the exec.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    return environment;
}

// For example, a child that exited with code 2 gives "exited with status 2", and one killed by
// signal 9 gives "killed by signal 9" followed by the system's name for the signal. Any other
// status gives "ended".
std::string exitText(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    return "ended";
}

// What a command run as a whole may take before it counts as hung.
constexpr auto commandLimit = 60s;

} // namespace

AgentProcess::AgentProcess(std::vector<std::string> arguments, Options options) {
    if (arguments.empty())
        throw std::invalid_argument("AgentProcess: no program");
    // A given environment is moved out of the options; otherwise the child gets a copy of this
    // process's own.
    auto environment = options.environment ? std::move(*options.environment) : ownEnvironment();
    const auto argv = pointersTo(arguments);
    const auto envp = pointersTo(environment);
    // Which standard descriptors to close is worked out before the fork, so the child only has to
    // test three booleans.
    const auto& closed = options.closedDescriptors;
    const auto closes = [&closed](int descriptor) {
        return std::find(closed.begin(), closed.end(), descriptor) != closed.end();
    };
    const bool closeInput = closes(STDIN_FILENO);
    const bool closeOutput = closes(STDOUT_FILENO);
    const bool closeErrors = closes(STDERR_FILENO);

    int output[2];
    // -1 marks that there is no separate error pipe when errors are merged; the close checks and
    // errorDescriptor_ rely on it.
    int errors[2] = {-1, -1};
    check(::pipe2(output, O_CLOEXEC) == 0, "pipe2");
    if (!options.mergeErrors && ::pipe2(errors, O_CLOEXEC) != 0) {
        // errno is saved first because the close calls below may change it.
        const int error = errno;
        ::close(output[0]);
        ::close(output[1]);
        throw std::system_error(error, std::generic_category(), "pipe2");
    }
    if (options.fullOutput) {
        // The smallest buffer the system allows, filled; the program gets it back blocking.
        (void)::fcntl(output[1], F_SETPIPE_SZ, 4096);
        // The size is set before the fill, so fewer bytes fill the pipe. If the resize fails, its
        // result is ignored and the pipe keeps its default size.
        fillUp(output[1]);
    }
    const int errorsTo = options.mergeErrors ? output[1] : errors[1];

    const pid_t parent = ::getpid();
    launchedAt_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: this process has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG only watches a parent that is still alive. If the parent died between
        // the fork and the prctl call, the child would outlive it, so it compares its parent with
        // the pid recorded before the fork and exits instead.
        if (::getppid() != parent)
            ::_exit(127);
        // The forking thread's signal mask is inherited, so it is cleared here and the program
        // starts with no signals blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Every failure here exits with 127, the same code as a failed exec. The copies made by
        // dup2 onto 0, 1 and 2 do not carry O_CLOEXEC, so they survive the exec.
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
            ::dup2(errorsTo, STDERR_FILENO) < 0)
            ::_exit(127);
        // Started as a shell or a service manager starts it: with nothing of this process's
        // (the bench's listeners above all, which would otherwise outlive a restart of its servers).
        ::close_range(3, ~0U, 0);
        // These run after the dup2 calls, so the program finds the chosen standard descriptors
        // closed rather than redirected.
        if (closeInput)
            ::close(STDIN_FILENO);
        if (closeOutput)
            ::close(STDOUT_FILENO);
        if (closeErrors)
            ::close(STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved immediately, because the close calls below can overwrite errno from a failed fork.
    const int forkError = errno;
    ::close(output[1]);
    if (errors[1] >= 0)
        ::close(errors[1]);
    if (pid_ < 0) {
        ::close(output[0]);
        if (errors[0] >= 0)
            ::close(errors[0]);
        throw std::system_error(forkError, std::generic_category(), "fork " + arguments.front());
    }
    outputDescriptor_ = output[0];
    errorDescriptor_ = errors[0];
    // Standard error is drained from the start, so a talkative program cannot block on a full
    // error pipe. Output is read only if the options ask for it; otherwise the caller calls
    // startReading later.
    if (errorDescriptor_ >= 0)
        errorReader_ = std::thread([this] { readInto(errorDescriptor_, errors_, false); });
    if (options.readOutput)
        startReading();
    waiter_ = std::thread([this] {
        // Status, end time and notify are set together under the lock, so a waiter never sees a
        // status without its end time.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        const auto now = Clock::now();
        std::lock_guard guard(lock_);
        waitStatus_ = status;
        endedAt_ = now;
        changed_.notify_all();
    });
}

// The kill happens under the lock, so the waiter cannot reap the process, and free its pid,
// between the check and the kill. Joining the waiter then returns once the killed process is
// reaped.
AgentProcess::~AgentProcess() {
    {
        std::lock_guard guard(lock_);
        if (!waitStatus_)
            ::kill(pid_, SIGKILL);
    }
    waiter_.join();
    // The program is gone, and with it the pipes' write ends: the readers reach the end.
    if (!outputReader_.joinable())
        startReading();
    outputReader_.join();
    if (errorReader_.joinable())
        errorReader_.join();
    ::close(outputDescriptor_);
    if (errorDescriptor_ >= 0)
        ::close(errorDescriptor_);
}

// Must be called only while no output reader is running; the destructor calls it itself when
// nobody else did.
void AgentProcess::startReading() {
    outputReader_ = std::thread([this] { readInto(outputDescriptor_, output_, true); });
}

void AgentProcess::signal(int number) const {
    std::lock_guard guard(lock_);
    // Once reaped, the process id may belong to another process.
    if (!waitStatus_)
        ::kill(pid_, number);
}

// Each piece's lines carry the time that piece arrived. For example, the pieces "ab\ncd" and then
// "e\n" give "ab" at the first time; "cd" waits in partialLine_ and becomes "cde" at the second
// time.
void AgentProcess::readInto(int descriptor, std::string& text, bool lines) {
    readToTheEnd(descriptor, [&](std::string_view piece) {
        const auto now = Clock::now();
        std::lock_guard guard(lock_);
        text.append(piece);
        if (lines) {
            partialLine_.append(piece);
            std::size_t start = 0;
            for (auto end = partialLine_.find('\n'); end != std::string::npos;
                 end = partialLine_.find('\n', start)) {
                lines_.emplace_back(now, partialLine_.substr(start, end - start));
                start = end + 1;
            }
            partialLine_.erase(0, start);
        }
        changed_.notify_all();
    });
    // Unterminated trailing text becomes a last line, and the ended flag lets waits stop waiting
    // for more.
    std::lock_guard guard(lock_);
    if (lines) {
        if (!partialLine_.empty())
            lines_.emplace_back(Clock::now(), std::exchange(partialLine_, {}));
        outputEnded_ = true;
    } else {
        errorsEnded_ = true;
    }
    changed_.notify_all();
}

std::string AgentProcess::output() const {
    std::lock_guard guard(lock_);
    return output_;
}

std::string AgentProcess::errors() const {
    std::lock_guard guard(lock_);
    return errors_;
}

// The condition is checked under the lock, on entry and after each notify, against the whole
// output so far. The method returns false if the limit passes with the condition still false.
bool AgentProcess::waitForOutput(const std::function<bool(const std::string&)>& condition,
                                 std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return condition(output_); });
}

// Scans all lines from the first one, so a line that arrived before the call also counts. Gives
// nothing when the limit passes or the output ends without a match; if output is never read,
// outputEnded_ stays false and the wait takes the whole limit.
std::optional<AgentProcess::Clock::time_point> AgentProcess::waitForLine(const std::string& text,
                                                                         Clock::duration limit) {
    std::unique_lock guard(lock_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(guard, limit, [&] {
        for (const auto& [at, line] : lines_) {
            if (line.find(text) != std::string::npos) {
                found = at;
                return true;
            }
        }
        return outputEnded_;
    });
    return found;
}

std::size_t AgentProcess::lineCount() const {
    std::lock_guard guard(lock_);
    return lines_.size();
}

std::optional<int> AgentProcess::waitForExit(Clock::duration limit) {
    std::unique_lock guard(lock_);
    // Until the readers have what the program wrote last too, unless something it started holds
    // its pipes open past the limit.
    const bool readingOutput = outputReader_.joinable();
    // Both flags are taken at the call, so a reader started later is not waited for.
    const bool readingErrors = errorDescriptor_ >= 0;
    changed_.wait_for(guard, limit, [&] {
        return waitStatus_ && (outputEnded_ || !readingOutput) && (errorsEnded_ || !readingErrors);
    });
    if (!waitStatus_)
        return std::nullopt;
    // A process ended by a signal gives -1, so a status of -1 cannot tell a signal from an exit
    // code.
    return WIFEXITED(*waitStatus_) ? WEXITSTATUS(*waitStatus_) : -1;
}

bool AgentProcess::running() const {
    std::lock_guard guard(lock_);
    return !waitStatus_;
}

std::optional<AgentProcess::Clock::time_point> AgentProcess::endedAt() const {
    std::lock_guard guard(lock_);
    if (!waitStatus_)
        return std::nullopt;
    return endedAt_;
}

std::string AgentProcess::ending() const {
    std::lock_guard guard(lock_);
    return waitStatus_ ? exitText(*waitStatus_) : "is still running";
}

std::string agentProgram() {
    return VARNEL_AGENT_PROGRAM;
}

// The four variables are removed from the inherited environment, and three are set to the given
// paths; SSL_CERT_DIR is only removed, so the program is pointed at the given CA file alone.
std::vector<std::string> agentEnvironment(const std::filesystem::path& home,
                                          const std::filesystem::path& caFile) {
    std::vector<std::string> environment;
    for (const auto& entry : ownEnvironment()) {
        if (!entry.starts_with("SSL_CERT_FILE=") && !entry.starts_with("SSL_CERT_DIR=") &&
            !entry.starts_with("CUPS_SERVER=") && !entry.starts_with("XDG_DATA_HOME="))
            environment.push_back(entry);
    }
    environment.push_back("SSL_CERT_FILE=" + caFile.string());
    environment.push_back("CUPS_SERVER=" + (home / "no-scheduler.sock").string());
    environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
    return environment;
}

// Standard error is merged into the output, and the run waits at most commandLimit. A process
// still running at the limit gets status -1 and is killed by the destructor; its time then runs up
// to now rather than up to its end.
CommandRun runCommand(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
    AgentProcess::Options options;
    options.environment = environment;
    options.mergeErrors = true;
    AgentProcess process(arguments, options);
    CommandRun run;
    run.status = process.waitForExit(commandLimit).value_or(-1);
    run.output = process.output();
    const auto end = process.endedAt().value_or(AgentProcess::Clock::now());
    run.milliseconds = std::chrono::duration<double, std::milli>(end - process.launchedAt()).count();
    return run;
}

} // namespace varnel::testing
