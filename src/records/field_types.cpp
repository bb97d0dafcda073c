#include "records/field_types.hpp"

#include "core/rfc3339.hpp"

namespace corvane::records {
namespace {

class UuidVisitor final : public config::Visitor {
 public:
  explicit UuidVisitor(Uuid& out) : out_(out) {}
  std::string expecting() const override { return "a UUID string"; }
  config::Status visit_str(std::string_view v) override {
    auto parsed = parse_uuid(v);
    if (!parsed) return config::fail("UUID parsing failed: " + parsed.error());
    out_ = *parsed;
    return {};
  }

 private:
  Uuid& out_;
};

class UtcTimeVisitor final : public config::Visitor {
 public:
  explicit UtcTimeVisitor(UtcTime& out) : out_(out) {}
  std::string expecting() const override { return "an RFC 3339 formatted date and time string"; }
  config::Status visit_str(std::string_view v) override {
    auto parsed = rfc3339::parse_lenient(v);
    if (!parsed) return config::fail(std::move(parsed.error()));
    out_.at = std::chrono::sys_time<std::chrono::nanoseconds>(parsed->seconds) +
              std::chrono::nanoseconds(parsed->nanos);
    return {};
  }

 private:
  UtcTime& out_;
};

}  // namespace

config::Status read_uuid_field(config::Deserializer& d, Uuid& out) {
  UuidVisitor v(out);
  return d.read_str(v);
}

config::Status read_utc_time_field(config::Deserializer& d, UtcTime& out) {
  UtcTimeVisitor v(out);
  return d.read_str(v);
}

std::string utc_time_text(const UtcTime& time) {
  return rfc3339::format_utc(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time.at),
      rfc3339::Fraction::Auto, rfc3339::UtcMark::Z);
}

}  // namespace corvane::records
