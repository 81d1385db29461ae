/*
 * Builds, writes and reads the result of a job sent to the server. printed() carries timings and a
 * byte count with no error; failed() carries an error with an optional start and no byte count.
 * fromJson() reads back the keys that toJson() writes.
 */
#include "VarnelKit/Protocol/JobResultRequest.hpp"

namespace varnel {

JobResultRequest JobResultRequest::printed(json::Date startedAt, json::Date finishedAt, std::int64_t bytesWritten) {
    return JobResultRequest{"printed", startedAt, finishedAt, bytesWritten, std::nullopt};
}

JobResultRequest JobResultRequest::failed(const JobError& error, std::optional<json::Date> startedAt,
                                          json::Date finishedAt) {
    return JobResultRequest{"failed", startedAt, finishedAt, std::nullopt, error};
}

json::Ordered JobResultRequest::toJson() const {
    json::Ordered object = json::Ordered::object();
    object["state"] = state;
    json::putOptionalDate(object, "started_at", startedAt);
    json::putOptionalDate(object, "finished_at", finishedAt);
    json::putOptional(object, "bytes_written", bytesWritten);
    if (error) object["error"] = error->toJson();
    return object;
}

JobResultRequest JobResultRequest::fromJson(const json::Value& value) {
    json::requireObject(value, "result");
    JobResultRequest result;
    result.state = json::requireString(value, "state");
    // Any other state throws DecodeError. The remaining members are read as given, with no check
    // that they suit the state.
    if (result.state != "printed" && result.state != "failed")
        throw json::DecodeError("result: unknown state \"" + result.state + "\"");
    result.startedAt = json::optDate(value, "started_at");
    result.finishedAt = json::optDate(value, "finished_at");
    result.bytesWritten = json::optInt64(value, "bytes_written");
    // An error member set to null reads as no error.
    if (const auto* error = json::optionalMember(value, "error"); error && !error->is_null())
        result.error = JobError::fromJson(*error);
    return result;
}

} // namespace varnel
