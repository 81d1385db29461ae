#include "VarnelKit/Transport/CupsJobLook.hpp"

namespace varnel {

CupsJobLook CupsJobLook::at(CupsApi& api, const std::string& queue, const CupsJobRef& job) {
    const auto listing = api.jobs(queue, CupsApi::WhichJobs::all);
    // Asked once the answer is in: a scheduler that had ended before it closed the witness then,
    // and a new one takes far longer to start than the close takes to arrive.
    bool sameScheduler = job.witness && job.witness->unbroken();
    // The job listed with its uuid survived whatever closed the witness; a witness renewed now keeps
    // a later look from mistaking the job's end for a loss. Only then is it worth a connection.
    if (!sameScheduler && job.witness && !job.uuid.empty() && listing.status == CupsJobListing::Status::listed) {
        const auto* listed = listing.withId(job.id);
        if (listed && job.isThis(*listed)) sameScheduler = api.renewWitness(job);
    }
    return of(listing, job, sameScheduler);
}

CupsJobLook CupsJobLook::of(const CupsJobListing& listing, const CupsJobRef& job, bool sameScheduler) {
    switch (listing.status) {
    case CupsJobListing::Status::unreachable:
        return {};
    case CupsJobListing::Status::queueMissing:
        return {Kind::queueMissing};
    case CupsJobListing::Status::listed:
        break;
    }
    const auto* listed = listing.withId(job.id);
    // Without a uuid on either side, only the scheduler that gave the id vouches for it.
    if (listed && job.isThis(*listed) && (!job.uuid.empty() || sameScheduler))
        return {Kind::listed, listed->state, listed->waitsForItsDocument(), listed->processingTime > 0};
    // Another job under its id: a scheduler that restarted has forgotten ours.
    if (listed && !job.isThis(*listed)) return {Kind::lost};
    // None that is surely ours: the scheduler that made it and lists it no more is done with it; one
    // that may have restarted since may have lost it.
    if (sameScheduler) return {Kind::gone};
    return {Kind::unconfirmed};
}

const char* CupsJobLook::whyFailed() const {
    return kind == Kind::lost ? lostJobReason : unconfirmedJobReason;
}

} // namespace varnel
