#pragma once
// Writing configuration values: one `Serializer` per output (compact JSON text, YAML text), fed
// node by node by the value writers, which are derived from the same declarations as the readers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::config {

// A failed write: the message of the output's own writer (JSON into memory cannot fail).
using WriteStatus = std::expected<void, std::string>;

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual WriteStatus begin_map() = 0;
  // The key of the next entry; the entry's value follows.
  virtual WriteStatus key(std::string_view k) = 0;
  virtual WriteStatus end_map() = 0;
  virtual WriteStatus begin_seq() = 0;
  virtual WriteStatus end_seq() = 0;
  virtual WriteStatus null() = 0;
  virtual WriteStatus boolean(bool b) = 0;
  virtual WriteStatus int64(std::int64_t i) = 0;
  virtual WriteStatus uint64(std::uint64_t u) = 0;
  // Non-finite values are null in JSON and .nan, .inf, -.inf in YAML.
  virtual WriteStatus float64(double d) = 0;
  virtual WriteStatus string(std::string_view s) = 0;
};

// Writes a JSON value as it is held, object members in their stored order.
WriteStatus write_json_value(Serializer& s, const boost::json::value& v);

// Compact JSON text.
class JsonTextSerializer final : public Serializer {
 public:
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

  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // Whether the next value in the innermost container needs a comma before it.
  std::basic_string<bool> needs_comma_;
  bool after_key_ = false;
};

// Builds a JSON value (object members in the order written).
class JsonValueSerializer final : public Serializer {
 public:
  JsonValueSerializer();
  ~JsonValueSerializer() override;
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

  boost::json::value take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::config
