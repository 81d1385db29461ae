#include "VarnelKit/Transport/CupsJobWatcher.hpp"

#include "VarnelKit/Support/Blocking.hpp"
#include "VarnelKit/Support/OperationCancelled.hpp"
#include "VarnelKit/Support/Shielded.hpp"
#include "VarnelKit/Transport/CupsJobLook.hpp"
#include "VarnelKit/Transport/CupsQueueState.hpp"

#include <string_view>

namespace varnel {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view unreachableReason = "The print scheduler could not be reached";
constexpr std::string_view queueRemovedReason = "The queue was removed before the job finished";
constexpr std::string_view silentAtStopReason =
    "The print scheduler did not answer when the agent stopped; the job may still print";
constexpr std::string_view uncancelledAtStopReason =
    "The print scheduler did not confirm the cancel when the agent stopped; the job may still print";
constexpr std::string_view cancelledAtStopReason = "The job was cancelled before it printed, because the agent stopped";
constexpr std::string_view cancelledOnceBegunAtStopReason =
    "The job had begun printing and was cancelled because the agent stopped; part or all of it may have printed";

// What became of a job that the time limit settled.
constexpr std::string_view cancelledFate = "the job was cancelled, so none of it prints";
constexpr std::string_view cancelledOnceBegunFate =
    "the job had begun printing and was cancelled; part or all of it may have printed";
constexpr std::string_view uncancelledFate = "the job could not be cancelled and may still print";
constexpr std::string_view unaskedFate = "the job may still print";
constexpr std::string_view stillPrintingFate =
    "the job is still being printed and was left to the print scheduler, so it may print";

// What the last look at a job, at a stop or the time limit, found.
struct LastLook {
    CupsJobLook look;
    std::optional<bool> cancelConfirmed; // when a cancel was asked for
};

bool waitsToPrint(std::optional<CupsJobWatcher::JobState> state) {
    return state == CupsJobWatcher::JobState::pending || state == CupsJobWatcher::JobState::pendingHeld;
}

bool isPrinting(std::optional<CupsJobWatcher::JobState> state) {
    return state == CupsJobWatcher::JobState::processing || state == CupsJobWatcher::JobState::processingStopped;
}

// How a look ends the watch where it leaves nothing to ask of the job: its queue removed (and its
// unfinished jobs with it), the job lost, or the scheduler done with it.
std::optional<CupsJobWatcher::Outcome> endedWithoutTheJob(const CupsJobLook& look) {
    using Kind = CupsJobLook::Kind;
    using Outcome = CupsJobWatcher::Outcome;
    switch (look.kind) {
    case Kind::queueMissing:
        return Outcome::failed(CupsJobWatcher::JobState::cancelled, std::string(queueRemovedReason));
    case Kind::lost:
    case Kind::unconfirmed:
        return Outcome::failed(std::nullopt, std::string(look.whyFailed()));
    case Kind::gone:
        return Outcome::completed();
    case Kind::unanswered:
    case Kind::listed:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<CupsJobWatcher::JobState> CupsJobWatcher::jobState(std::int64_t rawValue) {
    if (rawValue < 3 || rawValue > 9) return std::nullopt;
    return static_cast<JobState>(rawValue);
}

CupsJobWatcher::CupsJobWatcher(std::string queueName, Duration pollInterval, Duration timeout,
                               std::shared_ptr<CupsApi> api, Duration stopLimit)
    : queueName_(std::move(queueName)), pollInterval_(pollInterval), timeout_(timeout), api_(std::move(api)),
      stopLimit_(stopLimit) {}

// Neither a stop nor the time limit may report a job as failed that CUPS then prints, nor leave one
// waiting in the queue that the server will offer again (and that a restart of the scheduler would
// print): the job is looked at once more, and one still waiting is cancelled. Out of reach of the
// caller's cancellation, bounded by the stop limit; a call that outlasts it is left to end on its
// own, and asks for no cancel past the limit.
Awaitable<CupsJobWatcher::Outcome> CupsJobWatcher::settle(const CupsJobRef& job, Settling why,
                                                          bool seenPrinting) const {
    using Kind = CupsJobLook::Kind;
    const bool atAStop = why == Settling::atAStop;
    const auto deadline = Clock::now() + stopLimit_;
    auto look = [api = api_, queue = queueName_, job, deadline] {
        LastLook seen{CupsJobLook::at(*api, queue, job), std::nullopt};
        if (seen.look.kind == Kind::listed && waitsToPrint(jobState(seen.look.state)) && Clock::now() < deadline)
            seen.cancelConfirmed = api->cancelJob(queue, job);
        return seen;
    };
    std::optional<LastLook> seen;
    try {
        seen = co_await shielded<LastLook>(runBlockingCancellable(std::move(look)), stopLimit_);
    } catch (...) {
        // Not in time: nothing is known of the job.
    }
    if (!seen || seen->look.kind == Kind::unanswered) {
        if (atAStop) co_return Outcome::stillQueued(std::string(silentAtStopReason));
        co_return Outcome::stillQueued(std::string(unreachableReason), std::string(unaskedFate));
    }
    if (auto ended = endedWithoutTheJob(seen->look)) co_return std::move(*ended);
    const auto state = jobState(seen->look.state);
    const bool waiting = waitsToPrint(state);
    if (!waiting && !isPrinting(state)) {
        if (state != JobState::cancelled && state != JobState::aborted) co_return Outcome::completed();
        std::optional<std::string> reason;
        if (!atAStop) reason = co_await queueReason();
        co_return Outcome::failed(*state, std::move(reason));
    }
    // A restart brings a job it was printing back as waiting: cancelled now, it may be half done.
    const bool begun = seenPrinting || seen->look.begunPrinting;
    const bool cancelled = seen->cancelConfirmed == true;
    if (atAStop) {
        // Left to the scheduler, which goes on printing it.
        if (!waiting) co_return Outcome::completed();
        if (!cancelled) co_return Outcome::stillQueued(std::string(uncancelledAtStopReason));
        co_return Outcome::failed(JobState::cancelled,
                                  std::string(begun ? cancelledOnceBegunAtStopReason : cancelledAtStopReason));
    }
    const auto fate = !waiting   ? stillPrintingFate
                      : !cancelled ? uncancelledFate
                      : begun      ? cancelledOnceBegunFate
                                   : cancelledFate;
    auto reason = co_await queueReason();
    co_return Outcome::stillQueued(std::move(reason), std::string(fate));
}

Awaitable<std::optional<std::string>> CupsJobWatcher::queueReason() const {
    // Work for the pool is named first: g++ 12 destroys a lambda temporary of a co_await twice.
    auto read = [api = api_, queue = queueName_] { return CupsQueueState::read(queue, *api); };
    std::optional<CupsQueueState> state;
    try {
        state = co_await runBlockingCancellable(std::move(read));
    } catch (const OperationCancelled&) {
        // A stop does not wait for the scheduler: the reason is simply not known.
        co_return std::nullopt;
    }
    if (!state) co_return std::nullopt;
    if (auto fault = state->blockingFault()) co_return fault;
    co_return state->message;
}

Awaitable<CupsJobWatcher::Outcome> CupsJobWatcher::wait(CupsJobRef job) const {
    using Kind = CupsJobLook::Kind;
    const auto deadline = Clock::now() + timeout_;
    bool seenPrinting = false;
    while (true) {
        if (co_await isCancelled()) co_return co_await settle(job, Settling::atAStop, seenPrinting);
        if (Clock::now() >= deadline) co_return co_await settle(job, Settling::atTheLimit, seenPrinting);

        // Every job, finished ones included: a cancelled or aborted job leaves the active list,
        // and must not read as printed.
        auto list = [api = api_, queue = queueName_, job] { return CupsJobLook::at(*api, queue, job); };
        std::optional<CupsJobLook> answered;
        try {
            answered = co_await runBlockingCancellable(std::move(list));
        } catch (const OperationCancelled&) {
            // The call under way is not waited for.
        }
        if (!answered) co_return co_await settle(job, Settling::atAStop, seenPrinting);
        const auto& look = *answered;
        if (auto ended = endedWithoutTheJob(look)) co_return std::move(*ended);
        // Without an answer nothing is known of the job: it is asked again until the time limit.
        if (look.kind == Kind::listed) {
            const auto state = jobState(look.state);
            if (!state || *state == JobState::completed) co_return Outcome::completed();
            if (*state == JobState::cancelled || *state == JobState::aborted) {
                co_return Outcome::failed(*state, co_await queueReason());
            }
            seenPrinting = seenPrinting || isPrinting(state);
        }
        (void)co_await sleepFor(pollInterval_);
    }
}

std::string describe(CupsJobWatcher::JobState state) {
    switch (state) {
    case CupsJobWatcher::JobState::pending:
        return "pending";
    case CupsJobWatcher::JobState::pendingHeld:
        return "pendingHeld";
    case CupsJobWatcher::JobState::processing:
        return "processing";
    case CupsJobWatcher::JobState::processingStopped:
        return "processingStopped";
    case CupsJobWatcher::JobState::cancelled:
        return "cancelled";
    case CupsJobWatcher::JobState::aborted:
        return "aborted";
    case CupsJobWatcher::JobState::completed:
        break;
    }
    return "completed";
}

std::string describe(const CupsJobWatcher::Outcome& outcome) {
    auto reason = outcome.reason ? *outcome.reason : std::string("nil");
    if (outcome.fate) reason += ", " + *outcome.fate;
    switch (outcome.kind) {
    case CupsJobWatcher::Outcome::Kind::failed:
        return "failed(" + (outcome.state ? describe(*outcome.state) : std::string("nil")) + ", " + reason + ")";
    case CupsJobWatcher::Outcome::Kind::stillQueued:
        return "stillQueued(" + reason + ")";
    case CupsJobWatcher::Outcome::Kind::completed:
        break;
    }
    return "completed";
}

} // namespace varnel
