// Every decoder of the server's JSON on the same bytes: each one either gives a model or refuses
// with a DecodeError, and a model that is also written reads back as itself.
#include "FuzzCheck.hpp"
#include "VarnelKit/Agent/AgentSettings.hpp"
#include "VarnelKit/Agent/ResultOutbox.hpp"
#include "VarnelKit/Agent/VarnelAPIClient.hpp"
#include "VarnelKit/Protocol/EnrollmentRequest.hpp"
#include "VarnelKit/Protocol/JobError.hpp"
#include "VarnelKit/Protocol/JobPayload.hpp"
#include "VarnelKit/Protocol/JobResultRequest.hpp"
#include "VarnelKit/Protocol/PendingJob.hpp"
#include "VarnelKit/Protocol/ReportedPrinter.hpp"
#include "VarnelKit/Protocol/ReverbSettings.hpp"
#include "VarnelKit/Support/Iso8601.hpp"

using namespace varnel;
using fuzz::decodes;
using fuzz::require;

namespace {

// Turns a written model back into the parsed value a decoder takes, by dumping it to text and
// parsing that text again, as the server's bytes would arrive.
json::Value reread(const json::Ordered& written) {
    return json::parse(json::dump(written));
}

// Each decoder runs in its own decodes block, so one decoder refusing the value with a DecodeError
// does not keep the others from trying the same value.
void decodeEverything(const json::Value& value) {
    decodes<json::DecodeError>([&] {
        const auto response = EnrollmentResponse::fromJson(value);
        require(ReverbSettings::fromJson(reread(response.reverb.toJson())) == response.reverb,
                "enrollment's reverb settings read back");
    });
    decodes<json::DecodeError>([&] {
        const auto error = JobError::fromJson(value);
        // After the round trip only the code and the message are compared, not the whole model.
        const auto again = JobError::fromJson(reread(error.toJson()));
        require(again.code == error.code && again.message == error.message, "job error reads back");
        require(!error.description().empty(), "job error describes itself");
    });
    decodes<json::DecodeError>([&] {
        const auto job = JobPayload::fromJson(value);
        (void)job.hasExpired();
        // The expiry is optional and is read as an ISO 8601 time only when the payload has one.
        if (job.expiresAt)
            (void)Iso8601::milliseconds(*job.expiresAt);
        // Getting the payload's bytes may refuse with a JobError rather than a DecodeError, so
        // that refusal is allowed on its own, inside the decode that succeeded.
        decodes<JobError>([&] { (void)job.bytes(); });
    });
    decodes<json::DecodeError>([&] {
        const auto result = JobResultRequest::fromJson(value);
        // The check compares the dumped text of the two written forms, the first write against the
        // write of the reread model.
        require(json::dump(JobResultRequest::fromJson(reread(result.toJson())).toJson()) == json::dump(result.toJson()),
                "job result reads back");
    });
    // The outbox file the agent keeps its unreported results in.
    decodes<json::DecodeError>([&] {
        // The outbox decoder reads text, so the value is dumped first; after an encode and a
        // second decode the number of entries must stay the same.
        const auto entries = ResultOutbox::decode(json::dump(value));
        require(ResultOutbox::decode(ResultOutbox::encode(entries)).size() == entries.size(), "outbox reads back");
    });
    decodes<json::DecodeError>([&] { (void)PendingJob::fromJson(value); });
    decodes<json::DecodeError>([&] { (void)PendingJobsResponse::fromJson(value); });
    decodes<json::DecodeError>([&] {
        const auto printer = ReportedPrinter::fromJson(value);
        require(ReportedPrinter::fromJson(reread(printer.toJson())) == printer, "printer reads back");
    });
    decodes<json::DecodeError>([&] {
        const auto sync = PrinterSyncRequest::fromJson(value);
        require(PrinterSyncRequest::fromJson(reread(sync.toJson())).printers == sync.printers,
                "printer list reads back");
    });
    decodes<json::DecodeError>([&] {
        const auto reverb = ReverbSettings::fromJson(value);
        require(ReverbSettings::fromJson(reread(reverb.toJson())) == reverb, "reverb settings read back");
    });
    decodes<json::DecodeError>([&] {
        const auto update = VarnelAPIClient::AgentUpdate::fromJson(value);
        // The decoded URL must hold exactly the string from the value's download_url field.
        require(update.downloadURL.buffer() == json::requireString(value, "download_url"),
                "download URL kept as written");
    });
    decodes<json::DecodeError>([&] {
        const auto settings = AgentSettings::fromJson(value);
        require(AgentSettings::fromJson(reread(settings.toJson())) == settings, "settings read back");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json::Value value;
    // Input that does not parse as JSON ends the run here, with nothing decoded.
    if (!decodes<json::DecodeError>([&] { value = json::parse(fuzz::textOf(data, size)); }))
        return 0;
    decodeEverything(value);
    // Replies nest their models: look one level down as well, so each decoder meets objects too.
    if (value.is_object() || value.is_array()) {
        for (const auto& member : value)
            decodeEverything(member);
    }
    // Each input ends with 0, whether it parsed or not and whatever the decoders did with it.
    return 0;
}
