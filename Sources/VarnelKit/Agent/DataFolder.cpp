/*
 * Opens the data folder by its descriptor and checks owner, type and mode before anything in it is
 * used. `inspect` and `prepare` both go through `open`. It compares the name's own owner (`lstat`)
 * with the target's owner (`fstat`), then the folder's owner with the effective user, then runs
 * `guard` on the mode. `walk` descends from a duplicate of that descriptor one name at a time,
 * checking each folder's owner and mode. `openFile` and `read` then check the file in the last
 * folder by type, owner, mode (by `Contents`) and size. Whether `guard` tightens or only refuses
 * depends on `mayWrite`, that is, on owner equal to reader.
 */
#include "VarnelKit/Agent/DataFolder.hpp"

#include "VarnelKit/Support/NumberText.hpp"
#include "VarnelKit/Support/OwnedFolder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace varnel {

namespace {

namespace fs = std::filesystem;
using Reason = DataFolder::Refused::Reason;

// Group or other write bits: every folder and file that has any of them set is tightened by the
// owner or refused.
constexpr mode_t othersMayChange = S_IWGRP | S_IWOTH;
// Group or other read bits: forbidden only for secret and outcomes files, never for settings or
// folders.
constexpr mode_t othersMayRead = S_IRGRP | S_IROTH;
// The modes a save gives.
constexpr mode_t privateFolder = 0700;
// The mode `guard` gives a file found open to others, as `privateFolder` is the one it gives a
// folder.
constexpr mode_t privateFile = 0600;

// A user as a person knows them: the login name, else the number.
std::string userName(uid_t user) {
    // The buffer holds the strings of the entry. If it is too small, `getpwuid_r` fails and the
    // number is used instead of the name.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // Falls back to the number when the lookup fails, finds no entry or gives an empty name. For
    // example, uid 501 with no entry gives "the user with id 501".
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name &&
        result->pw_name[0] != '\0')
        return result->pw_name;
    return "the user with id " + NumberText::integer(user);
}

// For example, ("its folder /x", "it belongs to ...") gives "Varnel will not use its folder /x: it
// belongs to ...".
std::string refusal(const std::string& what, const std::string& why) {
    return "Varnel will not use " + what + ": " + why;
}

// The errno text from the generic category, for example the text for ENOENT.
std::string systemMessage(int status) {
    return std::generic_category().message(status);
}

// Why this process makes or changes nothing in `existing`, which `owner` owns.
DataFolder::Unwritable foreignFolder(const fs::path& existing, uid_t owner) {
    // The effective uid, so root under sudo counts as root even when HOME is a user's.
    const uid_t user = ::geteuid();
    const std::string name = userName(owner);
    std::string text = "Varnel will not make or change anything in " + existing.string() + ": it belongs to " +
                       name + ", not to " + userName(user) + ".";
    // Root given a user's HOME (sudo keeps it): the user's own programs would then meet root's files.
    if (user == 0)
        text += " Run it as " + name + ".";
    // Always EACCES and foreign, so callers can tell this from a failure of the system.
    return DataFolder::Unwritable(EACCES, true, std::move(text));
}

// `walk` and `makeFolder` replace and close their `current` descriptor at each step. Working on a
// duplicate keeps the folder's own descriptor open, and the duplicate stays close-on-exec.
int duplicate(int descriptor) {
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

// What stands at a name where Varnel keeps a file or a folder of its own, for a refusal.
std::string notOurs(const std::string& subject, int openError, const struct stat* info) {
    // ELOOP from an open that did not follow the last name, or a stat that shows a link, both give
    // the link message. Anything else given here is treated as not a regular file.
    if (openError == ELOOP || (info && S_ISLNK(info->st_mode)))
        return subject + " a link, and Varnel follows no link in its folder. Remove it and enroll again.";
    return subject + " not a regular file. Remove it and enroll again.";
}

} // namespace

DataFolder::Refused::Refused(Reason reason, std::string description)
    : RefusedFile(std::move(description)), reason_(reason) {}

DataFolder::Unwritable::Unwritable(int status, bool foreign, std::string description)
    : Error(std::move(description)), status_(status), foreign_(foreign) {}

// `owner` is the folder's owner and `reader` the effective uid; `mayWrite` compares the two.
DataFolder::DataFolder(fs::path path, Descriptor&& descriptor, uid_t owner, uid_t reader)
    : path_(std::move(path)), descriptor_(std::move(descriptor)), owner_(owner), reader_(reader) {}

std::optional<DataFolder> DataFolder::inspect(const fs::path& folder) {
    // Not for writing, so root may read another user's folder, and then changes nothing in it.
    return open(folder, false);
}

DataFolder DataFolder::prepare(const fs::path& folder) {
    // Checked before anything is made, so a foreign folder or parent throws before
    // `openForWriting` creates a single folder.
    if (auto refused = refusalToWrite(folder))
        throw *refused;
    auto opened = OwnedFolder::openForWriting(folder);
    // A failed open reports the foreign path and its owner when `openForWriting` gives one;
    // otherwise it reports its errno.
    if (!opened.folder.isOpen()) {
        if (!opened.foreign.empty())
            throw foreignFolder(opened.foreign, opened.foreignOwner);
        throw Unwritable(opened.status, false,
                         "Varnel cannot make its folder " + folder.string() + ": " + systemMessage(opened.status) +
                             ".");
    }
    // Closed before the folder is opened again by name.
    opened.folder.reset();
    // Opened again as any reader opens it, so that the same rules hold for what was just made.
    auto found = open(folder, true);
    // None here means the folder is gone or cannot be opened by the time of the second open; it is
    // reported as ENOENT.
    if (!found)
        throw Unwritable(ENOENT, false, "Varnel cannot make its folder " + folder.string() + ": " +
                                            systemMessage(ENOENT) + ".");
    return std::move(*found);
}

std::optional<DataFolder::Unwritable> DataFolder::refusalToWrite(const fs::path& folder) {
    const uid_t user = ::geteuid();
    // The folder, else the nearest of its parents that is there: where anything would be made.
    fs::path existing = folder;
    struct stat info {};
    while (::stat(existing.c_str(), &info) != 0) {
        // Any error other than ENOENT, or running out of parents, gives none; `prepare` then
        // reports whatever open fails.
        if (errno != ENOENT || !existing.has_relative_path() || existing.parent_path() == existing)
            return std::nullopt;
        existing = existing.parent_path();
    }
    if (info.st_uid == user)
        return std::nullopt;
    return foreignFolder(existing, info.st_uid);
}

std::optional<DataFolder> DataFolder::open(const fs::path& folder, bool forWriting) {
    // A folder that cannot be looked at cannot be read either: nothing in it is used.
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    struct stat entry {};
    // Any failure to open or stat means no folder to read, not an error.
    if (!opened.isOpen() || ::fstat(opened.get(), &info) != 0 || ::lstat(folder.c_str(), &entry) != 0)
        return std::nullopt;
    const uid_t reader = ::geteuid();
    const std::string what = "its folder " + folder.string();
    // The folder may be a link the user made to a folder of their own elsewhere; a link to someone
    // else's folder would have this process read, or tighten, what that one keeps there.
    if (S_ISLNK(entry.st_mode) && entry.st_uid != info.st_uid) {
        throw Refused(Reason::anotherOwner, refusal(what, "it is a link that " + userName(entry.st_uid) +
                                                              " made to a folder that belongs to " +
                                                              userName(info.st_uid) + "."));
    }
    // The owner always passes. Root passes only when not writing. For example, euid 0 inspecting a
    // folder of uid 1000 gets a folder whose `mayWrite` is false, while `prepare` for it throws.
    if (info.st_uid != reader && (reader != 0 || forWriting)) {
        const std::string owner = userName(info.st_uid);
        throw Refused(Reason::anotherOwner, refusal(what, "it belongs to another user, " + owner +
                                                              ". Run Varnel as " + owner + "."));
    }
    DataFolder found(folder, std::move(opened), info.st_uid, reader);
    // The folder's own mode: write bits for others are removed by its owner, or refused for anyone
    // else.
    found.guard(found.descriptor(), info.st_mode, othersMayChange, privateFolder, what);
    return found;
}

std::optional<Descriptor> DataFolder::openFolder(const fs::path& relative) const {
    return walk(relative, "its folder " + (path_ / relative).string());
}

std::optional<Descriptor> DataFolder::walk(const fs::path& relative, const std::string& what) const {
    // An empty `relative` returns just this duplicate, the folder itself.
    Descriptor current(duplicate(descriptor()));
    if (!current.isOpen())
        return std::nullopt;
    fs::path reached = path_;
    for (const auto& name : relative) {
        reached /= name;
        // Opening fails with ELOOP or ENOTDIR when a link or non-folder stands at the name.
        // `fstatat` without following tells which, for the refusal; any other failure reads as
        // missing.
        Descriptor next(OwnedFolder::openIn(current.get(), name.string()));
        if (!next.isOpen()) {
            struct stat entry {};
            if ((errno == ELOOP || errno == ENOTDIR) &&
                ::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
                const std::string subject = reached.string() + " is";
                throw Refused(Reason::notAFile,
                              refusal(what, S_ISLNK(entry.st_mode)
                                                ? notOurs(subject, ELOOP, &entry)
                                                : subject + " not a folder. Remove it and enroll again."));
            }
            return std::nullopt;
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0)
            return std::nullopt;
        // Compared with the folder's owner, not the reader, so root reading a user's folder trusts
        // only folders that user owns.
        if (info.st_uid != owner_) {
            throw Refused(Reason::anotherOwner,
                          refusal(what, reached.string() + " belongs to " + userName(info.st_uid) + ", not to " +
                                            userName(owner_) +
                                            ", who owns the Varnel folder. Remove it and enroll again."));
        }
        guard(next.get(), info.st_mode, othersMayChange, privateFolder, what);
        current = std::move(next);
    }
    return current;
}

int DataFolder::makeFolder(const fs::path& relative, Descriptor& opened) const {
    // Readers other than the owner get EACCES and nothing is made.
    if (!mayWrite())
        return EACCES;
    Descriptor current(duplicate(descriptor()));
    if (!current.isOpen())
        return errno;
    for (const auto& name : relative) {
        // Opens the existing folder at the name or makes it. Its owner and mode are then read from
        // the descriptor.
        Descriptor next(OwnedFolder::makeIn(current.get(), name.string()));
        if (!next.isOpen())
            return errno;
        struct stat info {};
        if (::fstat(next.get(), &info) != 0)
            return errno;
        // Only this user's own folders are written in; theirs are made private, as when first made.
        if (info.st_uid != reader_)
            return EACCES;
        // 07777 includes the setuid, setgid and sticky bits, so any mode but exactly 0700 (0750,
        // say) is changed. A folder already 0700 is left alone.
        if ((info.st_mode & 07777) != privateFolder && ::fchmod(next.get(), privateFolder) != 0)
            return errno;
        current = std::move(next);
    }
    // `opened` is set only on success; after any failed step it keeps what it held.
    opened = std::move(current);
    return 0;
}

std::string DataFolder::describe(const fs::path& relative, Contents contents) const {
    // `secret` keeps the credential wording; only settings and outcomes choose another.
    const char* what = "the credential in ";
    if (contents == Contents::settings) what = "the settings in ";
    if (contents == Contents::outcomes) what = "the job results in ";
    return what + (path_ / relative).string();
}

std::optional<Descriptor> DataFolder::openFile(const fs::path& relative, Contents contents) const {
    const std::string what = describe(relative, contents);
    // Only the parent folders are walked. For "a/b.json" that is "a", and the file is then opened
    // in it by name.
    const auto folder = walk(relative.parent_path(), what);
    if (!folder)
        return std::nullopt;
    const auto anotherOwner = [&](uid_t fileOwner) {
        return Refused(Reason::anotherOwner,
                       refusal(what, "it belongs to " + userName(fileOwner) + ", not to " + userName(owner_) +
                                         ", who owns the Varnel folder. Enroll again to replace it."));
    };
    const std::string name = relative.filename().string();
    Descriptor file(OwnedFolder::openFileIn(folder->get(), name));
    if (!file.isOpen()) {
        // ELOOP means a link stands at the file's name.
        if (errno == ELOOP)
            throw Refused(Reason::notAFile, refusal(what, notOurs("it is", ELOOP, nullptr)));
        // Closed to this reader: say so when that is because another user has it.
        struct stat entry {};
        // EACCES on a name owned by someone other than the folder's owner is reported as that
        // owner's file. Other failures read as missing.
        if (errno == EACCES && ::fstatat(folder->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            entry.st_uid != owner_)
            throw anotherOwner(entry.st_uid);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::nullopt;
    // Type, owner and mode all come from the opened descriptor, the one that is then read.
    if (!S_ISREG(info.st_mode))
        throw Refused(Reason::notAFile, refusal(what, notOurs("it is", 0, &info)));
    if (info.st_uid != owner_)
        throw anotherOwner(info.st_uid);
    // Settings only must not be writable by others. For example, a secret at 0644 is given 0600 by
    // the owner, while root reading it finds nothing changeable and reads it as it is.
    const mode_t forbidden = contents == Contents::settings ? othersMayChange : othersMayChange | othersMayRead;
    guard(file.get(), info.st_mode, forbidden, privateFile, what);
    return file;
}

std::optional<std::string> DataFolder::read(const fs::path& relative, Contents contents, std::size_t limit) const {
    const auto file = openFile(relative, contents);
    if (!file)
        return std::nullopt;
    struct stat info {};
    // Size comes from the same descriptor. If `fstat` fails here the check is skipped, and only
    // `readAll`'s limit applies. With `readLimit` the message says "more than 1 MiB".
    if (::fstat(file->get(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > limit) {
        const auto mebibytes = NumberText::integer(static_cast<std::int64_t>(limit / (1024 * 1024)));
        throw Refused(Reason::notAFile,
                      refusal(describe(relative, contents),
                              "it holds more than " + mebibytes +
                                  " MiB, far more than Varnel keeps there. Remove it and enroll again."));
    }
    // A file that grew past the limit since it was looked at is read no further.
    return OwnedFolder::readAll(file->get(), limit);
}

int DataFolder::makePrivate() const noexcept {
    if (!mayWrite())
        return EACCES;
    struct stat info {};
    if (::fstat(descriptor(), &info) != 0)
        return errno;
    // Only the folder's own mode; nothing inside it is touched.
    if ((info.st_mode & 07777) != privateFolder && ::fchmod(descriptor(), privateFolder) != 0)
        return errno;
    return 0;
}

void DataFolder::guard(int descriptor, mode_t mode, mode_t forbidden, mode_t privateMode,
                       const std::string& what) const {
    // Returns at once when none of the forbidden bits are set.
    if ((mode & forbidden) == 0)
        return;
    // Taken from the write bits whatever `forbidden` holds, so the message says "change" whenever
    // others may write.
    const bool changeable = (mode & othersMayChange) != 0;
    // A reader that is not the owner refuses only write access for others and accepts read access.
    if (!mayWrite()) {
        // What others could only read is as trustworthy as before; what they could change is not.
        if (!changeable)
            return;
        const std::string owner = userName(owner_);
        throw Refused(Reason::exposed, refusal(what, "users other than its owner, " + owner +
                                                         ", may change it. Run Varnel once as " + owner +
                                                         ", which makes it private."));
    }
    // Changed through the descriptor that was checked, so the object made private is the one that
    // will be read. errno is saved before the message is built.
    if (::fchmod(descriptor, privateMode) != 0) {
        const int status = errno;
        throw Refused(Reason::exposed,
                      refusal(what, std::string("other users may ") + (changeable ? "change" : "read") +
                                        " it, and it could not be made private: " + systemMessage(status) + "."));
    }
}

} // namespace varnel
