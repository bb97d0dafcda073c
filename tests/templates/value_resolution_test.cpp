// Value resolution over the configuration types, generated from their field lists: every field
// that reads a text is given its own marker, and the walk must resolve exactly the fields it
// visits, leave excluded fields and map keys alone, stop at a failing field, and never change the
// value that runs share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "config/reading/json_value_deserializer.hpp"
#include "config/types/action.hpp"
#include "config/types/add_jwt.hpp"
#include "config/types/agent_action.hpp"
#include "config/types/assert.hpp"
#include "config/types/bcrypt_transform.hpp"
#include "config/types/command_parse.hpp"
#include "config/types/command_run.hpp"
#include "config/types/compare_value.hpp"
#include "config/types/contain_options.hpp"
#include "config/types/create_token.hpp"
#include "config/types/discover.hpp"
#include "config/types/discover_dns.hpp"
#include "config/types/discover_docker.hpp"
#include "config/types/discover_filter.hpp"
#include "config/types/discover_kubernetes.hpp"
#include "config/types/document_operation.hpp"
#include "config/types/email.hpp"
#include "config/types/email_attachment.hpp"
#include "config/types/email_smtp.hpp"
#include "config/types/emit_metric.hpp"
#include "config/types/encrypt_value.hpp"
#include "config/types/extract_with_css.hpp"
#include "config/types/extract_with_regex.hpp"
#include "config/types/generate_bytes.hpp"
#include "config/types/google.hpp"
#include "config/types/aws.hpp"
#include "config/types/hmac_sign.hpp"
#include "config/types/http_request.hpp"
#include "config/types/idempotency.hpp"
#include "config/types/is_valid_hmac_config.hpp"
#include "config/types/is_valid_totp_config.hpp"
#include "config/types/jwt_config.hpp"
#include "config/types/log_message.hpp"
#include "config/types/mqtt_publish.hpp"
#include "config/types/multipart_data.hpp"
#include "config/types/only_new.hpp"
#include "config/types/pagination.hpp"
#include "config/types/read_jwt.hpp"
#include "config/types/sftp.hpp"
#include "config/types/state_get.hpp"
#include "config/types/state_seen.hpp"
#include "config/types/state_set.hpp"
#include "config/types/test.hpp"
#include "config/types/transform.hpp"
#include "config/types/transform_aggregate.hpp"
#include "config/types/transform_compress.hpp"
#include "config/types/transform_config.hpp"
#include "config/types/transform_extract_array.hpp"
#include "config/types/transform_filter_search.hpp"
#include "config/types/transform_flatten.hpp"
#include "config/types/transform_math.hpp"
#include "config/types/transform_parse_pdf.hpp"
#include "config/types/transform_parse_xlsx.hpp"
#include "config/types/transform_password_gen.hpp"
#include "config/types/transform_replace_values.hpp"
#include "config/types/transform_totp.hpp"
#include "config/types/verify_schema.hpp"
#include "config/types/verify_signature.hpp"
#include "config/types/wait_for_callback.hpp"
#include "config/types/ws_publish.hpp"
#include "config/writing/text.hpp"
#include "templates/action_interpolation.hpp"
#include "templates/markers.hpp"
#include "run_sync.hpp"

namespace {

using namespace corvane;
using namespace corvane::templates;
using boost::json::value;
using corvane::templates::testing::run_sync;

// The field number ties a marker to its value: field 3 is given `a|S::f3|` and must end as `v3`. A
// value that lands in the wrong field therefore shows up by its number.
std::string marker(std::size_t field) { return "a|S::f" + std::to_string(field) + "|"; }
std::string resolved(std::size_t field) { return "v" + std::to_string(field); }

// Every string equal to `from` (member names excluded) replaced by `to`.
value replaced(value v, const std::string& from, const std::string& to) {
  // The whole string must be equal; a text that merely contains `from` is kept. Since `v` is taken
  // by value, the caller's tree does not change.
  if (auto* s = v.if_string(); s && *s == from) return value(to);
  if (auto* a = v.if_array()) {
    for (auto& e : *a) e = replaced(e, from, to);
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) m.value() = replaced(m.value(), from, to);
  }
  return v;
}

// Searches values at any depth but not member names, so a marker that survives just as a map key
// does not count as held.
bool holds(const value& v, const std::string& text) {
  if (auto* s = v.if_string()) return *s == text;
  if (auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (holds(e, text)) return true;
    }
  }
  if (auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (holds(m.value(), text)) return true;
    }
  }
  return false;
}

// Resolves references from the run results in the context, except those starting with `fail::`,
// which give an error. This lets a test choose the exact field at which a walk stops.
class FailingSources : public ReferenceSources {
 public:
  Resolution<std::string> resolve_variable(std::string reference,
                                           const InterpolationContext& context) const override {
    // The message is the reference itself, so the marker `a|fail::3|` gives the error `fail::3`
    // and the tests can compare it exactly.
    if (reference.starts_with("fail::")) co_return std::unexpected(Messages{reference});
    co_return resolve_run_reference(reference, context);
  }
};

// One field that really holds its marker after `fill`, with its position in the record's field
// list.
struct Marked {
  std::size_t index;
  bool walked;  // the record's walk hands this field to the engine
};

// Holds a record of type T together with a context able to resolve every marker put into it. The
// context points at the `sources_` member, so the object has to stay in place while the context is
// used; a copy's context would still point at the original's sources.
template <class T>
class Generated {
 public:
  // Publishes a single completed result named S with one member per field of T, `f0` being `v0`,
  // `f1` being `v1` and so on. This is done even if `fill` is not called, so a test can write such
  // markers by hand.
  Generated() : info_(T::record_info()) {
    boost::json::object results_value;
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      results_value["f" + std::to_string(i)] = resolved(i);
    }
    auto results = std::make_shared<ActionResults>();
    results->push_back({std::make_shared<const std::string>("S"),
                        std::make_shared<const value>(std::move(results_value)), true});
    context_.results = results;
    context_.sources = &sources_;
  }

  // Gives every field that reads a text (or a map of texts) its own marker.
  void fill() {
    for (std::size_t i = 0; i < info_.fields.size(); ++i) set(i, marker(i));
    // The record is written out to learn which fields kept their marker. A field that refused the
    // text, or that is written as something else, is dropped from the checks below.
    const value written = config::to_json_value(record_);
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      const auto& field = info_.fields[i];
      const auto* member = written.as_object().if_contains(field.key);
      if (!member || !holds(*member, marker(i))) continue;
      std::vector<config::MarkedSlot> own;
      // A field counts as walked when it is declared Resolved and also reports at least one slot.
      // The rest keep an empty list and are expected to stay as written.
      if (field.resolution == config::Resolution::Resolved) field.collect_marked(&record_, own);
      marked_.push_back({i, !own.empty()});
    }
  }

  // Tries the text first and then, if the field's reader refuses it, a map with one entry. The
  // second result is ignored on purpose: a field that takes neither form has no marker, and `fill`
  // then leaves it out.
  void set(std::size_t i, const std::string& text) {
    const auto& field = info_.fields[i];
    value as_text(text);
    config::JsonValueDeserializer d(as_text);
    if (field.read(d, &record_)) return;
    // A map of texts: the name carries a marker too, which must stay as written.
    value as_map = boost::json::object{{text, text}};
    config::JsonValueDeserializer m(as_map);
    (void)field.read(m, &record_);
  }

  const char* name() const { return info_.name.data(); }
  const config::RecordInfo& info_;
  T record_{};
  std::vector<Marked> marked_;
  FailingSources sources_;
  InterpolationContext context_;
};

// Fields seen across the generated cases: resolved by the walk, and left as written.
struct Tally {
  // The first two counters count fields; `failures` counts types whose failing walk was run.
  // Together they keep the generated test from passing with nothing checked.
  std::size_t walked = 0;
  std::size_t left = 0;
  std::size_t failures = 0;
};
Tally tally;

// Runs two walks for one type: a successful one over a shared const value, then one that fails
// halfway over a private copy. An ASSERT that fails returns from this function alone, so the
// remaining types are still checked.
template <class T>
void check_type() {
  Generated<T> g;
  g.fill();
  for (const auto& m : g.marked_) ++(m.walked ? tally.walked : tally.left);
  SCOPED_TRACE(g.name());
  const value before = config::to_json_value(g.record_);
  // The shared value is a copy, which leaves `g.record_` as filled for the second walk.
  auto shared = std::make_shared<const T>(g.record_);

  auto out = run_sync(resolve_shared(shared, g.context_));
  ASSERT_TRUE(out) << out.error().front();
  EXPECT_EQ(config::to_json_value(*shared), before) << "the shared value changed";
  bool any_walked = false;
  for (const auto& m : g.marked_) any_walked |= m.walked;
  // With nothing to resolve, the result must be the very object passed in, not an equal copy; with
  // at least one walked field it must be a different object.
  EXPECT_EQ(out->get() == shared.get(), !any_walked);

  const value after = config::to_json_value(**out);
  for (const auto& m : g.marked_) {
    const auto key = g.info_.fields[m.index].key;
    SCOPED_TRACE(std::string(key));
    const value& was = before.as_object().at(key);
    // For a map field `{"a|S::f4|": "a|S::f4|"}` the expected form is `{"a|S::f4|": "v4"}`: the
    // value changes and the key does not.
    const value expected = m.walked ? replaced(was, marker(m.index), resolved(m.index)) : was;
    EXPECT_EQ(after.as_object().at(key), expected);
  }

  // A failure in the middle of the walk: earlier fields resolved, the failing text empty, later
  // fields as written.
  std::vector<std::size_t> walked;
  // `marked_` was filled in field order, so this list is too. The checks after the failure rely on
  // the walk using the same order to tell earlier fields from later ones.
  for (const auto& m : g.marked_) {
    if (m.walked) walked.push_back(m.index);
  }
  // One walked field has nothing before it to check. With two, k is 1 and there is an earlier
  // field but no later one; with five, k is 2 and there are two on each side.
  if (walked.size() < 2) return;
  const std::size_t k = walked.size() / 2;
  const std::string failing = "a|fail::" + std::to_string(walked[k]) + "|";
  // `set` writes to `g.record_`, so the filled state is saved first and swapped back afterwards.
  // `record` then carries the failing marker, and `g.record_` is again as `fill` left it.
  T record = g.record_;
  g.set(walked[k], failing);
  std::swap(record, g.record_);
  const value written = config::to_json_value(record);
  auto r = run_sync(interpolate_record(record, g.context_));
  ++tally.failures;
  ASSERT_FALSE(r);
  // A required setting names itself and the marker after the reason.
  Messages expected_error{"fail::" + std::to_string(walked[k])};
  // Slots are collected from the filled record because the walk has already emptied the failing
  // text in `record`. Each required slot adds one message after the reason; other slots add none,
  // and the comparison below covers order and number.
  std::vector<config::MarkedSlot> failing_slot;
  g.info_.fields[walked[k]].collect_marked(&g.record_, failing_slot);  // the field as filled
  for (const auto& slot : failing_slot) {
    if (const auto* required = std::get_if<config::RequiredText>(&slot)) {
      expected_error.push_back(unresolved_required_marker(required->setting, failing));
    }
  }
  EXPECT_EQ(r.error(), expected_error);
  const value partial = config::to_json_value(record);
  for (std::size_t j = 0; j < walked.size(); ++j) {
    const auto key = g.info_.fields[walked[j]].key;
    SCOPED_TRACE(std::string(key));
    // The baseline is the record just before the failing walk, so field k starts from the failing
    // marker and not from its usual one.
    const value& was = written.as_object().at(key);
    value expected = was;
    if (j < k) expected = replaced(was, marker(walked[j]), resolved(walked[j]));
    if (j == k) expected = replaced(was, failing, "");
    EXPECT_EQ(partial.as_object().at(key), expected);
  }
}

// The comma fold runs the types one after another in the order listed, so the plain counters in
// `tally` need no locking.
template <class... T>
void check_types() {
  (check_type<T>(), ...);
}

TEST(ValueResolution, GeneratedOverTheConfigurationTypes) {
  using namespace corvane::config;
  // A configuration type is covered just by being named here. It needs a record_info(), a default
  // constructor and a copy constructor.
  check_types<Action, Assert, config::Test, HttpRequest, Transform, Email, EmailSmtp, EmailAttachment,
              StateSet, StateSeen, StateGet, LogMessage, CompareValueTarget,
              CompareValueFilePath, IsValidHmacConfig, IsValidTotpConfig, JwtVerifyConfig,
              AgentAction, AgentMcpServer, AgentMemory, CodeConfig, Sftp, DocumentOperation,
              Discover, DiscoverDns, DiscoverDocker, DiscoverKubernetes, DiscoverFilter,
              CommandRun, CommandParse, CommandRegex, Google, Aws, AwsUploadObject,
              AwsGetSignedUploadUrl, GoogleUploadObject, GoogleGetSignedUploadUrl, CreateToken,
              VerifySignature, WaitForCallback, WsPublish, MqttPublish, EmitMetric, OnlyNew,
              ActionResponse, Idempotency, Pagination, MultipartFile, MultipartText, ReadJWT,
              TransformPasswordGen, GenerateBytes, EncryptValue, DecryptValue, CustomTransform,
              TransformAggregate, TransformCompress, TransformDecompress, TransformExtractArray,
              TransformFilterSearch, TransformFlatten, TransformMath, TransformParsePdf,
              TransformParseXlsx, TransformReplaceValues, TransformTotp, ExtractWithCss,
              ExtractWithRegex, HmacSign, AddJWT, BcryptTransform, FieldType, VerifySchema,
              ContainsAny, ContainsAdv>();
  // The generation must have reached the fields: hundreds resolved, the excluded ones seen, and
  // a failing walk for most types.
  EXPECT_GT(tally.walked, 300u);
  // These are lower bounds, so new fields and types do not disturb them; removing excluded fields
  // may bring this count below nine.
  EXPECT_GE(tally.left, 9u);
  EXPECT_GT(tally.failures, 50u);
}

// The walk above must have had work to do: a resolved field, an excluded one and a map name.
TEST(ValueResolution, ActionCoversResolvedExcludedAndMapNames) {
  // interpolate_record changes the record it is given, unlike resolve_shared, so the results are
  // read from `g.record_` itself.
  Generated<config::Action> g;
  g.fill();
  auto out = run_sync(interpolate_record(g.record_, g.context_));
  ASSERT_TRUE(out);
  ASSERT_TRUE(g.record_.url && g.record_.input && g.record_.lookup_inherit_jq);
  EXPECT_EQ(*g.record_.url, resolved(g.info_.field_index("url")));
  EXPECT_EQ(*g.record_.input, marker(g.info_.field_index("input")));
  // `set` used the same marker as key and value. Finding the entry under the unresolved marker
  // shows that the key was left alone, and the value under it must be resolved.
  const std::string jq_marker = marker(g.info_.field_index("lookup_inherit_jq"));
  ASSERT_TRUE(g.record_.lookup_inherit_jq->contains(jq_marker));
  EXPECT_EQ(g.record_.lookup_inherit_jq->at(jq_marker),
            resolved(g.info_.field_index("lookup_inherit_jq")));
}

// Compiles the text exactly as given and ignores the kind of check, so `pattern()` returns the
// source text and can be compared directly.
config::CompiledRegex compile_for_test(config::PatternCheck, const std::string& text) {
  return std::make_shared<const re2::RE2>(text);
}

TEST(ValueResolution, ResolvedPatternIsRebuiltOnTheCopyOnly) {
  config::set_pattern_compiler(&compile_for_test);
  Generated<config::Test> g;
  // `fill` is not called here; the S result exists from construction, and its `f1` turns this text
  // into `^v1$`.
  g.record_.regex = "^a|S::f1|$";
  g.record_.like = "plain";
  // Compiles the patterns while the marker is still in the text. The shared value thus starts with
  // a compiled pattern of its own, which the last check expects to find unchanged.
  config::rebuild_patterns(g.record_);
  auto shared = std::make_shared<const config::Test>(g.record_);
  auto out = run_sync(resolve_shared(shared, g.context_));
  // The compiler is cleared before the first ASSERT, since an early return would otherwise leave
  // it set for later tests.
  config::set_pattern_compiler(nullptr);
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->compiled_regex && (*out)->compiled_like);
  EXPECT_EQ((*out)->compiled_regex->pattern(), "^v1$");
  EXPECT_TRUE(RE2::FullMatch("v1", *(*out)->compiled_regex));
  EXPECT_EQ((*out)->compiled_like->pattern(), "plain");
  EXPECT_EQ(shared->compiled_regex->pattern(), "^a|S::f1|$");
}

// The first text resolves and the second fails, which leaves the nested test partly resolved. Its
// compiled regex must match the new text even though the walk returned an error.
TEST(ValueResolution, PatternsFollowTheTextsAlsoAfterAFailure) {
  config::set_pattern_compiler(&compile_for_test);
  Generated<config::Assert> g;
  config::Test test;
  test.regex = "^a|S::f1|$";
  test.semver_matches = "a|fail::late|";
  // Has to run before the test is copied into the block, so that the block starts with a pattern
  // compiled from the unresolved text. Without it the last check could not tell a rebuilt pattern
  // from one compiled for the first time.
  config::rebuild_patterns(test);
  g.record_.tests = std::vector<config::Test>{test};
  // The block is used as the walk leaves it: the resolved regex must not run its old pattern.
  auto out = run_sync(interpolate_action_block(g.record_, g.context_));
  config::set_pattern_compiler(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Messages{"fail::late"});
  const auto& resolved_test = g.record_.tests->front();
  EXPECT_EQ(resolved_test.regex, "^v1$");
  // The failing text is emptied, not left as a marker, just as in the generated walk.
  EXPECT_EQ(resolved_test.semver_matches, "");
  ASSERT_TRUE(resolved_test.compiled_regex);
  EXPECT_EQ(resolved_test.compiled_regex->pattern(), "^v1$");
}

}  // namespace
