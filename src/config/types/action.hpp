#pragma once
// One step of an interface's pipeline: what it does (HTTP, SQL, documents, e-mail, state, code, an
// agent, a lookup over nested actions, a delay, a callback wait, a publish, a metric, a command),
// where its input comes from, when it runs, how it is retried, logged and hidden, and what it
// answers. Every field is optional and no default is filled in when reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/action_response.hpp"
#include "config/types/agent_action.hpp"
#include "config/types/assert.hpp"
#include "config/types/aws.hpp"
#include "config/types/code_config.hpp"
#include "config/types/command_run.hpp"
#include "config/types/conditional_input.hpp"
#include "config/types/discover.hpp"
#include "config/types/document_operation.hpp"
#include "config/types/email.hpp"
#include "config/types/emit_metric.hpp"
#include "config/types/google.hpp"
#include "config/types/http_request.hpp"
#include "config/types/log_message.hpp"
#include "config/types/mqtt_publish.hpp"
#include "config/types/only_new.hpp"
#include "config/types/retry.hpp"
#include "config/types/run_condition.hpp"
#include "config/types/sftp.hpp"
#include "config/types/state_get.hpp"
#include "config/types/state_seen.hpp"
#include "config/types/state_set.hpp"
#include "config/types/transform.hpp"
#include "config/types/wait_for_callback.hpp"
#include "config/types/ws_publish.hpp"

namespace corvane::config {

// The JavaScript step of an action: the script alone, or the script with its options.
struct CodeAction : std::variant<std::string, Box<CodeConfig>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "CodeAction";
  static const SchemaDocs schema_docs;
  bool operator==(const CodeAction&) const = default;
};

// The script itself is never resolved; only the options of the full form may hold markers.
template <>
struct MarkWalker<CodeAction> {
  static void collect(CodeAction& v, std::vector<MarkedSlot>& out) {
    if (auto* full = std::get_if<Box<CodeConfig>>(&v)) collect_marked(*full, out);
  }
};

// The state operation of an action, written as a one-key mapping naming the operation.
struct StateAction : std::variant<StateGet, StateSet, StateSet, StateGet, StateSeen> {
  using variant::variant;
  static constexpr std::string_view choice_name = "StateAction";
  static const SchemaDocs schema_docs;
  static constexpr std::array<std::string_view, 5> tags{"get", "set", "advance", "delete", "seen"};
  bool operator==(const StateAction&) const = default;
};

struct Action;
using ActionList = std::vector<Action>;
using LogList = std::vector<LogMessage>;
using TextMap = NameMap<std::string>;

// The nested actions of a lookup: a present key always gives a list (an empty YAML value an empty
// list, a JSON null a type error), and the list's names are unique and every action in it with
// nested actions of its own names a lookup.
Status read_nested_actions(Deserializer& d, std::optional<ActionList>& out);
class InterfaceActions;
// An interface's own action list, checked by the same rules with the interface's messages.
Status read_interface_actions(Deserializer& d, InterfaceActions& out);

// `query` is never resolved as text: its run-time markers become bound parameters of the
// statement (databases/query_markers.hpp), so no request value becomes SQL.
#define ACTION_FIELDS(F)                                                                           \
  F(std::optional<bool>, replayable, .omit_when_absent().none_when_short())                        \
  F(std::optional<boost::json::value>, timeout, .omit_when_absent())                               \
  F(std::optional<std::string>, input,                                                             \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<std::vector<std::string>>, input_fallbacks,                                      \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<ConditionalInput>, conditional_input,                                            \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<LogList>, pre_log, )                                                             \
  F(std::optional<LogList>, post_log, )                                                            \
  F(std::optional<LogList>, error_log, )                                                           \
  F(std::optional<LogList>, success_log, )                                                         \
  F(std::optional<LogList>, retry_log, )                                                           \
  F(HeapOptional<Retry>, retry, .omit_when_absent().resolution(Resolution::Never))                 \
  F(std::optional<std::string>, lookup, .omit_when_absent()                                        \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<boost::json::value>, item_timeout, .omit_when_absent().alias("lookup_timeout"))  \
  F(std::optional<std::uint64_t>, lookup_concurrency, .omit_when_absent()                          \
    .schema_as<std::optional<Usize>>())                                                            \
  F(std::optional<bool>, lookup_partition, .omit_when_absent())                                    \
  F(std::optional<TextMap>, lookup_inherit_jq, .omit_when_absent())                                \
  F(std::optional<TextMap>, lookup_inherit, .omit_when_absent()                                    \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<ActionList>, actions, .reader(read_nested_actions).none_when_short()             \
    .omit_when_absent()                                                                            \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<boost::json::value>, json_output, .omit_when_absent().alias("input_json"))       \
  F(HeapOptional<CommandRun>, command, .omit_when_absent())                                        \
  F(std::optional<bool>, output_stdout, .omit_when_absent())                                       \
  F(HeapOptional<HttpRequest>, http, )                                                             \
  F(std::optional<std::string>, database, .omit_when_absent())                                     \
  F(HeapOptional<Google>, google, .omit_when_absent())                                             \
  F(HeapOptional<Aws>, aws, .omit_when_absent())                                                   \
  F(HeapOptional<StateAction>, state, .omit_when_absent())                                         \
  F(HeapOptional<Sftp>, sftp, .omit_when_absent())                                                 \
  F(HeapOptional<OnlyNew>, only_new, .omit_when_absent())                                          \
  F(HeapOptional<Discover>, discover, .omit_when_absent())                                         \
  F(std::optional<boost::json::value>, delay, .omit_when_absent())                                 \
  F(HeapOptional<WaitForCallback>, wait_for_callback, .omit_when_absent())                         \
  F(HeapOptional<Email>, email, .omit_when_absent())                                               \
  F(HeapOptional<EmitMetric>, emit_metric, .omit_when_absent())                                    \
  F(HeapOptional<WsPublish>, ws_publish, .omit_when_absent())                                      \
  F(HeapOptional<MqttPublish>, mqtt_publish, .omit_when_absent())                                  \
  F(HeapOptional<AgentAction>, agent, .omit_when_absent())                                         \
  F(std::optional<CodeAction>, code, .omit_when_absent())                                          \
  F(std::optional<std::string>, action, .omit_when_absent())                                       \
  F(std::optional<RunCondition>, depends_on, .omit_when_absent().alias("run_when_finished"))       \
  F(std::optional<RunCondition>, run_when_succeeded, .omit_when_absent())                          \
  F(std::optional<RunCondition>, run_when_failed, .omit_when_absent())                             \
  F(std::optional<Assert>, run_on_assertion, .omit_when_absent())                                  \
  F(std::optional<std::vector<boost::json::value>>, params, .omit_when_absent())                   \
  F(std::optional<std::vector<Transform>>, post_transforms, .omit_when_absent()                    \
    .resolution(Resolution::Excluded))                                                             \
  F(std::optional<std::string>, name, .omit_when_absent())                                         \
  F(std::optional<std::string>, description, .omit_when_absent())                                  \
  F(std::optional<std::string>, query, .omit_when_absent().resolution(Resolution::Never))          \
  F(std::optional<bool>, multi, .omit_when_absent())                                               \
  F(std::optional<std::string>, url, .omit_when_absent())                                          \
  F(std::optional<std::string>, conn_string, .omit_when_absent())                                  \
  F(std::optional<std::string>, output, .omit_when_absent())                                       \
  F(std::optional<Assert>, assert_, .omit_when_absent().key("assert"))                             \
  F(HeapOptional<DocumentOperation>, document_operation, .omit_when_absent())                      \
  F(std::optional<bool>, hide_action, .omit_when_absent())                                         \
  F(std::optional<bool>, hide_data_on_success, .omit_when_absent())                                \
  F(std::optional<bool>, hide_data_on_error, .omit_when_absent())                                  \
  F(std::optional<bool>, hide_data_on_empty, .omit_when_absent())                                  \
  F(std::optional<bool>, hide_errors, .omit_when_absent())                                         \
  F(std::optional<bool>, hide_metrics, .omit_when_absent())                                        \
  F(HeapOptional<ActionResponse>, response_on_success, .omit_when_absent()                         \
    .resolution(Resolution::Excluded))                                                             \
  F(HeapOptional<ActionResponse>, response_on_error, .omit_when_absent()                           \
    .resolution(Resolution::Excluded))

struct Action {
  CORVANE_RECORD_FIELDS(ACTION_FIELDS)
  // Set when the execution plan is compiled, never read from a document: whether the action's
  // values, and its post-transforms, hold template markers.
  std::optional<bool> needs_interpolation;
  std::optional<bool> post_transforms_need_interpolation;

  bool operator==(const Action&) const = default;
};

// An interface's action list. It reads, writes, compares and copies (deeply) as a list of actions,
// but keeps them in one block that the runs of the interface share: `share(i)` is a counted
// pointer to the action in place, so an action is held once however many runs hold it. Changing
// the list while such pointers are out gives it a block of its own first; they keep the old one.
class InterfaceActions {
 public:
  using value_type = Action;
  using const_iterator = ActionList::const_iterator;
  using iterator = ActionList::iterator;

  InterfaceActions() = default;
  InterfaceActions(ActionList list);  // NOLINT: converts like the list
  InterfaceActions(std::initializer_list<Action> list) : InterfaceActions(ActionList(list)) {}
  InterfaceActions(const InterfaceActions& other);
  InterfaceActions(InterfaceActions&& other) noexcept = default;
  InterfaceActions& operator=(const InterfaceActions& other);
  InterfaceActions& operator=(InterfaceActions&& other) noexcept = default;
  InterfaceActions& operator=(ActionList list);

  const ActionList& list() const { return list_ ? *list_ : empty_list(); }
  operator const ActionList&() const { return list(); }  // NOLINT: reads as the list
  // The list to change, its own block first if any action of it is shared.
  ActionList& edit();

  // The action at `index` for as long as the pointer lives, whatever becomes of this list.
  std::shared_ptr<const Action> share(std::size_t index) const;

  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  const Action& operator[](std::size_t i) const { return list()[i]; }
  const Action& front() const { return list().front(); }
  const Action& back() const { return list().back(); }
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  Action& operator[](std::size_t i) { return edit()[i]; }
  Action& front() { return edit().front(); }
  Action& back() { return edit().back(); }
  void push_back(Action action) { edit().push_back(std::move(action)); }
  template <class... Args>
  Action& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void resize(std::size_t n) { edit().resize(n); }
  void reserve(std::size_t n) { edit().reserve(n); }
  void clear() { edit().clear(); }

  friend bool operator==(const InterfaceActions& a, const InterfaceActions& b) {
    return a.list() == b.list();
  }
  friend bool operator==(const InterfaceActions& a, const ActionList& b) { return a.list() == b; }

 private:
  static const ActionList& empty_list();

  std::shared_ptr<ActionList> list_;
};

template <>
struct ValueReader<InterfaceActions> {
  static Status read(Deserializer& d, InterfaceActions& out) { return read_value(d, out.edit()); }
};

template <>
struct ValueWriter<InterfaceActions> {
  static WriteStatus write(Serializer& s, const InterfaceActions& v) {
    return write_value(s, v.list());
  }
};

template <>
struct SchemaOf<InterfaceActions> {
  static boost::json::value schema(SchemaBuilder& b) { return schema_of<ActionList>(b); }
};

template <>
struct MarkWalker<InterfaceActions> {
  static void collect(InterfaceActions& v, std::vector<MarkedSlot>& out) {
    collect_marked(v.edit(), out);
  }
};

}  // namespace corvane::config
