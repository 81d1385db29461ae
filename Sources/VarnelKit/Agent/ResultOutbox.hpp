#pragma once

#include "VarnelKit/Protocol/JobResultRequest.hpp"
#include "VarnelKit/Support/AgentLogging.hpp"
#include "VarnelKit/Support/Task.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class AsyncEvent;

// The outcomes of jobs that the server has not taken yet. Once a job has been printed (or has
// failed), the server must hear of it: until it does, it lists the job as pending and offers it
// again, and only this record keeps the job from printing twice, in this process and the next. So
// what is held here is also kept in the data folder, as the credential is (written whole in one
// step, mode 0600, never through a link, never in a folder of another user), and read back at the
// next start.
//
// Each outcome belongs to the server and device it was made for. The file may hold outcomes of an
// earlier enrollment; they are kept in it as they are, and never offered to another server or device.
//
// When the file cannot be written (a full disk, a folder that is not this user's), the outcomes stay
// in memory, with one log line. A file that cannot be read or understood is set aside next to it,
// with one log line, and the agent goes on without it.
//
// An actor: every call is made on the agent loop.
class ResultOutbox {
public:
    struct Destination {
        std::string server; // the server's address as the settings give it
        std::int64_t deviceId = 0;
        bool operator==(const Destination& other) const = default;
    };

    struct Entry {
        Destination destination;
        std::int64_t jobId = 0;
        JobResultRequest result;
    };

    // Far more outcomes than an outage of days leaves, and few enough MB to read at a start.
    static constexpr std::size_t maxEntries = 5000;
    static constexpr std::size_t maxBytes = 4 * 1024 * 1024;

    // `folder`: the data folder the outcomes are kept in; none keeps them in memory only.
    ResultOutbox(Destination destination, std::optional<std::filesystem::path> folder,
                 std::shared_ptr<AgentLogging> logger);
    ~ResultOutbox();
    ResultOutbox(const ResultOutbox&) = delete;
    ResultOutbox& operator=(const ResultOutbox&) = delete;

    // Reads what the file holds, once; what was put meanwhile stays and wins. Never throws.
    Awaitable<void> load();
    // Whether an outcome of that job, for this destination, waits here.
    bool holds(std::int64_t jobId) const;
    // This destination's outcomes, oldest first.
    std::vector<Entry> waiting() const;
    bool isEmpty() const;
    std::size_t waitingCount() const;
    // Holds the job's outcome for this destination, in place of one held before.
    void put(std::int64_t jobId, JobResultRequest result);
    // Lets go of the job's outcome; false when none was held.
    bool remove(std::int64_t jobId);
    // Writes what is held now to the file and returns once it is written (or could not be); writes
    // never overtake one another. Never throws; with no folder it does nothing.
    Awaitable<void> save();

    // The file's text, and the entries in such a text (throws a varnel::Error for anything else).
    static std::string encode(const std::vector<Entry>& entries);
    static std::vector<Entry> decode(std::string_view text);

private:
    struct Held {
        Entry entry;
        std::size_t bytes = 0; // its share of the file
    };

    // Holds `entry` as the newest, in place of one held for the same job and destination.
    void keep(Entry entry);
    // Keeps the bounds: drops the oldest outcomes, of whatever destination, with one log line.
    void trim();
    std::deque<Held>::const_iterator find(const Destination& destination, std::int64_t jobId) const;
    // One read or write of the file at a time: waits for the one under way, then holds the turn.
    Awaitable<std::shared_ptr<AsyncEvent>> takeTheDisk();
    void releaseTheDisk(const std::shared_ptr<AsyncEvent>& turn);
    std::string filePath() const;
    void changed() { ++version_; }

    Destination destination_;
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<AgentLogging> logger_;
    std::deque<Held> held_; // every destination's, oldest first
    bool loaded_ = false;
    // The version each change makes, the one last written, and the read or write of the file running.
    std::uint64_t version_ = 0;
    std::uint64_t written_ = 0;
    std::shared_ptr<AsyncEvent> disk_;
    bool storeFailed_ = false; // said once until a write succeeds again
};

} // namespace varnel
