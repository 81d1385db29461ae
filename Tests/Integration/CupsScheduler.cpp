/*
 * Runs a private CUPS scheduler for integration tests, entirely inside a fresh folder under /tmp.
 * The constructor builds the folder tree, writes cupsd.conf and cups-files.conf, widens
 * permissions, points CUPS_SERVER at the folder's Unix socket and starts cupsd in the foreground.
 * start polls that socket until cupsd accepts a connection, and stop, kill, pause, resume and
 * reload act on it through signals. The shared state is pid_: it is positive while a child is
 * running and -1 once that child has been reaped or never started. log gathers the tails of the
 * output files for error messages.
 */
#include "CupsScheduler.hpp"

#include "HangBound.hpp"
#include "VarnelKit/Transport/LoopbackListener.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace varnel::integration {

namespace fs = std::filesystem;

// The argv pointers borrow from the strings in arguments, so those strings must outlive the call.
// The PATH is searched for argv[0]. The function returns -1 if the spawn fails.
pid_t spawnProgram(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // This must come after the open, so that stderr duplicates the already redirected stdout and
    // both streams append to the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Blocks until the child is reaped and returns its exit code. It returns -1 for a negative pid,
// for a failed waitpid, or for a child ended by a signal.
int waitForProgram(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Output goes to /dev/null, so this only reports the exit code.
int runProgram(const std::vector<std::string>& arguments) {
    return waitForProgram(spawnProgram(arguments, "/dev/null"));
}

CupsScheduler::CupsScheduler() {
    // mkdtemp rewrites the XXXXXX in place, which is why this is a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/varnel-cupsd-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the scheduler's folder");
    folder_ = pattern;
    socket_ = folder_ + "/cups.sock";
    port_ = testing::closedLoopbackPort();
    for (const char* sub : {"etc/ppd", "spool/tmp", "cache", "state/certs", "log"})
        fs::create_directories(folder_ + "/" + sub);
    // This needs port_ and socket_ already set and the etc directory already created.
    writeConfiguration();
    // The backends run as another user and must reach the spool.
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    ::chmod(folder_.c_str(), 0755);

    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    start();
}

// Stops cupsd before deleting the folder, so the daemon is not left running without its files.
// Removal errors are ignored.
CupsScheduler::~CupsScheduler() {
    stop();
    ::unsetenv("CUPS_SERVER");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void CupsScheduler::start() {
    // Does nothing while a scheduler is already running.
    if (pid_ > 0) return;
    pid_ = spawnProgram(
        {"/usr/sbin/cupsd", "-f", "-c", folder_ + "/etc/cupsd.conf", "-s", folder_ + "/etc/cups-files.conf"},
        folder_ + "/log/cupsd.out");
    // The thrown message carries log(), so a failed start shows cupsd's own output.
    if (pid_ < 0 || !waitUntilReady()) throw std::runtime_error("the CUPS scheduler did not start:\n" + log());
}

void CupsScheduler::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitForProgram(pid_);
    pid_ = -1;
}

void CupsScheduler::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitForProgram(pid_);
    pid_ = -1;
}

// Sends SIGHUP so cupsd rereads its configuration, without waiting for it to do so.
void CupsScheduler::reload() const {
    if (pid_ > 0) ::kill(pid_, SIGHUP);
}

// The new lines replace any earlier extraLines_ entirely. The files are rewritten while cupsd is
// stopped.
void CupsScheduler::reconfigure(std::vector<std::string> extraLines) {
    stop();
    extraLines_ = std::move(extraLines);
    writeConfiguration();
    start();
}

// Freezes the process without ending it, and pid_ stays valid for resume.
void CupsScheduler::pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void CupsScheduler::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void CupsScheduler::writeConfiguration() const {
    // Each call truncates and rewrites the base configuration.
    std::ofstream(folder_ + "/etc/cupsd.conf") << "LogLevel debug\n"
                                                  "MaxLogSize 0\n"
                                                  "Listen 127.0.0.1:"
                                               << port_ << "\nListen " << socket_
                                               << "\n"
                                                  "Browsing Off\n"
                                                  "DefaultAuthType Basic\n"
                                                  "WebInterface No\n"
                                                  "JobRetryInterval 1\n"
                                                  "PreserveJobHistory Yes\n"
                                                  "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n"
                                                  "  Allow from @LOCAL\n</Location>\n"
                                                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                                  "  </Limit>\n</Policy>\n";
    {
        // Extra lines are appended after the base text, so they appear later in cupsd.conf.
        std::ofstream extra(folder_ + "/etc/cupsd.conf", std::ios::app);
        for (const auto& line : extraLines_) extra << line << "\n";
    }
    std::ofstream(folder_ + "/etc/cups-files.conf") << "ServerRoot " << folder_ << "/etc\n"
                                                    << "RequestRoot " << folder_ << "/spool\n"
                                                    << "TempDir " << folder_ << "/spool/tmp\n"
                                                    << "CacheDir " << folder_ << "/cache\n"
                                                    << "StateDir " << folder_ << "/state\n"
                                                    << "AccessLog " << folder_ << "/log/access_log\n"
                                                    << "ErrorLog " << folder_ << "/log/error_log\n"
                                                    << "PageLog " << folder_ << "/log/page_log\n"
                                                    << "SystemGroup root\n"
                                                       "PeerCred on\n"
                                                       "FileDevice Yes\n";
}

bool CupsScheduler::waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + testing::hangBound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG detects a cupsd that has already exited, so the loop does not wait out the whole
        // bound.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1; // reaped: nothing left to stop
            return false;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to fit sun_path and always terminates it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        // The socket is polled every 100 ms until the deadline from testing::hangBound.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int CupsScheduler::run(const std::vector<std::string>& arguments) const {
    // Tool output is appended to tools.out, which log() then includes.
    return waitForProgram(spawnProgram(arguments, folder_ + "/log/tools.out"));
}

std::string CupsScheduler::log() const {
    std::stringstream text;
    for (const char* name : {"/log/cupsd.out", "/log/tools.out", "/log/error_log"}) {
        std::ifstream file(folder_ + name);
        // A missing file yields an empty string.
        std::string content((std::istreambuf_iterator<char>(file)), {});
        // Keeps only the last 4000 characters. For example, a 10000-character file keeps
        // characters 6000 through 9999.
        if (content.size() > 4000) content = content.substr(content.size() - 4000);
        text << "== " << name << "\n" << content << "\n";
    }
    return text.str();
}

} // namespace varnel::integration
