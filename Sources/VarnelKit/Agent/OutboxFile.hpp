#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file in the data folder that keeps the job results the server has not taken yet. It is kept
// as the credential is: reached from the folder's descriptor without following a link, private to
// its owner, replaced whole in one step, and never made or changed in a folder of another user.
// Every call blocks on the disk: run it off the agent loop.
namespace varnel::OutboxFile {

inline constexpr const char* fileName = "outbox.json";
// Where a file that could not be read is moved, so that the next start does not meet it again.
inline constexpr const char* setAsideName = "outbox.json.unreadable";

struct Read {
    std::optional<std::string> text;    // none: no file, or it could not be read
    std::optional<std::string> problem; // why a file that is there could not be read
};

// What the file in `folder` holds, at most `limit` bytes. Removes what a write that was stopped
// part-way left beside it.
Read read(const std::filesystem::path& folder, std::size_t limit);

// Moves the file aside: where it went, or none with `why` set.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& folder, std::string& why);

// Replaces the file with `text`; empty text removes it. None, or why it could not be done.
std::optional<std::string> write(const std::filesystem::path& folder, std::string_view text);

} // namespace varnel::OutboxFile
