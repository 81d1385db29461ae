#include "VarnelKit/Platform/PathWatch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace varnel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t itself = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// A folder's owner or mode changing (IN_ATTRIB) opens or closes the way for this user.
constexpr std::uint32_t entries = itself | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

constexpr auto firstLookAgain = 1000ms;
constexpr auto lastLookAgain = 60000ms;

} // namespace

PathWatch::PathWatch(fs::path file, std::size_t entryLevels)
    : file_(file.lexically_normal()), entryLevels_(entryLevels), lookAgainAfter_(firstLookAgain) {
    arm();
}

// One inotify instance for the watch's life: the watches of the path as it is now are added to it
// before those of folders no longer on the way are removed, so that no moment goes unwatched, and
// a re-arm never needs a second instance, which a user at the system's limit would not get.
void PathWatch::arm() {
    if (!watch_.isOpen()) {
        watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!watch_.isOpen()) {
            error_ = errno;
            return;
        }
    }
    // The folders from the root down to the file's, each with the name the path takes in it.
    std::vector<std::pair<fs::path, std::string>> folders;
    fs::path folder = file_.root_path();
    for (const auto& name : file_.relative_path()) {
        folders.emplace_back(folder, name.string());
        folder /= name;
    }
    std::map<int, std::string> names;
    int refused = 0;
    bool closed = false;
    bool aboveWatched = false;
    for (std::size_t i = 0; i < folders.size() && refused == 0; ++i) {
        const bool entryLevel = folders.size() - i <= entryLevels_;
        const int watch = ::inotify_add_watch(watch_.get(), folders[i].first.c_str(), entryLevel ? entries : itself);
        if (watch >= 0) {
            names[watch] = entryLevel ? folders[i].second : std::string();
            aboveWatched = true;
            continue;
        }
        const int status = errno;
        if (status != ENOENT && status != ENOTDIR && status != EACCES) {
            refused = status;
            break;
        }
        // What is made in its place, or opened to this user, shows in the folder above.
        if (i > 0 && aboveWatched) {
            const int above = ::inotify_add_watch(watch_.get(), folders[i - 1].first.c_str(), entries);
            if (above >= 0)
                names[above] = folders[i - 1].second;
            else if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
                refused = errno;
        }
        if (status != EACCES)
            break;
        // Those below a closed folder may still tell, where it is open for passing through.
        closed = true;
        aboveWatched = false;
    }
    if (refused != 0) {
        // The watches before stay beside those that were given.
        error_ = refused;
        for (auto& [watch, name] : names)
            names_[watch] = std::move(name);
        return;
    }
    for (const auto& [watch, name] : names_) {
        if (names.count(watch) == 0)
            ::inotify_rm_watch(watch_.get(), watch);
    }
    names_ = std::move(names);
    error_ = 0;
    closed_ = closed;
}

std::optional<std::chrono::milliseconds> PathWatch::lookAgainWithin() const {
    if (error_ == 0 && !closed_)
        return std::nullopt;
    return lookAgainAfter_;
}

void PathWatch::lookAgain() {
    arm();
    lookAgainAfter_ = std::min(lookAgainAfter_ * 2, lastLookAgain);
}

bool PathWatch::changed() {
    if (!watch_.isOpen())
        return false;
    bool relevant = false;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(watch_.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            // A watch removed at a re-arm still has its last events in the queue.
            const auto found = names_.find(event->wd);
            if (found == names_.end())
                continue;
            if (event->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) {
                relevant = true;
                continue;
            }
            if (event->len == 0) {
                // The watched folder's own owner or mode.
                relevant = relevant || (event->mask & IN_ATTRIB) != 0;
                continue;
            }
            if (!found->second.empty() && found->second == std::string(event->name))
                relevant = true;
        }
    }
    if (relevant) {
        lookAgainAfter_ = firstLookAgain;
        arm();
    }
    return relevant;
}

} // namespace varnel
