#pragma once

#include "VarnelKit/Platform/LocalAddress.hpp"
#include "VarnelKit/Support/Descriptor.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace varnel {

// The one agent's second hold, beside the lock's file, which no file operation can move or remove:
// a listening socket in the abstract namespace, named for the user and the lock's path, that the
// kernel frees with the process. A copy whose lock's folder was removed or replaced still holds its
// guard, so a later start at that path meets it while that copy lives (a label it is still
// writing included) and does not run beside it. Any local user can take a name there first: a
// start counts a holder only when it is of this user (the kernel says who listens), so another
// user's name, or one that does not answer, makes the guard unused, never a start refused; the
// lock's file still decides then.
class InstanceGuard {
public:
    enum class Taken {
        here,      // this process holds the name now
        elsewhere, // a live process of this user holds it
        unused,    // another user's, or no answer: nothing is held, and nothing stops the start
    };

    explicit InstanceGuard(const std::filesystem::path& lockFile);
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Takes the name, waiting at most `wait` for the process of this user that holds it to end.
    Taken take(std::chrono::milliseconds wait);
    // Lets go of the name.
    void release() noexcept { socket_.reset(); }
    bool held() const noexcept { return socket_.isOpen(); }
    // Readable while later starts' calls wait; -1 when not held.
    int descriptor() const noexcept { return socket_.get(); }
    // Ends the calls that wait: each has learnt who holds the name as it connected. Without it the
    // calls of later starts would fill the socket's queue, and a start that finds it full makes
    // the guard unused.
    void answer() const noexcept;

    // The name in the abstract namespace that goes with `lockFile` for `user`.
    static std::string name(const std::filesystem::path& lockFile, uid_t user);

private:
    LocalAddress address_;
    Descriptor socket_;
};

} // namespace varnel
