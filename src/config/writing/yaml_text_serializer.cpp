#include "config/writing/yaml_text_serializer.hpp"

#include "config/yaml/writer.hpp"

namespace corvane::config {
namespace {

WriteStatus status(std::expected<void, yaml::Error> r) {
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace

YamlTextSerializer::YamlTextSerializer() : writer_(std::make_unique<yaml::Writer>()) {}
YamlTextSerializer::~YamlTextSerializer() = default;

WriteStatus YamlTextSerializer::begin_map() { return status(writer_->begin_mapping()); }
WriteStatus YamlTextSerializer::key(std::string_view k) { return status(writer_->string(k)); }
WriteStatus YamlTextSerializer::end_map() { return status(writer_->end_mapping()); }
WriteStatus YamlTextSerializer::begin_seq() { return status(writer_->begin_sequence()); }
WriteStatus YamlTextSerializer::end_seq() { return status(writer_->end_sequence()); }
WriteStatus YamlTextSerializer::null() { return status(writer_->null()); }
WriteStatus YamlTextSerializer::boolean(bool b) { return status(writer_->boolean(b)); }
WriteStatus YamlTextSerializer::int64(std::int64_t i) { return status(writer_->integer(i)); }
WriteStatus YamlTextSerializer::uint64(std::uint64_t u) { return status(writer_->unsigned_integer(u)); }
WriteStatus YamlTextSerializer::float64(double d) { return status(writer_->floating(d)); }
WriteStatus YamlTextSerializer::string(std::string_view s) { return status(writer_->string(s)); }

std::expected<std::string, std::string> YamlTextSerializer::finish() {
  auto text = writer_->finish();
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace corvane::config
