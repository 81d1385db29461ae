/*
 * Holds job outcomes for every destination in one deque, oldest first, and mirrors the whole deque
 * into the outbox file through OutboxFile. put and remove change the deque and bump version_. save
 * snapshots the deque, encodes it and writes it off the loop, recording the version written so
 * that saves queued behind it can return early. load merges the file's entries once, beneath those
 * put meanwhile, and save awaits load first. takeTheDisk and releaseTheDisk let one read or write
 * run at a time, and trim bounds the deque by count and size.
 */
#include "VarnelKit/Agent/ResultOutbox.hpp"

#include "VarnelKit/Agent/OutboxFile.hpp"
#include "VarnelKit/Support/AsyncEvent.hpp"
#include "VarnelKit/Support/Blocking.hpp"
#include "VarnelKit/Support/Json.hpp"
#include "VarnelKit/Support/NumberText.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

namespace varnel {

namespace {

// The file holds the outcomes and a little around them; anything much larger was not written here.
constexpr std::size_t readLimit = 2 * ResultOutbox::maxBytes;

json::Ordered entryJson(const ResultOutbox::Entry& entry) {
    json::Ordered object = json::Ordered::object();
    object["server"] = entry.destination.server;
    object["device_id"] = entry.destination.deviceId;
    object["job_id"] = entry.jobId;
    object["result"] = entry.result.toJson();
    return object;
}

// The entry's dumped length plus one byte for its separator in the list; trim sums these against
// maxBytes.
std::size_t sizeOf(const ResultOutbox::Entry& entry) {
    return json::dump(entryJson(entry)).size() + 1;
}

struct Loaded {
    std::vector<ResultOutbox::Entry> entries;
    std::optional<std::string> problem;
};

// A file that decodes gives its entries. One that cannot be read or decoded is set aside, and the
// problem then says why, and where it went or why it stayed. No file gives neither entries nor a
// problem.
Loaded loadFrom(const std::filesystem::path& folder) {
    Loaded loaded;
    auto read = OutboxFile::read(folder, readLimit);
    if (read.text) {
        try {
            loaded.entries = ResultOutbox::decode(*read.text);
        } catch (const std::exception& error) {
            read.problem = std::string("it is not a list of job results (") + error.what() + ")";
        }
    }
    if (!read.problem)
        return loaded;
    std::string why;
    if (const auto aside = OutboxFile::setAside(folder, why)) {
        loaded.problem = *read.problem + "; it was set aside as " + aside->string();
    } else {
        loaded.problem = *read.problem + "; it could not be set aside (" + why + ") and is left as it is";
    }
    return loaded;
}

std::string resultsText(std::size_t count) {
    return NumberText::integer(static_cast<std::int64_t>(count)) +
           (count == 1 ? " job result" : " job results");
}

} // namespace

// A null logger is replaced with a silent one, so logger_ is never null.
ResultOutbox::ResultOutbox(Destination destination, std::optional<std::filesystem::path> folder,
                           std::shared_ptr<AgentLogging> logger)
    : destination_(std::move(destination)), folder_(std::move(folder)),
      logger_(logger ? std::move(logger) : std::make_shared<SilentLogger>()) {}

ResultOutbox::~ResultOutbox() = default;

std::string ResultOutbox::filePath() const {
    return folder_ ? (*folder_ / OutboxFile::fileName).string() : "";
}

std::string ResultOutbox::encode(const std::vector<Entry>& entries) {
    json::Ordered list = json::Ordered::array();
    for (const auto& entry : entries)
        list.push_back(entryJson(entry));
    json::Ordered object = json::Ordered::object();
    object["results"] = std::move(list);
    return json::dump(object);
}

// Any missing or wrongly typed member throws, so one bad item rejects the whole text, and loadFrom
// then sets the file aside.
std::vector<ResultOutbox::Entry> ResultOutbox::decode(std::string_view text) {
    const auto value = json::parse(text);
    json::requireObject(value, "outbox");
    std::vector<Entry> entries;
    for (const auto& item : json::requireArray(value, "results")) {
        json::requireObject(item, "outbox result");
        Entry entry;
        entry.destination.server = json::requireString(item, "server");
        entry.destination.deviceId = json::requireInt64(item, "device_id");
        entry.jobId = json::requireInt64(item, "job_id");
        entry.result = JobResultRequest::fromJson(json::requireMember(item, "result"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Matches job and destination together, so the same job id from another server or device is a
// different entry.
std::deque<ResultOutbox::Held>::const_iterator ResultOutbox::find(const Destination& destination,
                                                                  std::int64_t jobId) const {
    return std::find_if(held_.begin(), held_.end(), [&](const Held& held) {
        return held.entry.jobId == jobId && held.entry.destination == destination;
    });
}

bool ResultOutbox::holds(std::int64_t jobId) const {
    return find(destination_, jobId) != held_.end();
}

// These readers count only this destination's entries. The others stay held and go into the file,
// but are never returned by waiting.
bool ResultOutbox::isEmpty() const {
    return std::none_of(held_.begin(), held_.end(),
                        [&](const Held& held) { return held.entry.destination == destination_; });
}

std::size_t ResultOutbox::waitingCount() const {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [&](const Held& held) {
        return held.entry.destination == destination_;
    }));
}

std::vector<ResultOutbox::Entry> ResultOutbox::waiting() const {
    std::vector<Entry> entries;
    for (const auto& held : held_) {
        if (held.entry.destination == destination_)
            entries.push_back(held.entry);
    }
    return entries;
}

// Erasing before appending moves a replaced outcome to the newest place, so trim drops it last.
void ResultOutbox::keep(Entry entry) {
    if (const auto same = find(entry.destination, entry.jobId); same != held_.end())
        held_.erase(same);
    const auto bytes = sizeOf(entry);
    held_.push_back(Held{std::move(entry), bytes});
}

// trim cannot drop the new entry: it takes from the front and keeps at least one.
void ResultOutbox::put(std::int64_t jobId, JobResultRequest result) {
    keep(Entry{destination_, jobId, std::move(result)});
    trim();
    changed();
}

bool ResultOutbox::remove(std::int64_t jobId) {
    const auto found = find(destination_, jobId);
    // When nothing is removed the version stays as it was, so a later save finds nothing to write.
    if (found == held_.end())
        return false;
    held_.erase(found);
    changed();
    return true;
}

void ResultOutbox::trim() {
    std::size_t bytes = 0;
    for (const auto& held : held_)
        bytes += held.bytes;
    std::size_t dropped = 0;
    // At least one entry is kept, even one larger than maxBytes alone. Example: three entries of
    // 1.5 MiB hold 4.5 MiB, over the 4 MiB bound; the oldest goes and 3 MiB remain.
    while (held_.size() > 1 && (held_.size() > maxEntries || bytes > maxBytes)) {
        bytes -= held_.front().bytes;
        held_.pop_front();
        ++dropped;
    }
    if (dropped == 0)
        return;
    changed();
    logger_->error("The oldest " + resultsText(dropped) +
                   " waiting to be reported were dropped to keep the outbox within " +
                   NumberText::integer(static_cast<std::int64_t>(maxEntries)) + " results and " +
                   NumberText::integer(static_cast<std::int64_t>(maxBytes / (1024 * 1024))) +
                   " MiB; the server may offer those jobs again, and they may print again");
}

Awaitable<std::shared_ptr<AsyncEvent>> ResultOutbox::takeTheDisk() {
    // Ended before the caller goes on, whatever happens to it: what reads or writes the file must
    // not overtake what does so before it.
    while (disk_) {
        // Copied so the event stays alive while awaited, even after disk_ is reset. The loop
        // checks again because another waiter may take the turn first.
        const auto running = disk_;
        co_await running->waitIgnoringCancellation();
    }
    disk_ = std::make_shared<AsyncEvent>(co_await boost::asio::this_coro::executor);
    co_return disk_;
}

void ResultOutbox::releaseTheDisk(const std::shared_ptr<AsyncEvent>& turn) {
    // Cleared before the event is set, so a waiter that resumes finds the turn free.
    disk_.reset();
    turn->set();
}

Awaitable<void> ResultOutbox::load() {
    if (!folder_)
        loaded_ = true;
    if (loaded_)
        co_return;
    const auto turn = co_await takeTheDisk();
    // Checked again because another load may have finished while this one waited.
    if (loaded_) {
        releaseTheDisk(turn);
        co_return;
    }
    // Read and decoded off the loop: the file may hold megabytes. Run to its end even at a stop, so
    // that nothing written later can replace outcomes it has not read.
    // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
    auto read = [folder = *folder_] { return loadFrom(folder); };
    auto loaded = co_await runBlocking(std::move(read));
    // The file's outcomes are older than any held meanwhile, which stay the newest.
    auto meanwhile = std::exchange(held_, {});
    for (auto& entry : loaded.entries)
        keep(std::move(entry));
    for (auto& held : meanwhile)
        keep(std::move(held.entry));
    // The file already holds its own entries, so only outcomes added meanwhile call for a write.
    if (!meanwhile.empty())
        changed();
    trim();
    // Set before the turn is released, so loads waiting for it return at once.
    loaded_ = true;
    releaseTheDisk(turn);
    if (loaded.problem) {
        logger_->error("The job results waiting to be reported in " + filePath() +
                       " could not be read: " + *loaded.problem + ". Varnel goes on without them.");
    }
    if (const auto count = waitingCount(); count > 0)
        logger_->info(resultsText(count) + (count == 1 ? " from before waits" : " from before wait") +
                      " to be reported to the server");
}

Awaitable<void> ResultOutbox::save() {
    if (!folder_)
        co_return;
    // Writing before the file was read would replace what it holds.
    co_await load();
    const auto wanted = version_;
    const auto turn = co_await takeTheDisk();
    // A write that ran meanwhile may have taken this change along.
    if (written_ >= wanted) {
        releaseTheDisk(turn);
        co_return;
    }
    // Read again after the turn, because the snapshot below holds every change made up to now.
    const auto version = version_;
    std::vector<Entry> entries;
    for (const auto& held : held_)
        entries.push_back(held.entry);
    // An empty deque gives empty text, which removes the file.
    auto text = entries.empty() ? std::string() : encode(entries);
    // Done even at a stop: the outcome must be on the disk before the process ends.
    auto write = [folder = *folder_, text = std::move(text)] { return OutboxFile::write(folder, text); };
    const auto failure = co_await runBlocking(std::move(write));
    // Recorded even when the write failed, so a later save of the same version returns at once,
    // and only a new change tries the disk again.
    written_ = version;
    releaseTheDisk(turn);
    // Logs only when failing starts or ends, not on every save.
    if (failure && !storeFailed_) {
        logger_->error("The job results waiting to be reported could not be stored in " + filePath() + ": " +
                       *failure + ". They are kept in memory until the server takes them.");
    } else if (!failure && storeFailed_) {
        logger_->info("The job results waiting to be reported are stored in " + filePath() + " again");
    }
    storeFailed_ = failure.has_value();
}

} // namespace varnel
