#pragma once
// A failure's envelope never echoes the caller's credentials: the values of the request's
// credential headers (http_server::is_credential_header: authorization, cookie, API keys...),
// which the log leaves out, are written "<redacted>" wherever a failed action's data or error,
// or anything of a failed run's envelope, repeats them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runners/envelope.hpp"
#include "templates/run_data.hpp"

namespace corvane::runners {

// The texts of the request's credential headers: each value, and the credential after its
// scheme ("Bearer abc" gives "abc" too), longest first. Texts under 4 bytes are left out: they
// would mask unrelated text and hide nothing.
std::vector<std::string> caller_credentials(const templates::InputData* input);

// The one rule by which a run's failure texts leave out the caller's credentials, in its answer
// (below) and in every log line that tells of its failure: each of `credentials`
// (caller_credentials) replaced by "<redacted>" wherever it stands.
std::string redact_credentials(std::string_view text, const std::vector<std::string>& credentials);

// The same rule for a log line of a run, the credentials read from its input (none without one).
std::string redact_credentials(std::string_view text, const templates::InputData* input);

// The same rule for each of a failure's texts in place (a run's errors beside its envelope).
void redact_credentials(std::optional<std::vector<std::string>>& texts,
                        const std::vector<std::string>& credentials);

// Every occurrence of the texts in the strings and member names of `value` replaced by
// "<redacted>".
void redact_texts(boost::json::value& value, const std::vector<std::string>& texts);

// The data, error and error list of every failed record, redacted of the texts.
void redact_failed_records(RecordList& records, const std::vector<std::string>& texts);

// The envelope of a reply whose status is an error, redacted of the texts.
void redact_failure_envelope(InterfaceReply& reply, const std::vector<std::string>& texts);

}  // namespace corvane::runners
