// The instance lock in one process and its children: the confirmation a job waits for, whatever
// the watch saw, and the guard that a removal of the lock's folder leaves with the copy that runs.
#include "VarnelKit/Agent/InstanceLock.hpp"

#include "FolderChanges.hpp"
#include "GuardHolder.hpp"
#include "TemporaryDataHome.hpp"
#include "VarnelKit/TestSupport.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a lock other than this process's own descriptors' holds the file at `path` now: another
// open of it cannot take it.
bool locked(const fs::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file.isOpen() && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

class InstanceLockTest : public ::testing::Test {
protected:
    fs::path instance() const { return home.varnel() / "Instance"; }
    fs::path lockFile() const { return instance() / "varnel-menubar.lock"; }

    // What keep() told.
    struct Told {
        std::mutex mutex;
        std::vector<std::string> lost;
        int retaken = 0;
        std::size_t lostCount() {
            const std::lock_guard guard(mutex);
            return lost.size();
        }
    };
    InstanceLock::Keeping telling(Told& told) {
        return {[&told](const std::string&) {
                    const std::lock_guard guard(told.mutex);
                    ++told.retaken;
                },
                [&told](const std::string& why) {
                    const std::lock_guard guard(told.mutex);
                    told.lost.push_back(why);
                },
                {}};
    }

    testing::TemporaryDataHome home;
};

// With no watch at all, the path that names another file (the data folder replaced by a copy) is
// followed at the confirmation: this copy holds the copy's lock from then on.
TEST_F(InstanceLockTest, ConfirmationTakesTheLockOfACopyPutInPlaceOfTheDataFolder) {
    InstanceLock lock(lockFile());
    ASSERT_TRUE(lock.acquire(0ms));
    EXPECT_TRUE(lock.confirm());
    ASSERT_NO_FATAL_FAILURE(testing::replaceByACopy(home.varnel()));
    ASSERT_FALSE(locked(lockFile()));
    EXPECT_TRUE(lock.confirm());
    EXPECT_TRUE(locked(lockFile()));
    lock.release();
    EXPECT_FALSE(locked(lockFile()));
}

// Another copy holds what the path names now (a release before this one's guard, which made the
// lock anew after its folder was removed): the confirmation says no, and the copy is told once
// that it lost the lock, by its watch or by the confirmation, whichever came first; a released
// lock confirms nothing and tells nothing.
TEST_F(InstanceLockTest, ConfirmationIsRefusedOnceAnotherCopyHoldsWhatThePathNames) {
    InstanceLock lock(lockFile());
    ASSERT_TRUE(lock.acquire(0ms));
    Told told;
    lock.keep(telling(told));
    // Made and locked aside, then put in place, so that this copy cannot take it first.
    const fs::path made = home.varnel() / "Instance.new";
    fs::create_directory(made);
    const Descriptor other(
        ::open((made / "varnel-menubar.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_NO_FATAL_FAILURE(testing::replaceWith(instance(), made));

    EXPECT_FALSE(lock.confirm());
    ASSERT_TRUE(testing::eventually([&] { return told.lostCount() == 1; }));
    EXPECT_FALSE(lock.confirm());
    EXPECT_EQ(told.lostCount(), 1u);
    EXPECT_EQ(told.lost.front(), "Varnel stops its agent, so that no label prints twice: its lock " +
                                     lockFile().string() +
                                     " was removed or replaced, and another copy of Varnel holds it now.");
    EXPECT_EQ(told.retaken, 0);
    lock.release();
    EXPECT_FALSE(lock.confirm());
    EXPECT_EQ(told.lostCount(), 1u);
}

// The lock's folder removed while a copy runs: a later start meets that copy's guard and makes
// nothing at the path, so the copy's own confirmation still holds; once the copy lets go, the
// start runs.
TEST_F(InstanceLockTest, ALaterStartMeetsTheGuardOfACopyWhoseLockFolderWasRemoved) {
    InstanceLock first(lockFile());
    ASSERT_TRUE(first.acquire(0ms));
    fs::remove_all(instance());
    InstanceLock later(lockFile());
    EXPECT_FALSE(later.acquire(0ms));
    EXPECT_FALSE(fs::exists(instance())) << "the later start made the lock anew";
    EXPECT_TRUE(first.confirm());
    first.release();
    EXPECT_TRUE(later.acquire(0ms));
    EXPECT_TRUE(locked(lockFile()));
}

// A later start that waits for the copy holding the guard is woken by that copy's end, not by its
// wait's limit.
TEST_F(InstanceLockTest, AStartThatWaitsForTheGuardRunsOnceItsHolderHasEnded) {
    testing::GuardHolder holder(lockFile(), std::nullopt);
    ASSERT_TRUE(holder.listening());
    InstanceLock later(lockFile());
    EXPECT_FALSE(later.acquire(0ms));
    // The wait's limit lies beyond the hang bound: a start that got the lock within the bound was
    // woken by the holder's end.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(2 * testing::hangBound);
    auto waiting = std::async(std::launch::async, [&later, limit] { return later.acquire(limit); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the start did not wait";
    holder.end();
    ASSERT_EQ(waiting.wait_for(testing::hangBound), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// A copy that keeps the lock answers every later start's call, so however many come, each meets
// it: none finds the guard's queue full and runs beside it.
TEST_F(InstanceLockTest, EveryLaterStartMeetsTheGuardOfACopyThatKeepsTheLock) {
    InstanceLock first(lockFile());
    ASSERT_TRUE(first.acquire(0ms));
    Told told;
    first.keep(telling(told));
    fs::remove_all(instance());
    const auto address = LocalAddress::abstract(InstanceGuard::name(lockFile(), ::geteuid()), ::geteuid());
    for (int start = 0; start < 64; ++start) {
        InstanceLock later(lockFile());
        ASSERT_FALSE(later.acquire(0ms)) << "start " << start;
        // The calls are answered on the keeper's thread, in turn: once a call of the test's own is
        // ended, so are those before it, and the queue is empty again.
        if (start % 8 == 7) {
            const Descriptor call(address.connect());
            ASSERT_TRUE(call.isOpen());
            pollfd ended{call.get(), POLLIN, 0};
            const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(testing::hangBound);
            ASSERT_EQ(::poll(&ended, 1, static_cast<int>(bound.count())), 1) << "no call was answered";
        }
    }
    EXPECT_FALSE(fs::exists(instance()));
    EXPECT_EQ(told.lostCount(), 0u);
}

// A name that is taken and gives no answer, or that another user holds, leaves the guard unused:
// the start runs on the lock alone.
TEST_F(InstanceLockTest, ANameThatGivesNoAnswerOrIsAnotherUsersKeepsNoStartFromRunning) {
    {
        // Bound and never listened on.
        const Descriptor squatter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto name = InstanceGuard::name(lockFile(), ::geteuid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path + 1);
        ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        InstanceLock lock(lockFile());
        EXPECT_TRUE(lock.acquire(0ms));
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's name needs another user";
    fs::permissions(home.root(), fs::perms(0755));
    testing::GuardHolder other(lockFile(), 65534);
    ASSERT_TRUE(other.listening());
    InstanceLock lock(lockFile());
    EXPECT_TRUE(lock.acquire(2000ms));
}

} // namespace
} // namespace varnel
