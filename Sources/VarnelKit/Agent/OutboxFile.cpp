/*
 * Reads, moves aside and replaces one file in a data folder, always reaching it through the
 * DataFolder's descriptor. read and setAside only inspect the folder, and read tells a missing
 * file apart from one that is there but gave no text. setAside renames that file within the same
 * folder. write prepares the folder, then either replaces the file in one step or removes it. Each
 * call returns the text of a caught Error or standard exception instead of throwing.
 */
#include "VarnelKit/Agent/OutboxFile.hpp"

#include "VarnelKit/Agent/DataFolder.hpp"
#include "VarnelKit/Support/AtomicFile.hpp"
#include "VarnelKit/Support/OwnedFolder.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace varnel::OutboxFile {

namespace {

// Read and write for the owner alone, passed to each atomic write of the file.
constexpr mode_t fileMode = 0600;

std::string systemMessage(int status) {
    return std::generic_category().message(status);
}

} // namespace

Read read(const std::filesystem::path& folder, std::size_t limit) {
    Read found;
    try {
        const auto data = DataFolder::inspect(folder);
        if (!data)
            return found;
        // Leftovers are cleared only where the folder may be written, and a failed cleanup does
        // not stop the read.
        if (data->mayWrite())
            (void)AtomicFile::removeLeftovers(data->descriptor(), fileName);
        found.text = data->read(fileName, DataFolder::Contents::outcomes, limit);
        // A file that is there and yet gave nothing could not be read.
        if (!found.text) {
            // The file is opened again only to learn why nothing came back. If it opens, or fails
            // with anything but ENOENT, a file is there, so this is a problem rather than a
            // missing file.
            const Descriptor probe(OwnedFolder::openFileIn(data->descriptor(), fileName));
            if (probe.isOpen() || errno != ENOENT)
                found.problem = "it could not be read";
        }
    } catch (const Error& error) {
        found.problem = error.description();
    } catch (const std::exception& error) {
        found.problem = error.what();
    }
    return found;
}

std::optional<std::filesystem::path> setAside(const std::filesystem::path& folder, std::string& why) {
    try {
        const auto data = DataFolder::inspect(folder);
        if (!data || !data->mayWrite()) {
            why = "the folder is not this user's";
            return std::nullopt;
        }
        // Both names resolve in the same folder descriptor, so the file never leaves the folder.
        // An earlier file already set aside under that name is replaced.
        if (::renameat(data->descriptor(), fileName, data->descriptor(), setAsideName) != 0) {
            why = systemMessage(errno);
            return std::nullopt;
        }
        return folder / setAsideName;
    } catch (const Error& error) {
        why = error.description();
    } catch (const std::exception& error) {
        why = error.what();
    }
    return std::nullopt;
}

std::optional<std::string> write(const std::filesystem::path& folder, std::string_view text) {
    try {
        const auto data = DataFolder::prepare(folder);
        // Empty text removes the file rather than leaving an empty one. Both calls give 0, or an
        // error number for systemMessage.
        const int status = text.empty() ? OwnedFolder::removeIn(data.descriptor(), fileName)
                                        : AtomicFile::write(data.descriptor(), fileName, text, fileMode);
        if (status != 0)
            return systemMessage(status);
        return std::nullopt;
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

} // namespace varnel::OutboxFile
