#pragma once
// The outcome of checking a credential against the store that knows them (an API key against the
// control plane's keys): confirmed, or why not. A store that could not be asked says nothing
// about the credential, so only NotKnown may be answered as a wrong credential; StoreUnavailable
// is the server's to answer (HTTP 503, MQTT "server unavailable").

#include <expected>

namespace corvane {

enum class CredentialRefusal {
  NotKnown,          // the store answered: it is not one of the owner's credentials
  StoreUnavailable,  // the store could not be asked (no pool, a failed query, an outage)
};

using CredentialCheck = std::expected<void, CredentialRefusal>;

}  // namespace corvane
