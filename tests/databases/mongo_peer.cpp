#include "databases/mongo_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/json.hpp>

#include "support/loopback_listener.hpp"

namespace corvane::databases::testing {

namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;

std::string raw(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

// A read-only view of raw BSON bytes. A static bson_t points into itself, so a copy is made
// afresh from the bytes.
struct View {
  const std::uint8_t* data;
  std::uint32_t len;
  bson_t doc;
  View(const std::uint8_t* d, std::uint32_t l) : data(d), len(l) { bson_init_static(&doc, d, l); }
  explicit View(const std::string& bytes)
      : View(reinterpret_cast<const std::uint8_t*>(bytes.data()),
             static_cast<std::uint32_t>(bytes.size())) {}
  View(const View& other) : View(other.data, other.len) {}
  View& operator=(const View&) = delete;
};

// The document or array member `key` of a document, viewed in place.
std::optional<View> member_doc(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &len, &data);
  } else {
    return std::nullopt;
  }
  return View(data, len);
}

// The documents of the array member `key`, viewed in place; none when it is absent.
std::vector<View> documents_in(const bson_t& doc, const char* key) {
  std::vector<View> out;
  auto list = member_doc(doc, key);
  if (!list) return out;
  bson_iter_t it;
  bson_iter_init(&it, &list->doc);
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    bson_iter_document(&it, &len, &data);
    out.emplace_back(data, len);
  }
  return out;
}

std::string text_of(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  return bson_iter_utf8(&it, nullptr);
}

std::optional<std::int64_t> number_of(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
  return bson_iter_as_int64(&it);
}

bool flag_of(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key) && bson_iter_as_bool(&it);
}

bool same_value(const bson_iter_t& a, const bson_iter_t& b) {
  if (BSON_ITER_HOLDS_NUMBER(&a) && BSON_ITER_HOLDS_NUMBER(&b)) {
    return bson_iter_as_double(&a) == bson_iter_as_double(&b);
  }
  bson_t x = BSON_INITIALIZER;
  bson_t y = BSON_INITIALIZER;
  bson_append_iter(&x, "v", 1, &a);
  bson_append_iter(&y, "v", 1, &b);
  const bool equal = bson_equal(&x, &y);
  bson_destroy(&x);
  bson_destroy(&y);
  return equal;
}

// Equality of every top-level member of the filter.
bool matches(const std::string& stored, const bson_t* filter) {
  if (!filter) return true;
  View doc(stored);
  bson_iter_t f;
  bson_iter_init(&f, filter);
  while (bson_iter_next(&f)) {
    bson_iter_t d;
    if (!bson_iter_init_find(&d, &doc.doc, bson_iter_key(&f)) || !same_value(d, f)) return false;
  }
  return true;
}

// The document after an update: $set members replaced (other operators ignored), or the
// replacement with the old `_id`.
std::string applied(const std::string& stored, const bson_t& update) {
  View doc(stored);
  bson_iter_t first;
  bson_t out = BSON_INITIALIZER;
  if (bson_iter_init(&first, &update) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$') {
    std::optional<View> set = member_doc(update, "$set");
    bson_iter_t it;
    bson_iter_init(&it, &doc.doc);
    while (bson_iter_next(&it)) {
      bson_iter_t skip;
      if (set && bson_iter_init_find(&skip, &set->doc, bson_iter_key(&it))) continue;
      bson_append_iter(&out, nullptr, 0, &it);
    }
    if (set) bson_concat(&out, &set->doc);
  } else {
    bson_iter_t id;
    if (bson_iter_init_find(&id, &doc.doc, "_id")) bson_append_iter(&out, nullptr, 0, &id);
    bson_iter_t it;
    bson_iter_init(&it, &update);
    while (bson_iter_next(&it)) {
      if (std::strcmp(bson_iter_key(&it), "_id") != 0) bson_append_iter(&out, nullptr, 0, &it);
    }
  }
  std::string result = raw(&out);
  bson_destroy(&out);
  return result;
}

// The new document of an upsert: the filter's `_id` (or a new ObjectId) and its plain members,
// then the update applied.
std::string upserted(const bson_t& filter, const bson_t& update) {
  bson_t seed = BSON_INITIALIZER;
  bson_iter_t id;
  if (bson_iter_init_find(&id, &filter, "_id")) {
    bson_append_iter(&seed, nullptr, 0, &id);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(&seed, "_id", &oid);
  }
  bson_iter_t it;
  bson_iter_init(&it, &filter);
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), "_id") != 0 && bson_iter_key(&it)[0] != '$') {
      bson_append_iter(&seed, nullptr, 0, &it);
    }
  }
  std::string out = applied(raw(&seed), update);
  bson_destroy(&seed);
  return out;
}

void append_docs(bson_t* parent, const char* key, const std::vector<std::string>& docs) {
  bson_t list;
  bson_append_array_begin(parent, key, -1, &list);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    View v(docs[i]);
    BSON_APPEND_DOCUMENT(&list, std::to_string(i).c_str(), &v.doc);
  }
  bson_append_array_end(parent, &list);
}

boost::json::value canonical(const std::string& bytes) {
  View v(bytes);
  std::size_t len = 0;
  char* text = bson_as_canonical_extended_json(&v.doc, &len);
  auto parsed = boost::json::parse(std::string_view(text, len));
  bson_free(text);
  return parsed;
}

std::int32_t le32(const char* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

void append_members(bson_t* reply, const std::vector<std::string>& members) {
  if (members.empty()) return;
  BSON_APPEND_UTF8(reply, "setName", "rs");
  BSON_APPEND_INT32(reply, "setVersion", 1);
  BSON_APPEND_UTF8(reply, "me", members.front().c_str());
  BSON_APPEND_UTF8(reply, "primary", members.front().c_str());
  bson_t hosts;
  BSON_APPEND_ARRAY_BEGIN(reply, "hosts", &hosts);
  for (std::size_t i = 0; i < members.size(); ++i) {
    BSON_APPEND_UTF8(&hosts, std::to_string(i).c_str(), members[i].c_str());
  }
  bson_append_array_end(reply, &hosts);
}

std::string hello_reply(std::int32_t connection, const std::vector<std::string>& members) {
  bson_t r = BSON_INITIALIZER;
  append_members(&r, members);
  BSON_APPEND_BOOL(&r, "helloOk", true);
  BSON_APPEND_BOOL(&r, "ismaster", true);
  BSON_APPEND_BOOL(&r, "isWritablePrimary", true);
  BSON_APPEND_INT32(&r, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(&r, "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(&r, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(&r, "localTime", bson_get_monotonic_time() / 1000);
  BSON_APPEND_INT32(&r, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(&r, "connectionId", connection);
  BSON_APPEND_INT32(&r, "minWireVersion", 0);
  BSON_APPEND_INT32(&r, "maxWireVersion", 17);
  BSON_APPEND_BOOL(&r, "readOnly", false);
  BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  std::string out = raw(&r);
  bson_destroy(&r);
  return out;
}

bool is_hello(std::string_view name) {
  return name == "hello" || name == "isMaster" || name == "ismaster";
}

}  // namespace

MongoPeer::MongoPeer() : listener_([this](int fd) { serve(fd); }) {}

MongoPeer::~MongoPeer() { listener_.stop(); }

void MongoPeer::announce_members(std::vector<std::string> members) {
  std::lock_guard lock(mutex_);
  members_ = std::move(members);
}

std::vector<std::string> MongoPeer::members() const {
  std::lock_guard lock(mutex_);
  return members_;
}

std::string MongoPeer::url() const {
  return "mongodb://127.0.0.1:" + std::to_string(listener_.port()) +
         "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000&socketTimeoutMS=10000";
}

std::string MongoPeer::login_url() const {
  return "mongodb://app:secret@127.0.0.1:" + std::to_string(listener_.port()) +
         "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000&socketTimeoutMS=10000"
         "&authMechanism=PLAIN&authSource=%24external";
}

void MongoPeer::insert(std::string_view ns, std::string_view extended_json) {
  auto list = boost::json::parse(extended_json);
  std::lock_guard lock(mutex_);
  auto& docs = store_[std::string(ns)];
  for (const auto& element : list.as_array()) {
    const std::string text = boost::json::serialize(element);
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     static_cast<ssize_t>(text.size()), &error);
    if (!doc) std::abort();
    docs.push_back(raw(doc));
    bson_destroy(doc);
  }
}

std::vector<boost::json::value> MongoPeer::stored(std::string_view ns) const {
  std::lock_guard lock(mutex_);
  std::vector<boost::json::value> out;
  auto found = store_.find(ns);
  if (found == store_.end()) return out;
  for (const auto& doc : found->second) out.push_back(canonical(doc));
  return out;
}

std::vector<boost::json::value> MongoPeer::commands(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<boost::json::value> out;
  for (const auto& command : commands_) {
    View v(command);
    bson_iter_t it;
    if (bson_iter_init(&it, &v.doc) && bson_iter_next(&it) && bson_iter_key(&it) == name) {
      out.push_back(canonical(command));
    }
  }
  return out;
}

std::size_t MongoPeer::command_count() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

std::size_t MongoPeer::connections() const { return listener_.accepted(); }

void MongoPeer::fail_next(std::string name, std::int32_t code, std::string message,
                          std::chrono::milliseconds after) {
  std::lock_guard lock(mutex_);
  failures_[std::move(name)] = Failure{code, std::move(message), after};
}

void MongoPeer::serve(int fd) {
  std::int32_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    connection = next_connection_++;
  }
  std::int32_t reply_id = 1;
  while (!listener_.stopping()) {
    char header[16];
    if (!corvane::testing::read_exactly(fd, header, sizeof header)) return;
    const std::int32_t length = le32(header);
    const std::int32_t request_id = le32(header + 4);
    const std::int32_t op_code = le32(header + 12);
    if (length < 16 || length > 48 * 1024 * 1024) return;
    std::string body(static_cast<std::size_t>(length - 16), '\0');
    if (!corvane::testing::read_exactly(fd, body.data(), body.size())) return;

    std::string answer_doc;
    std::string out;
    if (op_code == kOpQuery) {
      // flags, full collection name, skip, return count, then the query document.
      const std::size_t name_end = body.find('\0', 4);
      if (name_end == std::string::npos) return;
      answer_doc = hello_reply(connection, members());
      std::string payload;
      put32(payload, 0);                       // response flags
      payload.append(8, '\0');                 // cursor id
      put32(payload, 0);                       // starting from
      put32(payload, 1);                       // number returned
      payload += answer_doc;
      put32(out, static_cast<std::int32_t>(16 + payload.size()));
      put32(out, reply_id++);
      put32(out, request_id);
      put32(out, kOpReply);
      out += payload;
    } else if (op_code == kOpMsg) {
      const std::uint32_t flags = static_cast<std::uint32_t>(le32(body.data()));
      std::size_t end = body.size() - ((flags & 1u) ? 4 : 0);
      std::size_t at = 4;
      std::string command;
      std::vector<std::pair<std::string, std::vector<std::string>>> sequences;
      while (at < end) {
        const char kind = body[at++];
        if (kind == 0) {
          const std::int32_t size = le32(body.data() + at);
          command = body.substr(at, static_cast<std::size_t>(size));
          at += static_cast<std::size_t>(size);
        } else {
          const std::int32_t size = le32(body.data() + at);
          const std::size_t stop = at + static_cast<std::size_t>(size);
          std::size_t p = at + 4;
          const std::size_t name_end = body.find('\0', p);
          std::pair<std::string, std::vector<std::string>> sequence;
          sequence.first = body.substr(p, name_end - p);
          p = name_end + 1;
          while (p < stop) {
            const std::int32_t doc_size = le32(body.data() + p);
            sequence.second.push_back(body.substr(p, static_cast<std::size_t>(doc_size)));
            p += static_cast<std::size_t>(doc_size);
          }
          sequences.push_back(std::move(sequence));
          at = stop;
        }
      }
      View base(command);
      bson_t folded = BSON_INITIALIZER;
      bson_concat(&folded, &base.doc);
      for (const auto& [name, docs] : sequences) append_docs(&folded, name.c_str(), docs);
      bson_iter_t first;
      std::string name;
      if (bson_iter_init(&first, &folded) && bson_iter_next(&first)) name = bson_iter_key(&first);
      if (is_hello(name)) {
        answer_doc = hello_reply(connection, members());
      } else {
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(raw(&folded));
        }
        answer_doc = answer(folded);
      }
      bson_destroy(&folded);
      std::string payload;
      put32(payload, 0);
      payload += '\0';
      payload += answer_doc;
      put32(out, static_cast<std::int32_t>(16 + payload.size()));
      put32(out, reply_id++);
      put32(out, request_id);
      put32(out, kOpMsg);
      out += payload;
    } else {
      return;
    }
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

std::string MongoPeer::answer(const bson_t& command) {
  bson_iter_t first;
  bson_iter_init(&first, &command);
  bson_iter_next(&first);
  const std::string name = bson_iter_key(&first);
  const std::string collection = BSON_ITER_HOLDS_UTF8(&first) ? bson_iter_utf8(&first, nullptr) : "";
  const std::string ns = text_of(command, "$db") + "." + collection;

  bson_t r = BSON_INITIALIZER;
  auto finish = [&r] {
    std::string out = raw(&r);
    bson_destroy(&r);
    return out;
  };
  std::unique_lock lock(mutex_);
  if (auto failure = failures_.find(name); failure != failures_.end()) {
    BSON_APPEND_DOUBLE(&r, "ok", 0.0);
    BSON_APPEND_UTF8(&r, "errmsg", failure->second.message.c_str());
    BSON_APPEND_INT32(&r, "code", failure->second.code);
    BSON_APPEND_UTF8(&r, "codeName", "Failed");
    const auto after = failure->second.after;
    failures_.erase(failure);
    lock.unlock();
    std::this_thread::sleep_for(after);
    return finish();
  }
  auto cursor_reply = [&](const std::string& cursor_ns, std::vector<std::string> docs,
                          std::optional<std::int64_t> batch, bool single, const char* key) {
    std::vector<std::string> now = std::move(docs);
    std::vector<std::string> later;
    if (batch && *batch >= 0 && static_cast<std::size_t>(*batch) < now.size() &&
        (*batch > 0 || std::string_view(key) == "firstBatch")) {
      later.assign(now.begin() + *batch, now.end());
      now.resize(static_cast<std::size_t>(*batch));
    }
    std::int64_t id = 0;
    if (!later.empty() && !single) {
      id = next_cursor_++;
      cursors_[id] = Cursor{cursor_ns, std::move(later)};
    }
    bson_t cursor;
    BSON_APPEND_DOCUMENT_BEGIN(&r, "cursor", &cursor);
    append_docs(&cursor, key, now);
    BSON_APPEND_INT64(&cursor, "id", id);
    BSON_APPEND_UTF8(&cursor, "ns", cursor_ns.c_str());
    bson_append_document_end(&r, &cursor);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  };
  auto& docs = store_[ns];

  if (name == "ping" || name == "endSessions") {
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "saslStart") {
    // A PLAIN login (authMechanism=PLAIN) is taken at once, whatever it names.
    BSON_APPEND_INT32(&r, "conversationId", 1);
    BSON_APPEND_BOOL(&r, "done", true);
    bson_append_binary(&r, "payload", -1, BSON_SUBTYPE_BINARY, nullptr, 0);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "find") {
    auto filter = member_doc(command, "filter");
    std::vector<std::string> found;
    for (const auto& doc : docs) {
      if (matches(doc, filter ? &filter->doc : nullptr)) found.push_back(doc);
    }
    const std::int64_t skip = number_of(command, "skip").value_or(0);
    found.erase(found.begin(), found.begin() + std::min<std::size_t>(skip, found.size()));
    if (auto limit = number_of(command, "limit"); limit && *limit != 0) {
      found.resize(std::min<std::size_t>(std::llabs(*limit), found.size()));
    }
    cursor_reply(ns, std::move(found), number_of(command, "batchSize"),
                 flag_of(command, "singleBatch"), "firstBatch");
  } else if (name == "aggregate") {
    std::vector<std::string> found = docs;
    for (const auto& stage : documents_in(command, "pipeline")) {
      if (auto match = member_doc(stage.doc, "$match")) {
        std::erase_if(found, [&](const std::string& d) { return !matches(d, &match->doc); });
      }
    }
    std::optional<std::int64_t> batch;
    if (auto cursor = member_doc(command, "cursor")) batch = number_of(cursor->doc, "batchSize");
    cursor_reply(ns, std::move(found), batch, false, "firstBatch");
  } else if (name == "getMore") {
    const std::int64_t id = bson_iter_as_int64(&first);
    auto found = cursors_.find(id);
    if (found == cursors_.end()) {
      BSON_APPEND_DOUBLE(&r, "ok", 0.0);
      BSON_APPEND_UTF8(&r, "errmsg", "cursor not found");
      BSON_APPEND_INT32(&r, "code", 43);
      return finish();
    }
    Cursor cursor = std::move(found->second);
    cursors_.erase(found);
    cursor_reply(cursor.ns, std::move(cursor.rest), number_of(command, "batchSize"), false,
                 "nextBatch");
  } else if (name == "killCursors") {
    if (auto ids = member_doc(command, "cursors")) {
      bson_iter_t it;
      bson_iter_init(&it, &ids->doc);
      while (bson_iter_next(&it)) cursors_.erase(bson_iter_as_int64(&it));
    }
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "insert") {
    bson_iter_t ordered_flag;
    const bool ordered =
        !bson_iter_init_find(&ordered_flag, &command, "ordered") || bson_iter_as_bool(&ordered_flag);
    std::int32_t n = 0;
    bson_t errors = BSON_INITIALIZER;
    std::int32_t error_count = 0;
    {
      const auto list = documents_in(command, "documents");
      for (std::int32_t index = 0; index < std::int32_t(list.size()); ++index) {
        const View& doc = list[std::size_t(index)];
        bson_iter_t id;
        bool duplicate = false;
        if (bson_iter_init_find(&id, &doc.doc, "_id")) {
          for (const auto& stored : docs) {
            View s(stored);
            bson_iter_t other;
            if (bson_iter_init_find(&other, &s.doc, "_id") && same_value(id, other)) duplicate = true;
          }
        }
        if (duplicate) {
          bson_t e;
          const std::string key = std::to_string(error_count++);
          BSON_APPEND_DOCUMENT_BEGIN(&errors, key.c_str(), &e);
          BSON_APPEND_INT32(&e, "index", index);
          BSON_APPEND_INT32(&e, "code", 11000);
          BSON_APPEND_UTF8(&e, "errmsg", "E11000 duplicate key error");
          bson_append_document_end(&errors, &e);
          if (ordered) break;
          continue;
        }
        docs.push_back(raw(&doc.doc));
        ++n;
      }
    }
    BSON_APPEND_INT32(&r, "n", n);
    if (error_count > 0) BSON_APPEND_ARRAY(&r, "writeErrors", &errors);
    bson_destroy(&errors);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "update") {
    std::int32_t n = 0;
    std::int32_t modified = 0;
    bson_t upserts = BSON_INITIALIZER;
    std::int32_t upsert_count = 0;
    {
      const auto list = documents_in(command, "updates");
      for (std::int32_t index = 0; index < std::int32_t(list.size()); ++index) {
        const View& spec = list[std::size_t(index)];
        auto q = member_doc(spec.doc, "q");
        auto u = member_doc(spec.doc, "u");
        if (!q || !u) continue;
        const bool multi = flag_of(spec.doc, "multi");
        std::int32_t matched = 0;
        for (auto& doc : docs) {
          if (!matches(doc, &q->doc)) continue;
          ++matched;
          std::string next = applied(doc, u->doc);
          if (next != doc) ++modified;
          doc = std::move(next);
          if (!multi) break;
        }
        n += matched;
        if (matched == 0 && flag_of(spec.doc, "upsert")) {
          docs.push_back(upserted(q->doc, u->doc));
          View fresh(docs.back());
          bson_iter_t id;
          bson_iter_init_find(&id, &fresh.doc, "_id");
          bson_t entry;
          const std::string key = std::to_string(upsert_count++);
          BSON_APPEND_DOCUMENT_BEGIN(&upserts, key.c_str(), &entry);
          BSON_APPEND_INT32(&entry, "index", index);
          bson_append_iter(&entry, "_id", 3, &id);
          bson_append_document_end(&upserts, &entry);
          ++n;
        }
      }
    }
    BSON_APPEND_INT32(&r, "n", n);
    BSON_APPEND_INT32(&r, "nModified", modified);
    if (upsert_count > 0) BSON_APPEND_ARRAY(&r, "upserted", &upserts);
    bson_destroy(&upserts);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "delete") {
    std::int32_t n = 0;
    {
      for (const auto& spec : documents_in(command, "deletes")) {
        auto q = member_doc(spec.doc, "q");
        const bool one = number_of(spec.doc, "limit").value_or(0) == 1;
        for (auto doc = docs.begin(); doc != docs.end();) {
          if (q && matches(*doc, &q->doc)) {
            doc = docs.erase(doc);
            ++n;
            if (one) break;
          } else {
            ++doc;
          }
        }
      }
    }
    BSON_APPEND_INT32(&r, "n", n);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else if (name == "findAndModify") {
    auto query = member_doc(command, "query");
    auto update = member_doc(command, "update");
    const bool remove = flag_of(command, "remove");
    const bool want_new = flag_of(command, "new");
    std::optional<std::string> value;
    bool existed = false;
    for (auto doc = docs.begin(); doc != docs.end(); ++doc) {
      if (!matches(*doc, query ? &query->doc : nullptr)) continue;
      existed = true;
      if (remove) {
        value = *doc;
        docs.erase(doc);
      } else if (update) {
        std::string next = applied(*doc, update->doc);
        value = want_new ? next : *doc;
        *doc = std::move(next);
      }
      break;
    }
    if (!existed && !remove && update && flag_of(command, "upsert")) {
      bson_t empty = BSON_INITIALIZER;
      docs.push_back(upserted(query ? query->doc : empty, update->doc));
      if (want_new) value = docs.back();
    }
    bson_t last;
    BSON_APPEND_DOCUMENT_BEGIN(&r, "lastErrorObject", &last);
    BSON_APPEND_INT32(&last, "n", existed ? 1 : 0);
    BSON_APPEND_BOOL(&last, "updatedExisting", existed && !remove);
    bson_append_document_end(&r, &last);
    if (value) {
      View v(*value);
      BSON_APPEND_DOCUMENT(&r, "value", &v.doc);
    } else {
      BSON_APPEND_NULL(&r, "value");
    }
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
  } else {
    BSON_APPEND_DOUBLE(&r, "ok", 0.0);
    BSON_APPEND_UTF8(&r, "errmsg", ("no such command: '" + name + "'").c_str());
    BSON_APPEND_INT32(&r, "code", 59);
    BSON_APPEND_UTF8(&r, "codeName", "CommandNotFound");
  }
  return finish();
}

}  // namespace corvane::databases::testing
