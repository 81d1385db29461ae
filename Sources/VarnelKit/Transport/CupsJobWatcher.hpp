#pragma once

#include "VarnelKit/Platform/CupsApi.hpp"
#include "VarnelKit/Support/Task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace varnel {

// Follows one spooled CUPS job until it has ended or a time limit passes, and says how it ended.
class CupsJobWatcher {
public:
    using Duration = std::chrono::steady_clock::duration;

    enum class JobState : std::int32_t {
        pending = 3,
        pendingHeld = 4,
        processing = 5,
        processingStopped = 6,
        cancelled = 7,
        aborted = 8,
        completed = 9,
    };
    static std::optional<JobState> jobState(std::int64_t rawValue);

    struct Outcome {
        enum class Kind { failed, stillQueued, completed };
        Kind kind = Kind::completed;
        std::optional<JobState> state; // for failed: cancelled or aborted; none for a job the scheduler lost
        std::optional<std::string> reason;
        // For stillQueued at the time limit: what became of the job, which the watch settled ("the
        // job was cancelled, so none of it prints").
        std::optional<std::string> fate;

        static Outcome failed(std::optional<JobState> state, std::optional<std::string> reason) {
            return {Kind::failed, state, std::move(reason), std::nullopt};
        }
        static Outcome stillQueued(std::optional<std::string> reason, std::optional<std::string> fate = {}) {
            return {Kind::stillQueued, std::nullopt, std::move(reason), std::move(fate)};
        }
        static Outcome completed() { return {}; }

        bool operator==(const Outcome&) const = default;
    };

    // `stopLimit` bounds what a stop still asks of the scheduler (below).
    CupsJobWatcher(std::string queueName, Duration pollInterval, Duration timeout,
                   std::shared_ptr<CupsApi> api = systemCupsApi(), Duration stopLimit = CupsApi::callLimit);

    const std::string& queueName() const noexcept { return queueName_; }

    // Polls at once and then every poll interval. Never throws. A scheduler that does not answer
    // is asked again until the time limit; a queue that no longer exists fails the job, and so does
    // a scheduler that restarted without it.
    //
    // The time limit, and a cancelled caller (a stop), end the watch without waiting for a call to
    // the scheduler under way, and within the stop limit settle the job by one more look at it: a
    // job the scheduler still holds unprinted (pending or held) is cancelled, and failed once the
    // cancel is confirmed, saying whether it had begun printing before (a restart brings a job it
    // was printing back as waiting), when part or all of it may be on paper. One that is printing,
    // or stopped while printing, is left to the scheduler: at a stop it counts as completed, at the
    // limit it is stillQueued, saying that it may print. One that ended is told as always. When the
    // scheduler does not answer in time, or does not confirm the cancel, the job is stillQueued with
    // a reason or fate that says it may still print.
    Awaitable<Outcome> wait(CupsJobRef job) const;

private:
    // Why the queue holds the job up: a blocking fault, else the queue's message; none when the
    // caller is cancelled meanwhile.
    Awaitable<std::optional<std::string>> queueReason() const;
    enum class Settling { atAStop, atTheLimit };
    Awaitable<Outcome> settle(const CupsJobRef& job, Settling why, bool seenPrinting) const;

    std::string queueName_;
    Duration pollInterval_;
    Duration timeout_;
    std::shared_ptr<CupsApi> api_;
    Duration stopLimit_;
};

std::string describe(CupsJobWatcher::JobState state);
std::string describe(const CupsJobWatcher::Outcome& outcome);

} // namespace varnel
