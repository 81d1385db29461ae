// What the kernel tells of a path's folders: a folder made where one was missing, at any level;
// a folder's owner or mode changed; a folder closed to the watching user; and a watch that goes on
// where no new descriptor can be had.
#include "VarnelKit/Platform/PathWatch.hpp"

#include "HangBound.hpp"
#include "TemporaryDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the watch tells of a change that matters within `limit`, a hang bound: a change is told
// as soon as it comes.
bool told(PathWatch& watch, std::chrono::milliseconds limit = testing::hangBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{watch.descriptor(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        if (watch.changed())
            return true;
    }
}

// Whether the watch tells of a change that matters among what the kernel has queued so far. The
// kernel queues a change's events within the call that made it, so once that call has returned,
// whatever it would tell is there: nothing more can come of it later.
bool toldAlready(PathWatch& watch) {
    for (;;) {
        pollfd ready{watch.descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1)
            return false;
        if (watch.changed())
            return true;
    }
}

// <folder>/home/share/Varnel/Instance/lock, watched as the instance lock watches it: its last three
// folders for their entries, those above for their own moves.
class PathWatchTest : public ::testing::Test {
protected:
    fs::path home() const { return folder.path() / "home"; }
    fs::path file() const { return home() / "share" / "Varnel" / "Instance" / "lock"; }
    void makeAll() const {
        fs::create_directories(file().parent_path());
        std::ofstream(file()).close();
    }

    TemporaryDirectory folder;
};

// Whichever folder on the way is missing, the one made in its place is told: it shows in the
// nearest folder above, whatever that one's level.
TEST_F(PathWatchTest, AFolderMadeWhereOneWasMissingIsToldAtEveryLevel) {
    for (const fs::path& missing : {home(), home() / "share", home() / "share" / "Varnel",
                                    home() / "share" / "Varnel" / "Instance", file()}) {
        fs::remove_all(home());
        makeAll();
        fs::remove_all(missing);
        PathWatch watch(file(), 3);
        ASSERT_TRUE(watch.armed()) << missing;
        EXPECT_EQ(watch.lookAgainWithin(), std::nullopt) << missing;
        if (missing == file())
            std::ofstream(file()).close();
        else
            fs::create_directory(missing);
        EXPECT_TRUE(told(watch)) << missing << " was made and nothing was told";
    }
}

// The folder above the data folder moved away and a copy put in its place, as a restore or a sync
// does it: the move is told, and so is the copy that comes after it.
TEST_F(PathWatchTest, AFolderAboveTheDataFolderReplacedByACopyIsToldTwice) {
    makeAll();
    PathWatch watch(file(), 3);
    fs::rename(home() / "share", home() / "share.old");
    ASSERT_TRUE(told(watch));
    fs::copy(home() / "share.old", home() / "share", fs::copy_options::recursive);
    EXPECT_TRUE(told(watch)) << "the copy in its place was not told";
}

// An owner or a mode changed on the way opens or closes it: told; the same change to a folder
// beside the path is not.
TEST_F(PathWatchTest, AnOwnerOrModeChangedOnTheWayIsToldAndOneBesideItIsNot) {
    makeAll();
    fs::create_directory(home() / "share" / "other");
    PathWatch watch(file(), 3);
    fs::permissions(home() / "share" / "other", fs::perms(0700));
    EXPECT_FALSE(toldAlready(watch)) << "a folder beside the path";
    for (const fs::path& onTheWay : {home() / "share" / "Varnel", home() / "share" / "Varnel" / "Instance"}) {
        fs::permissions(onTheWay, fs::perms(0750));
        EXPECT_TRUE(told(watch)) << onTheWay;
    }
}

// No descriptor can be had (the user's inotify instances, or its files, all in use): the path is
// still watched anew after each change, within the one instance the watch has.
TEST_F(PathWatchTest, ItIsWatchedAnewWhereNoNewDescriptorCanBeHad) {
    makeAll();
    PathWatch watch(file(), 3);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest limit that leaves every descriptor open now in place.
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(::dup(0));
    ::close(static_cast<int>(none.rlim_cur));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    ASSERT_LT(::dup(0), 0);
    for (int round = 0; round < 2; ++round) {
        fs::rename(home() / "share" / "Varnel", home() / "Varnel.old");
        EXPECT_TRUE(told(watch)) << round;
        fs::rename(home() / "Varnel.old", home() / "share" / "Varnel");
        EXPECT_TRUE(told(watch)) << round << ": the folder put back was not told";
        EXPECT_TRUE(watch.armed());
        EXPECT_EQ(watch.error(), 0);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A folder on the way that the user may not look into tells nothing of what happens inside it: it
// is looked at again after a while, ever less often, and once its owner is the user, that is told
// at once. The watch is made and read as that user (this thread's file-system user).
TEST_F(PathWatchTest, AFolderClosedToTheUserIsLookedAtAgainAndItsOpeningIsTold) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder closed to the user needs another user";
    constexpr uid_t user = 65534;
    makeAll();
    fs::permissions(folder.path(), fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(home()))
        ASSERT_EQ(::chown(entry.path().c_str(), user, user), 0);
    ASSERT_EQ(::chown(home().c_str(), user, user), 0);
    // As a restore by root leaves it until its last step.
    const fs::path closed = home() / "share" / "Varnel";
    ASSERT_EQ(::chown(closed.c_str(), 0, 0), 0);
    fs::permissions(closed, fs::perms(0700));
    const auto asTheUser = [](bool user) { ::setfsuid(user ? 65534 : 0); };

    asTheUser(true);
    std::optional<PathWatch> watch(std::in_place, file(), 3);
    EXPECT_TRUE(watch->armed());
    EXPECT_EQ(watch->lookAgainWithin(), 1000ms);
    watch->lookAgain();
    EXPECT_EQ(watch->lookAgainWithin(), 2000ms);
    asTheUser(false);
    ASSERT_EQ(::chown(closed.c_str(), user, user), 0);
    asTheUser(true);
    EXPECT_TRUE(told(*watch)) << "the folder's new owner";
    EXPECT_EQ(watch->lookAgainWithin(), std::nullopt);
    watch.reset();
    asTheUser(false);
}

} // namespace
} // namespace varnel
