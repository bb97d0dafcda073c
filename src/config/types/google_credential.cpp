#include "config/types/google_credential.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(GoogleCredential, GOOGLE_CREDENTIAL_FIELDS, .module_name("google"))

}  // namespace corvane::config

namespace corvane::config {

std::string printable(const GoogleCredential& c) {
  std::string out = "GoogleCredential {";
  bool first = true;
  auto add = [&](const char* name, const std::optional<std::string>& value, bool secret) {
    if (!value) return;
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += secret ? "<redacted>" : *value;
  };
  add("file", c.file, false);
  add("json", c.json, true);
  add("type", c.type, false);
  add("client_email", c.client_email, false);
  add("private_key_id", c.private_key_id, false);
  add("private_key", c.private_key, true);
  add("auth_uri", c.auth_uri, false);
  add("token_uri", c.token_uri, false);
  add("project_id", c.project_id, false);
  add("location_id", c.location_id, false);
  return out + (first ? "}" : " }");
}

std::ostream& operator<<(std::ostream& out, const GoogleCredential& credential) {
  return out << printable(credential);
}

}  // namespace corvane::config
