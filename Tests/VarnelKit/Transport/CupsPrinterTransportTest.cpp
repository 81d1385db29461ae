/*
 * Tests CupsPrinterTransport against FakeCupsApi, which records each call as a name and argument
 * and can be scripted to fail, go away or restart at a chosen step. The fixture makes a transport
 * on queue "Zebra". Each test runs write, submit or probe on the loop, then checks the result, the
 * JobError description and the recorded calls. The calls come in the order destinations, create,
 * start, write, closing and answer, and a job look follows when no answer came. The table-driven
 * tests build a fresh fake and transport for each case. Their beforeStep hooks restart the
 * scheduler or cancel the task just before a named step.
 */
#include "VarnelKit/Transport/CupsPrinterTransport.hpp"

#include "FakeCupsApi.hpp"
#include "VarnelKit/Protocol/JobError.hpp"
#include "VarnelKit/TestSupport.hpp"
#include "VarnelKit/Transport/CupsJobLook.hpp"

#include <algorithm>
#include <deque>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace varnel {
namespace {

using testing::FakeCupsApi;
using Call = FakeCupsApi::Call;
using Format = CupsPrinterTransport::DocumentFormat;
using Options = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

class CupsPrinterTransportTest : public ::testing::Test {
protected:
    // The queue must exist before any test runs, because a submission first asks for destinations
    // and fails with printerUnreachable when the name is not among them.
    CupsPrinterTransportTest() { api->addQueue("Zebra"); }

    // Submits the four bytes "data" as one raw copy and expects it to fail. Gives the JobError, or
    // records a test failure and gives none.
    std::optional<JobError> submitFailure() {
        return testing::thrownBy<JobError>(loop.loop(),
                                           transport.submit(bytesOf("data"), "title", Format::raw, 1));
    }

    testing::LoopFixture loop;
    std::shared_ptr<FakeCupsApi> api = std::make_shared<FakeCupsApi>();
    // It is declared after api, so api is already built when the transport takes its pointer.
    // Tests that replace api must build their own transport, because this one keeps the old fake.
    CupsPrinterTransport transport{"Zebra", api};
};

TEST_F(CupsPrinterTransportTest, WriteSubmitsOneRawJob) {
    // The six bytes of "^XA^XZ" are all reported written. The job is titled "Label", and the fake
    // hands out job id 17.
    EXPECT_EQ(loop.run(transport.write(bytesOf("^XA^XZ"), "Label")), 6);
    EXPECT_EQ(api->lastOptions(), (Options{{"raw", "true"}}));
    EXPECT_EQ(api->lastData(), "^XA^XZ");
    EXPECT_EQ(api->calls(), (std::vector<Call>{{"destinations", ""},
                                               {"create", "Zebra/Label"},
                                               {"start", "Zebra#17 application/vnd.cups-raw"},
                                               {"write", "6"},
                                               {"closing", ""},
                                               {"answer", "Zebra"}}));
}

TEST_F(CupsPrinterTransportTest, OptionsFollowFormatAndCopies) {
    // Raw output ignores the copy count and only sets raw=true. PDF adds copies only above one, so
    // 0 and 1 both give no options.
    EXPECT_EQ(CupsPrinterTransport::options(Format::raw, 3), (Options{{"raw", "true"}}));
    EXPECT_EQ(CupsPrinterTransport::options(Format::pdf, 1), Options{});
    EXPECT_EQ(CupsPrinterTransport::options(Format::pdf, 0), Options{});
    EXPECT_EQ(CupsPrinterTransport::options(Format::pdf, 3), (Options{{"copies", "3"}}));
    // "%PDF-1.4" is eight bytes, and the copy count of 2 reaches the scheduler as copies=2.
    const auto submission = loop.run(transport.submit(bytesOf("%PDF-1.4"), "doc", Format::pdf, 2));
    EXPECT_EQ(submission.bytesWritten, 8);
    EXPECT_EQ(submission.job.id, 17);
    EXPECT_EQ(api->lastOptions(), (Options{{"copies", "2"}}));
    // The third call, after destinations and create, starts the document with the PDF media type
    // instead of the raw one.
    EXPECT_EQ(api->calls()[2], (Call{"start", "Zebra#17 application/pdf"}));
}

TEST_F(CupsPrinterTransportTest, AMissingQueueFailsBeforeAnyJob) {
    CupsPrinterTransport missing("zebra", api); // names are compared exactly
    const auto failure = testing::thrownBy<JobError>(loop.loop(), missing.write(bytesOf("x"), "t"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, JobErrorCode::printerUnreachable);
    EXPECT_EQ(failure->description(), "CUPS queue \"zebra\" not found");
    // Only the destinations lookup happens: no job is created, so there is nothing to cancel.
    EXPECT_EQ(api->calls(), (std::vector<Call>{{"destinations", ""}}));
}

TEST_F(CupsPrinterTransportTest, ARefusedJobIsNotCancelled) {
    // A create result of 0 is a refusal with no job behind it, so the create is the last call and
    // no cancel follows.
    api->createResult = 0;
    const auto failure = submitFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, JobErrorCode::printerError);
    EXPECT_EQ(failure->description(), "CUPS refused the job: unknown error");
    EXPECT_EQ(api->calls().back().what, "create");
}

// A job the scheduler made but could not be known by before it went away may be another's by the
// time a document follows: none is sent.
TEST_F(CupsPrinterTransportTest, AJobMadeAsTheSchedulerWentAwayGetsNoDocument) {
    api->goneAtCreate = true;
    const auto failure = submitFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, JobErrorCode::printerError);
    EXPECT_EQ(failure->description(), "The print scheduler went away as it made the job; nothing of it was sent");
    // No start or write comes between create and cancel, so no document bytes ever reach the job.
    EXPECT_EQ(api->calls(), (std::vector<Call>{{"destinations", ""}, {"create", "Zebra/title"}, {"cancel", "Zebra#17"}}));
}

TEST_F(CupsPrinterTransportTest, ARejectedDocumentCancelsTheJobAndKeepsItsOwnError) {
    api->startResult = 400;
    // The description quotes the scheduler's error text from after the start, not a generic one,
    // and the job is cancelled last.
    api->errorAfterStart = "Bad document";
    const auto failure = submitFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "CUPS rejected the document: Bad document");
    EXPECT_EQ(api->calls().back(), (Call{"cancel", "Zebra#17"}));
}

// Ending the document after a failed write would hand the scheduler a cut one to print.
TEST_F(CupsPrinterTransportTest, AFailedWriteIsCancelledWithoutEndingTheDocument) {
    api->writeResult = 500;
    api->errorAfterWrite = "Broken pipe";
    const auto failure = submitFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "CUPS write failed: Broken pipe");
    const auto calls = api->calls();
    ASSERT_GE(calls.size(), 2u);
    // The write is second to last and the cancel is last, so no closing chunk was sent between
    // them.
    EXPECT_EQ(calls[calls.size() - 2].what, "write");
    EXPECT_EQ(calls.back(), (Call{"cancel", "Zebra#17"}));
}

// After the closing chunk only the scheduler knows whether it has the document: its own answer
// decides, and without one the job's state in the scheduler does, if the job is still ours.
TEST_F(CupsPrinterTransportTest, AfterTheClosingChunkTheSchedulersWordDecides) {
    // These strings are pieces that the expected descriptions below are built from.
    const std::string cancelled = "; the job was cancelled, so none of it prints";
    const std::string unanswered = "CUPS did not answer after the whole document was sent (Connection reset). ";
    const std::string lost = unanswered + lostJobReason;
    const std::string unrecorded = unanswered + unconfirmedJobReason;
    const std::vector<std::string> incoming{"job-incoming"};
    struct Case {
        std::string name;
        std::optional<int> answer;
        // When left empty, the fake's own default answer applies, and the check on jobQueries
        // still expects one look.
        std::deque<CupsJobListing::Status> answers; // how the scheduler answers each look
        std::optional<std::int32_t> state;          // of the job in the listing
        bool cancelConfirmed;
        std::string failure; // empty: the submission is given
        std::vector<std::string> reasons = {};
        bool restarted = false;           // the scheduler restarted before the look
        std::string uuid = "urn:uuid:ours"; // of the job listed under its id
        std::string made = "urn:uuid:ours"; // the uuid the job is made with; empty: the scheduler gives none
    };
    using Status = CupsJobListing::Status;
    // A case with an answer set fails at once with the refusal and is never looked at. Every case
    // without an answer falls back to looking the job up in the listing.
    const std::vector<Case> cases = {
        {"a refusal", 0x0400, {}, std::nullopt, true, "CUPS write failed: Printer not accepting"},
        {"no answer, the job pending", std::nullopt, {}, 3, true, ""},
        {"no answer, the job printing", std::nullopt, {}, 5, true, ""},
        {"no answer, the job completed", std::nullopt, {}, 9, true, ""},
        {"no answer, the job no longer listed", std::nullopt, {}, std::nullopt, true, ""},
        {"no answer, the job waiting for its document", std::nullopt, {}, 4, true,
         "CUPS did not get the end of the document (Connection reset)" + cancelled, incoming},
        {"no answer, the job waiting, the cancel unconfirmed", std::nullopt, {}, 4, false,
         "CUPS did not get the end of the document (Connection reset); the job could not be cancelled in time and "
         "may still print",
         incoming},
        {"no answer, the job whole and held by its queue", std::nullopt, {}, 4, true, "",
         {"job-hold-until-specified"}},
        {"no answer, the job aborted", std::nullopt, {}, 8, true,
         "CUPS did not print the document (Connection reset): the job was aborted"},
        {"no answer, the scheduler back after a restart", std::nullopt,
         {Status::unreachable, Status::unreachable, Status::listed}, 4, true,
         "CUPS did not get the end of the document (Connection reset)" + cancelled, incoming, true},
        {"no answer, the scheduler restarted without the job", std::nullopt, {}, std::nullopt, true, unrecorded, {},
         true},
        {"no answer, the job's id on another job after a restart", std::nullopt, {}, 4, true, lost, incoming, true,
         "urn:uuid:theirs"},
        {"no answer, the job's id on another job, no restart seen", std::nullopt, {}, 9, true, lost, {}, false,
         "urn:uuid:theirs"},
        // Without uuids, the connection the job was made on vouches for its id.
        {"no answer, a scheduler without uuids", std::nullopt, {}, 3, true, "", {}, false, "", ""},
        {"no answer, a scheduler without uuids restarted", std::nullopt, {}, 3, true, unrecorded, {}, true, "", ""},
    };
    // Each case gets a fresh fake, so its calls and job queries start empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api = std::make_shared<FakeCupsApi>();
        api->addQueue("Zebra");
        api->createdUuid = c.made;
        api->answerResult = c.answer;
        // The fake's error text follows the scripted answer: the refusal gets its own message, and
        // every unanswered case gets "Connection reset".
        api->errorAfterAnswer = c.answer ? "Printer not accepting" : "Connection reset";
        api->jobAnswers = c.answers;
        // The job is listed under id 17, the id the fake gives the new job. Its uuid may differ
        // from the one it was made with, to stand for another job under the same id.
        if (c.state) api->jobListings.push_back({{17, "Zebra", *c.state, 0, c.uuid, c.reasons}});
        api->cancelConfirmed = c.cancelConfirmed;
        // The restart happens just before the answer is read, so the look that follows sees a
        // scheduler that may have lost the job.
        api->beforeStep = [&](const std::string& step) {
            if (step == "answer" && c.restarted) api->restartScheduler();
        };
        // This transport is bound to the case's fake, because the fixture's transport still points
        // at the fixture's api.
        const CupsPrinterTransport ended("Zebra", api);
        std::optional<JobError> failure;
        try {
            const auto submission = loop.run(ended.submit(bytesOf("data"), "title", Format::raw, 1));
            EXPECT_EQ(submission.bytesWritten, 4);
            EXPECT_EQ(submission.job.id, 17);
            EXPECT_EQ(submission.job.uuid, c.made);
        } catch (const JobError& error) {
            failure = error;
        }
        const auto calls = api->calls();
        const auto cancels = std::count(calls.begin(), calls.end(), Call{"cancel", "Zebra#17"});
        // An answered case looks at nothing. Otherwise there is one look per scripted answer, or
        // one when none is scripted. For example, unreachable, unreachable, listed gives three
        // looks.
        EXPECT_EQ(api->jobQueries().size(), c.answer ? 0u : std::max<std::size_t>(c.answers.size(), 1));
        if (c.failure.empty()) {
            EXPECT_FALSE(failure) << failure->description();
            EXPECT_EQ(cancels, 0) << "a job the scheduler had whole was cancelled";
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, JobErrorCode::printerError);
        EXPECT_EQ(failure->description(), c.failure);
        // Only our own job still in job-incoming is cancelled. For example, "whole and held" has
        // state 4 but the hold reason, so it is left alone. A refusal is always cancelled.
        const bool oursIncoming = c.state == 4 && c.uuid == "urn:uuid:ours" && c.reasons == incoming;
        EXPECT_EQ(cancels, oursIncoming || c.answer ? 1 : 0) << "only a job of ours still waiting is cancelled";
    }

    // The closing chunk did not go out: nothing of the job can print, and it is cancelled unseen.
    api = std::make_shared<FakeCupsApi>();
    api->addQueue("Zebra");
    api->closingResult = 500;
    ASSERT_TRUE(testing::thrownBy<JobError>(loop.loop(),
                                            CupsPrinterTransport("Zebra", api).write(bytesOf("data"), "title")));
    // With the closing chunk failed, the job is never looked up. It is cancelled as the last call.
    EXPECT_TRUE(api->jobQueries().empty());
    EXPECT_EQ(api->calls().back(), (Call{"cancel", "Zebra#17"}));
}

// A stop just before a step of the submission: the step is given up, and what that means depends
// on whether the document's end had gone out.
TEST_F(CupsPrinterTransportTest, AStopBeforeTheDocumentsEndCancelsTheJobAndOneAfterItKeepsIt) {
    // "data" is four bytes, so any stop after the write has all of them taken.
    const std::string tookAll = "Sending was stopped when the agent stopped; the print scheduler took 4 of 4 bytes";
    using Status = CupsJobListing::Status;
    struct Case {
        std::string name;
        std::string step; // the stop comes just before it
        bool cancelConfirmed;
        std::string failure; // empty: the submission is given
        // When set, the job appears in the listing as job-incoming with no uuid, under id 17.
        std::optional<std::int32_t> state = std::nullopt; // of the job, when it is looked at
        Status answers = Status::listed;
        Format format = Format::raw;
    };
    // Stops at create, at closing, and at the answer. At the answer the job's listed state, the
    // scheduler's silence or the PDF format decide the outcome.
    const std::vector<Case> cases = {
        {"while the job is created", "create", true,
         "Sending was stopped when the agent stopped; the print scheduler took 0 of 4 bytes; the job was "
         "cancelled, so none of it prints"},
        {"before the closing chunk", "closing", true, tookAll + "; the job was cancelled, so none of it prints"},
        {"before the closing chunk, the cancel unconfirmed", "closing", false,
         tookAll + "; the job could not be cancelled in time and may still print"},
        {"while waiting for the answer, the job pending", "answer", true, "", 3},
        {"while waiting for the answer, the job waiting for its document", "answer", true,
         tookAll + "; the job was cancelled, so none of it prints", 4},
        {"while waiting for the answer, the scheduler silent", "answer", true,
         tookAll + "; the print scheduler could not be asked in time whether it has the job, which may still print",
         std::nullopt, Status::unreachable},
        {"while waiting for the answer to a document", "answer", true, "", 4, Status::listed, Format::pdf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api = std::make_shared<FakeCupsApi>();
        api->addQueue("Zebra");
        api->cancelConfirmed = c.cancelConfirmed;
        // One scripted answer serves the single look that the stop makes.
        api->jobAnswers = {c.answers};
        if (c.state) api->jobListings.push_back({{17, "Zebra", *c.state, 0, "", {"job-incoming"}}});
        const CupsPrinterTransport stopped("Zebra", api);
        // The hook is installed before the task exists, so it gets the task through this future.
        // get() blocks until the set_value after the spawn.
        std::promise<std::shared_ptr<Task>> spawned;
        const auto running = spawned.get_future().share();
        // The submission's own abandon: a job's creation runs under one that a stop does not raise.
        CupsApi::Abandon* submission = nullptr;
        api->beforeStep = [&, running](const std::string& step) {
            // Records the submission's abandon at its first step, so the hook can later check that
            // the stop reached it.
            if (step == "destinations") submission = CupsApi::AbandonScope::current();
            if (step != c.step) return;
            // Cancels the task, then waits until the abandon is raised, so that the step about to
            // run already sees the stop.
            running.get()->cancel();
            EXPECT_TRUE(testing::eventually([&] { return submission && submission->isRaised(); }));
        };
        auto outcome = std::make_shared<std::optional<CupsPrinterTransport::Submission>>();
        // A silent scheduler keeps the stop until its limit, which the outcome names; otherwise
        // nothing holds the stop up, and a limit no stall reaches is not sat out.
        const bool silent = c.answers == Status::unreachable;
        // A silent scheduler holds the stop for its full two seconds, so the bound allows that
        // plus hangBound. Otherwise hangBound alone is both the limit and the bound.
        const std::chrono::steady_clock::duration limit = silent ? std::chrono::seconds(2) : testing::hangBound;
        const auto hang = silent ? limit + testing::hangBound : limit;
        // The transport is captured by reference. That holds because the task is joined before the
        // case's iteration ends.
        auto task = Task::spawn(loop.loop().executor(), [&stopped, outcome, format = c.format, limit]() -> Awaitable<void> {
            *outcome = co_await stopped.submit(bytesOf("data"), "title", format, 1, limit);
        });
        spawned.set_value(task);
        std::optional<JobError> failure;
        const auto stoppedAt = std::chrono::steady_clock::now();
        try {
            loop.run(task->join());
        } catch (const JobError& error) {
            failure = error;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, hang) << "the stop waited past its limit";
        const auto calls = api->calls();
        const auto cancels = std::count(calls.begin(), calls.end(), Call{"cancel", "Zebra#17"});
        // A PDF submission leaves the look at the job to its watch, so the stop makes no query
        // here.
        if (c.format == Format::pdf) {
            EXPECT_TRUE(api->jobQueries().empty()) << "its watch looks at the job";
        }
        if (c.failure.empty()) {
            ASSERT_TRUE(*outcome);
            EXPECT_EQ((*outcome)->bytesWritten, 4);
            EXPECT_EQ((*outcome)->job.id, 17);
            EXPECT_EQ(cancels, 0) << "a job the scheduler had whole was cancelled";
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, JobErrorCode::printerError);
        EXPECT_EQ(failure->description(), c.failure);
        // A silent scheduler gets no cancel, because its job's state was never learned. Every
        // other failing case cancels once.
        EXPECT_EQ(cancels, c.answers == Status::unreachable ? 0 : 1);
        // A stop before the answer step means the document's end never went out.
        if (c.step != "answer") {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"closing", ""}), 0);
        }
    }
}

// A submission that cannot go on (no pool thread free, a name lookup that nothing cuts short)
// keeps a stop only for its limit; the job it then makes is still cancelled.
TEST_F(CupsPrinterTransportTest, AStoppedSubmissionThatCannotGoOnKeepsTheCallerOnlyForItsLimit) {
    std::promise<void> unblock;
    const std::shared_future<void> unblocked = unblock.get_future().share();
    std::atomic<bool> arrived{false};
    // The create step blocks here, standing for a submission that cannot go on. It is released
    // only after the stop is measured, or after twice the hang bound.
    api->beforeStep = [&](const std::string& step) {
        if (step != "create") return;
        arrived = true;
        unblocked.wait_for(2 * testing::hangBound);
    };
    // A 100 ms limit bounds how long the stop waits for the blocked submission.
    auto task = Task::spawn(loop.loop().executor(), [this]() -> Awaitable<void> {
        (void)co_await transport.submit(bytesOf("data"), "title", Format::raw, 1, 100ms);
    });
    ASSERT_TRUE(testing::eventually([&] { return arrived.load(); }));
    const auto stoppedAt = std::chrono::steady_clock::now();
    task->cancel();
    const auto failure = testing::thrownBy<JobError>([&] { loop.run(task->join()); });
    const auto waited = std::chrono::steady_clock::now() - stoppedAt;
    // Releasing the blocked create lets it finish. The job it then makes is cancelled afterwards,
    // on another thread.
    unblock.set_value();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "Sending was stopped when the agent stopped; the print scheduler took 0 of 4 "
                                      "bytes; the job could not be cancelled in time and may still print");
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 100ms + testing::hangBound) << "the stop waited for the submission";
    // Polled because the cancel happens after the caller has already left.
    EXPECT_TRUE(testing::eventually([&] {
        const auto calls = api->calls();
        return std::count(calls.begin(), calls.end(), Call{"cancel", "Zebra#17"}) == 1;
    })) << "the job made after the caller left stays in the queue";
}

TEST_F(CupsPrinterTransportTest, TheQueueComesFromTheKey) {
    // The queue name is taken from the key, with or without the "cups:" prefix.
    const auto fromPrefixed = CupsPrinterTransport::make(PrinterTarget{"cups:Zebra", "n", PrinterTransport::cups, {}});
    const auto fromBare = CupsPrinterTransport::make(PrinterTarget{"Zebra", "n", PrinterTransport::cups, {}});
    ASSERT_TRUE(fromPrefixed);
    ASSERT_TRUE(fromBare);
    EXPECT_EQ(fromPrefixed->queueName(), "Zebra");
    EXPECT_EQ(fromBare->queueName(), "Zebra");
    // A prefix with no name after it gives no transport.
    EXPECT_FALSE(CupsPrinterTransport::make(PrinterTarget{"cups:", "n", PrinterTransport::cups, {}}));
}

TEST_F(CupsPrinterTransportTest, ProbeIsOnlineOnlyForAnOnlineQueue) {
    // The fixture's queue has no state options and probes online.
    EXPECT_TRUE(loop.run(transport.probe()));
    api->dests.clear();
    // The queue is re-added with printer-state "5", which the test expects to be reported as the
    // error "Queue is stopped", and probe then gives false.
    api->addQueue("Zebra", {{"printer-state", "5"}});
    EXPECT_EQ(loop.run(transport.probeDetail()), (ReachabilityProbe::Result{"error", "Queue is stopped"}));
    EXPECT_FALSE(loop.run(transport.probe()));
}

} // namespace
} // namespace varnel
