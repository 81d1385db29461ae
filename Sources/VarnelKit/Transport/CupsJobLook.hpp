#pragma once

#include "VarnelKit/Platform/CupsApi.hpp"

#include <cstdint>
#include <string>

namespace varnel {

// What one look at a queue's jobs says of a job of ours. The job is found by its uuid; a job that
// is not listed has only left the scheduler's list once it was done where the scheduler that made
// it is still the one that answers. After a crash the scheduler has forgotten what it had not yet
// saved, and its ids go to new jobs.
struct CupsJobLook {
    enum class Kind {
        unanswered,   // no list came back: nothing is known of the job
        queueMissing, // the queue is gone, and its unfinished jobs with it
        listed,       // the scheduler has the job; `state` says how far it came
        gone,         // the scheduler that made it lists it no more: it is done with it
        lost,         // a restarted scheduler gave the job's id to another job: it does not have ours
        unconfirmed,  // the scheduler closed the job's witness, and lists no job that is surely ours
    };
    Kind kind = Kind::unanswered;
    std::int32_t state = 0;           // for listed: the raw IPP job state
    bool waitsForItsDocument = false; // for listed: see CupsJob
    bool begunPrinting = false;       // for listed: the scheduler had begun to print it

    // Lists the queue's jobs, then asks the job's witness whether the scheduler that answered is
    // the one that made the job. A witness the scheduler closed (a reload does, as a restart does)
    // rests on a new connection once the job is listed with its uuid. Blocks: on the pool.
    static CupsJobLook at(CupsApi& api, const std::string& queue, const CupsJobRef& job);
    // What `listing` says of `job`, answered by the scheduler that made it or not.
    static CupsJobLook of(const CupsJobListing& listing, const CupsJobRef& job, bool sameScheduler);

    // For lost and unconfirmed: why the job counts as failed, and what may still become of it.
    const char* whyFailed() const;
};

// Why a lost job is failed: a killed scheduler leaves the filters and backends it had started
// running, so a job it forgot may still come out of the printer.
inline constexpr const char* lostJobReason =
    "The print scheduler restarted and no longer has the job; it may still print if the scheduler had "
    "begun sending it to the printer";
// A closed witness and no record of the job: a reload that then finished and forgot the job (where
// the scheduler keeps no job history) looks just like a restart that lost it.
inline constexpr const char* unconfirmedJobReason =
    "The print scheduler reloaded or restarted and keeps no record of the job; it may have printed, or may "
    "still print if the scheduler had begun sending it to the printer";

} // namespace varnel
