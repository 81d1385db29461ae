#pragma once

#include "VarnelKit/Support/Descriptor.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace varnel {

// Tells when what a path names may have changed: its file, or a folder on the way to it, was
// made, removed, moved, replaced, or given another owner or mode. The kernel says so (inotify), so
// nothing is looked at until then. The last `entryLevels` folders on the way are watched for their
// entry of the path's next name; the folders above them only for being moved or removed
// themselves, so that what others do elsewhere in a shared folder (a home, the temporary folder)
// wakes no one. A folder on the way that is missing, or closed to this user, is watched from the
// nearest folder above it that is watched, for its name, whatever its level: what is made in its
// place, or opened to this user, shows there. Not thread-safe.
class PathWatch {
public:
    PathWatch(std::filesystem::path file, std::size_t entryLevels);
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    // False when the kernel gave no watch at all (a limit reached): no change will be told.
    bool armed() const noexcept { return watch_.isOpen(); }
    // Why the path as it is now is not watched whole: the errno of the watch the kernel refused (a
    // limit reached), 0 when it is. What was watched before stays watched meanwhile.
    int error() const noexcept { return error_; }
    // Readable when something came; -1 while not armed.
    int descriptor() const noexcept { return watch_.get(); }
    // How long the caller may wait on descriptor() before it calls lookAgain() and looks at the path
    // itself: none while all of the path is watched. A folder closed to this user tells nothing of
    // what happens inside it, and a watch the kernel refused may be given later, so the path is
    // then watched anew after a second, and ever less often while that stays so, up to once a
    // minute.
    std::optional<std::chrono::milliseconds> lookAgainWithin() const;
    // Reads what came; true when it may change what the path names. The path is then watched
    // anew, as it is now, so that a change after this call is told even where folders were
    // replaced: the caller looks at the path after this call, not before.
    bool changed();
    // Watches the path anew, as it is now, once lookAgainWithin() has passed; the caller then
    // looks at the path.
    void lookAgain();

private:
    void arm();

    const std::filesystem::path file_;
    const std::size_t entryLevels_;
    Descriptor watch_;
    int error_ = 0;
    // Some folder on the way was closed to this user at the last arm.
    bool closed_ = false;
    std::chrono::milliseconds lookAgainAfter_;
    // Each watch's folder's next name on the way to the file; empty for a folder watched only for
    // its own move or removal.
    std::map<int, std::string> names_;
};

} // namespace varnel
