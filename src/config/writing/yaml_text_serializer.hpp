#pragma once
// YAML text: block style, two-space indentation, texts quoted where they would not read back as
// the same text (see config/yaml/writer.hpp).

#include <memory>

#include "config/writing/serializer.hpp"

namespace corvane::yaml {
class Writer;
}

namespace corvane::config {

class YamlTextSerializer final : public Serializer {
 public:
  YamlTextSerializer();
  ~YamlTextSerializer() override;

  WriteStatus begin_map() override;
  WriteStatus key(std::string_view k) override;
  WriteStatus end_map() override;
  WriteStatus begin_seq() override;
  WriteStatus end_seq() override;
  WriteStatus null() override;
  WriteStatus boolean(bool b) override;
  WriteStatus int64(std::int64_t i) override;
  WriteStatus uint64(std::uint64_t u) override;
  WriteStatus float64(double d) override;
  WriteStatus string(std::string_view s) override;

  // Ends the document and gives its text.
  std::expected<std::string, std::string> finish();

 private:
  std::unique_ptr<yaml::Writer> writer_;
};

}  // namespace corvane::config
