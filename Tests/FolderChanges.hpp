#pragma once

// What tests do to a data folder under a running copy of the agent, as a restore or a profile sync
// does it, and how they see which process holds the lock on what a path names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnel::testing {

// The process that holds the kernel lock (flock) on what `path` names now, from /proc/locks; none
// while no one holds it.
inline std::optional<pid_t> lockHolder(const std::filesystem::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0)
        return std::nullopt;
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, device;
        pid_t holder = 0;
        fields >> number >> kind >> advisory >> access >> holder >> device;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (kind == "FLOCK" && std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino)
            return holder;
    }
    return std::nullopt;
}

// The inodes that the process `pid` watches with inotify now, from its descriptors' fdinfo: what
// tells a test that a watch has followed a change.
inline std::set<unsigned long long> watchedInodes(pid_t pid) {
    std::set<unsigned long long> inodes;
    std::error_code error;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream info(entry.path());
        // "inotify wd:1 ino:1a2b sdev:800001 mask:..."
        for (std::string line; std::getline(info, line);) {
            unsigned long long inode = 0;
            if (line.rfind("inotify ", 0) == 0 &&
                std::sscanf(line.c_str(), "inotify wd:%*d ino:%llx", &inode) == 1)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// A copy of a folder, as a profile sync or a restore makes it: everything in it, owners, sockets
// and modes included.
inline void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::string program = "/bin/cp", all = "-a", source = from.string(), target = to.string();
    char* arguments[] = {program.data(), all.data(), source.data(), target.data(), nullptr};
    pid_t copying = -1;
    ASSERT_EQ(::posix_spawn(&copying, program.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(copying, &status, 0), copying);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// `replacement` put in the place of `target` in one step, so that a program that watches the path
// sees one change, never the path missing or a folder half filled; what was at `target` is then
// removed, as far as a program still writing into it lets it be.
inline void replaceWith(const std::filesystem::path& target, const std::filesystem::path& replacement) {
    ASSERT_EQ(::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE), 0)
        << replacement << " could not take the place of " << target << ": " << std::strerror(errno);
    std::error_code ignored;
    std::filesystem::remove_all(replacement, ignored);
}

// `folder` replaced by a copy of itself, as a restore or a sync tool does it: the copy is made
// beside it and takes its place in one step.
inline void replaceByACopy(const std::filesystem::path& folder) {
    const auto copy = folder.parent_path() / (folder.filename().string() + ".copy");
    ASSERT_NO_FATAL_FAILURE(copyTree(folder, copy));
    ASSERT_NO_FATAL_FAILURE(replaceWith(folder, copy));
}

} // namespace varnel::testing
