#pragma once

#include "VarnelKit/Protocol/JobResultRequest.hpp"
#include "VarnelKit/Support/AgentLogging.hpp"
#include "VarnelKit/Support/Task.hpp"
#include "VarnelKit/Transport/PrinterWriting.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace varnel {

class AsyncEvent;
class CupsPrinterTransport;
struct CupsJobRef;
class LabelLanguageDriver;
class ResultOutbox;
class VarnelAPIClient;
struct JobPayload;

// Turns a job id announced by the server into labels on a printer and a result reported back:
// fetch, expiry and language checks, driver, transport, reachability, delivery (raw, or a PDF
// through CUPS watched to its end), then the report. Remembers which jobs it has settled and
// which it is running, so that no job is printed twice by one process.
//
// An outcome the server did not take (its report failed every attempt, or a stop's limit cut it
// short) is held in the outbox, which keeps it on disk when the agent has a data folder, and is sent
// again until the server takes it or says the job is gone. While it is held, the job is never run
// again, in this process or the next: when the server offers it, the held outcome is sent instead.
//
// What a stop (the cancellation of the task that runs a job) does at each step:
//
//   step              | the stop                                  | the job afterwards
//   ------------------+-------------------------------------------+-----------------------------------
//   fetch             | ends the request                          | unmarked, unreported: the next
//   prepare, probe    | ends the step                             |   start or drain prints it
//   raw write         | lets it finish within writeGrace; a write | finished: marked, reported printed;
//                     | still going then is cut off               |   cut: marked, reported failed
//                     |                                           |   (printer_error, "the printer took
//                     |                                           |   N of M bytes"); nothing had left
//                     |                                           |   yet: as before the write
//   CUPS submission   | lets it finish within writeGrace; one     | finished: a label, marked, reported
//                     | still going then is given up: once the    |   printed; a document, as the watch
//                     | document's end has gone out it counts as  |   below; given up before the end:
//                     | finished (the job is the scheduler's);    |   marked, reported failed
//                     | before it, the job is cancelled within    |   (printer_error, "the print
//                     | the scheduler's share of the report limit |   scheduler took N of M bytes" and
//                     |                                           |   whether the cancel was confirmed)
//   CUPS watch        | ends it with one last look at the job,    | printing or done: marked, reported
//                     | within the scheduler's share: one still   |   printed; cancelled: marked,
//                     | waiting to print is cancelled             |   reported failed (printer_error);
//                     |                                           |   no answer in time: marked,
//                     |                                           |   reported failed (write_timeout,
//                     |                                           |   "the job may still print")
//   report, printed   | does not cut it: shieldedReportLimit more | marked; reported if the server
//   or after delivery |   from the stop, less the scheduler's     |   answers within the limit, else
//                     |   share after a CUPS delivery             |   held in the outbox
//   report, failure   | ends it                                   | marked, maybe unreported
//     before delivery |                                           |
//
// So once any byte of a job has left the agent, the job is never sent again by this runner and
// never left pending in silence.
//
// An actor: every call is made on the agent loop.
class JobRunner : public std::enable_shared_from_this<JobRunner> {
public:
    struct Options {
        // How a CUPS document job is followed to its end.
        std::chrono::steady_clock::duration watchPollInterval = std::chrono::milliseconds(500);
        std::chrono::steady_clock::duration watchTimeout = std::chrono::seconds(120);
        // Multiplies the waits between result report attempts (0.5, 1.0 and 2.0 s); tests shrink it.
        double reportWaitScale = 1.0;
        // How long a raw write or a submission to the print scheduler under way may go on after a
        // stop before it is cut off. A label printer takes a whole label in milliseconds; the
        // program chooses what a stop may cost.
        std::chrono::steady_clock::duration writeGrace = std::chrono::seconds(2);
        // How long the report of a job that reached the printer may go on after a stop. Without a
        // stop it makes all its attempts, however slow the server. At a stop during a CUPS delivery,
        // half of it goes to the print scheduler first (the cancel of a submission given up, or the
        // last look at a watched job), so that the stop still ends within writeGrace and this.
        std::chrono::steady_clock::duration shieldedReportLimit = std::chrono::seconds(5);
        // Asked on the agent loop just before a job's first byte leaves the agent: whether this
        // process is still the one agent of its enrollment (the program's instance lock). When it
        // is not, nothing is sent and the job is left as a stop before that moment leaves it; the
        // program stops its agent. None: always.
        std::function<bool()> stillTheOneAgent;
        // Where outcomes the server did not take wait; none: a new one that keeps them in memory.
        std::shared_ptr<ResultOutbox> outbox;
        // The pause before held outcomes are sent again, doubled after each attempt that fails up
        // to the longest; a connection that comes back sends them at once.
        std::chrono::steady_clock::duration heldRetryPause = std::chrono::seconds(2);
        std::chrono::steady_clock::duration heldRetryLongestPause = std::chrono::seconds(60);
    };

    static std::shared_ptr<JobRunner> make(std::shared_ptr<VarnelAPIClient> api,
                                           std::shared_ptr<PrinterTransportResolving> transports,
                                           std::shared_ptr<AgentLogging> logger, std::size_t seenMaxSize,
                                           std::size_t seenTargetSize, Options options);
    static std::shared_ptr<JobRunner> make(std::shared_ptr<VarnelAPIClient> api,
                                           std::shared_ptr<PrinterTransportResolving> transports,
                                           std::shared_ptr<AgentLogging> logger, std::size_t seenMaxSize,
                                           std::size_t seenTargetSize) {
        return make(std::move(api), std::move(transports), std::move(logger), seenMaxSize, seenTargetSize,
                    Options());
    }

    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Runs one job unless it is settled or already running. Never throws; returns when the whole
    // pipeline has ended, report included.
    Awaitable<void> run(std::int64_t jobId);
    // Fetches the device's pending jobs and runs them one after another. Never throws.
    Awaitable<void> drainPending(std::int64_t deviceId);

    // The outcomes an earlier process left, read before the first job runs. Never throws.
    Awaitable<void> loadHeldResults();
    // Sends the held outcomes again until the server has taken them all, pausing longer after each
    // attempt that fails; waits, without waking, while none is held. Runs until cancelled.
    Awaitable<void> keepSendingHeldResults();
    // The server answers again (the channel connected, a pending list arrived): held outcomes go
    // at once.
    void serverReachable();
    const ResultOutbox& outbox() const noexcept { return *outbox_; }

    bool hasSeen(std::int64_t jobId) const { return seenLookup_.count(jobId) != 0; }
    std::size_t seenCount() const noexcept { return seenJobIds_.size(); }
    bool isInFlight(std::int64_t jobId) const { return inFlight_.count(jobId) != 0; }
    void markSeenForTesting(std::int64_t jobId) { markSeen(jobId); }

    // Elapsed time as log text: "250ms" below a second, else "12.3s".
    static std::string ms(std::chrono::steady_clock::time_point since);
    static std::string ms(std::chrono::steady_clock::duration elapsed);

private:
    JobRunner(std::shared_ptr<VarnelAPIClient> api, std::shared_ptr<PrinterTransportResolving> transports,
              std::shared_ptr<AgentLogging> logger, std::size_t seenMaxSize, std::size_t seenTargetSize,
              Options options);

    // How far a delivery came.
    struct Delivery {
        bool handedOver = false;  // the data has started to leave the agent
        bool toScheduler = false; // through CUPS
    };

    Awaitable<void> execute(std::int64_t jobId);
    // Decode, prepare, resolve, check and send: the bytes the printer (or CUPS) took. Marks
    // `delivery` as the data starts to leave the agent.
    Awaitable<std::int64_t> deliver(std::shared_ptr<const JobPayload> job,
                                    std::shared_ptr<const LabelLanguageDriver> driver,
                                    std::shared_ptr<Delivery> delivery);
    // Watches a document handed to CUPS until it has ended; fails unless it completed.
    Awaitable<void> followToItsEnd(const CupsPrinterTransport& cups, const std::string& key,
                                   const CupsJobRef& cupsJob) const;
    // What a stop may still ask of the print scheduler for a job it was handed.
    std::chrono::steady_clock::duration schedulerStopLimit() const { return options_.shieldedReportLimit / 2; }
    Awaitable<void> reportResult(std::int64_t jobId, JobResultRequest result);
    // reportResult, then the outcome held when the server did not take it. A stop ends it, holding
    // nothing: only for a job of which nothing left the agent.
    Awaitable<void> reportOrHold(std::int64_t jobId, JobResultRequest result);
    // The report of a job that reached the printer, out of reach of the caller's cancellation
    // (bounded by `limit` once it comes); held when the server did not take it. False then.
    Awaitable<bool> reportSettled(std::int64_t jobId, JobResultRequest result,
                                  std::chrono::steady_clock::duration limit);
    Awaitable<void> hold(std::int64_t jobId, JobResultRequest result);
    // One attempt at each held outcome, oldest first, until one fails. True when none is left.
    Awaitable<bool> sendHeldResults();
    // Waits `pause` (none: without end) or until woken.
    Awaitable<void> pauseHeld(std::optional<std::chrono::steady_clock::duration> pause);
    static Awaitable<void> reportOwned(std::shared_ptr<JobRunner> self, std::int64_t jobId, JobResultRequest result,
                                       std::shared_ptr<bool> explained);
    void markSeen(std::int64_t jobId);

    std::shared_ptr<VarnelAPIClient> api_;
    std::shared_ptr<PrinterTransportResolving> transports_;
    std::shared_ptr<AgentLogging> logger_;
    std::deque<std::int64_t> seenJobIds_;
    std::unordered_set<std::int64_t> seenLookup_;
    std::size_t seenMaxSize_;
    std::size_t seenTargetSize_;
    std::unordered_set<std::int64_t> inFlight_;
    Options options_;
    std::shared_ptr<ResultOutbox> outbox_;
    // The sender of held outcomes: one pass at a time; its pause, and whether it is idle or asked
    // to send at once.
    bool sendingHeld_ = false;
    std::shared_ptr<AsyncEvent> heldWake_;
    bool heldIdle_ = false;
    bool heldAtOnce_ = false;
};

} // namespace varnel
