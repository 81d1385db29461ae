#include "VarnelKit/Agent/InstanceGuard.hpp"

#include "VarnelKit/Support/NumberText.hpp"
#include "VarnelKit/Support/Sha256.hpp"

#include <cerrno>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace varnel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every start of one data folder names the same file, by whatever path it was given.
std::string spelled(const fs::path& lockFile) {
    std::error_code error;
    const fs::path absolute = fs::absolute(lockFile, error);
    if (error)
        return lockFile.lexically_normal().string();
    const fs::path canonical = fs::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

// Waits at most `limit` for the process `pid` to end; true once it has. A process whose end cannot
// be watched is taken as one that runs on.
bool ended(pid_t pid, const std::function<bool()>& freed, std::chrono::milliseconds limit) {
    if (pid <= 0)
        return false;
    const Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.isOpen())
        return errno == ESRCH;
    // It may have ended, and its number gone to another process, before it was opened.
    if (freed())
        return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd end{process.get(), POLLIN, 0};
        const int polled = ::poll(&end, 1, static_cast<int>(left.count()));
        if (polled > 0)
            return true;
        if (polled == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

InstanceGuard::InstanceGuard(const fs::path& lockFile)
    : address_(LocalAddress::abstract(name(lockFile, ::geteuid()), ::geteuid())) {}

std::string InstanceGuard::name(const fs::path& lockFile, uid_t user) {
    return "com.varnel.agent/" + NumberText::integer(static_cast<std::int64_t>(user)) + "/" +
           Sha256::hex(spelled(lockFile)).substr(0, 32);
}

InstanceGuard::Taken InstanceGuard::take(std::chrono::milliseconds wait) {
    if (socket_.isOpen())
        return Taken::here;
    const auto deadline = Clock::now() + wait;
    const auto listen = [this] {
        socket_.reset(address_.listen());
        return socket_.isOpen();
    };
    bool refusedBefore = false;
    for (;;) {
        if (socket_.isOpen() || listen())
            return Taken::here;
        if (errno != EADDRINUSE)
            return Taken::unused;
        const Descriptor call(address_.connect());
        if (!call.isOpen()) {
            // Its holder may have ended between the two calls; a name that is bound and not
            // listened on, another user's (EPERM) or a queue that is full tells nothing.
            if (errno == ECONNREFUSED && !refusedBefore) {
                refusedBefore = true;
                continue;
            }
            return Taken::unused;
        }
        const auto holder = peerOf(call.get());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!holder || left.count() <= 0 || !ended(holder->pid, listen, left))
            return Taken::elsewhere;
    }
}

void InstanceGuard::answer() const noexcept {
    for (;;) {
        const int call = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (call >= 0) {
            ::close(call);
            continue;
        }
        if (errno != EINTR && errno != ECONNABORTED)
            return;
    }
}

} // namespace varnel
