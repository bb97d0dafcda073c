/*
 * Supplies the refusing answer for each kind of value a visitor does not override. Each pairs what
 * was found with the visitor's own expecting() text, called virtually, so the message names what
 * the concrete reader wanted.
 */
#include "config/reading/deserializer.hpp"

namespace corvane::config {

Status Visitor::visit_bool(bool v) { return std::unexpected(type_error(Unexpected::boolean(v))); }
// Nothing is converted between kinds: a visitor that overrides only visit_u64 still refuses a
// signed 5.
Status Visitor::visit_i64(std::int64_t v) { return std::unexpected(type_error(Unexpected::signed_int(v))); }
Status Visitor::visit_u64(std::uint64_t v) { return std::unexpected(type_error(Unexpected::unsigned_int(v))); }
Status Visitor::visit_f64(double v) { return std::unexpected(type_error(Unexpected::floating(v))); }
Status Visitor::visit_str(std::string_view v) { return std::unexpected(type_error(Unexpected::str(v))); }
Status Visitor::visit_bytes(std::span<const std::uint8_t>) { return std::unexpected(type_error(Unexpected::bytes())); }
Status Visitor::visit_none() { return std::unexpected(type_error(Unexpected::option())); }
// Refuses without reading the inner value, so the message says only that an option was found.
Status Visitor::visit_some(Deserializer&) { return std::unexpected(type_error(Unexpected::option())); }
Status Visitor::visit_unit() { return std::unexpected(type_error(Unexpected::unit())); }
Status Visitor::visit_newtype_struct(Deserializer&) {
  return std::unexpected(type_error(Unexpected::other("newtype struct")));
}
Status Visitor::visit_seq(SeqAccess&) { return std::unexpected(type_error(Unexpected::seq())); }
Status Visitor::visit_map(MapAccess&) { return std::unexpected(type_error(Unexpected::map())); }
Status Visitor::visit_enum(EnumAccess&) { return std::unexpected(type_error(Unexpected::enumeration())); }

}  // namespace corvane::config
