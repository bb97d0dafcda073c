#pragma once
// A loopback MongoDB server for the document driver's tests, speaking the wire protocol a client
// library needs: the OP_QUERY handshake (isMaster / hello), then OP_MSG commands (ping, hello,
// saslStart (a PLAIN login taken at once), find, getMore, killCursors, aggregate with $match
// stages, insert, update with $set or a replacement, delete, findAndModify, endSessions) over an in-memory store whose filters test
// equality of top-level members. It can answer a command with an error, fail a cursor on its
// next getMore, and records every command document it received (kind-1 sequences folded in) so
// tests can check what the client sent; it can also answer as a replica set's primary. Documents
// go in and come out through libbson's own Extended JSON reader and canonical writer, so tests
// see exact BSON types.

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "support/loopback_listener.hpp"

namespace corvane::databases::testing {

class MongoPeer {
 public:
  MongoPeer();
  ~MongoPeer();
  MongoPeer(const MongoPeer&) = delete;
  MongoPeer& operator=(const MongoPeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // A connection string for the peer with short server-selection and socket limits.
  std::string url() const;
  // The same with a PLAIN login (any user and password is taken), as a run on a node with the
  // egress policy needs.
  std::string login_url() const;

  // Stores documents given as Extended JSON (libbson's reader) in "db.collection".
  void insert(std::string_view ns, std::string_view extended_json);
  // The stored documents of "db.collection" in libbson's canonical Extended JSON, parsed.
  std::vector<boost::json::value> stored(std::string_view ns) const;
  // Every recorded command whose first member is `name`, in canonical Extended JSON, parsed.
  std::vector<boost::json::value> commands(std::string_view name) const;
  // How many commands of any kind arrived (the handshake excluded).
  std::size_t command_count() const;
  // How many connections the peer accepted.
  std::size_t connections() const;

  // The next command named `name` is answered with {ok: 0, errmsg, code}, `after` it arrived.
  void fail_next(std::string name, std::int32_t code, std::string message,
                 std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // The next getMore fails with {ok: 0, errmsg: "cursor broke", code: 43}.
  void fail_next_get_more() { fail_next("getMore", 43, "cursor broke"); }
  // From now on the handshake answers as the primary ("host:port", the first member) of the
  // replica set "rs" with these members, so that a client discovers the others.
  void announce_members(std::vector<std::string> members);

 private:
  struct Cursor {
    std::string ns;
    std::vector<std::string> rest;  // raw BSON documents not yet returned
  };
  struct Failure {
    std::int32_t code;
    std::string message;
    std::chrono::milliseconds after;
  };

  void serve(int fd);
  std::vector<std::string> members() const;
  std::string answer(const bson_t& command);  // raw BSON of the reply document

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> store_;  // ns -> raw documents
  std::vector<std::string> commands_;                                   // raw command documents
  std::map<std::int64_t, Cursor> cursors_;
  std::int64_t next_cursor_ = 1000;
  std::map<std::string, Failure, std::less<>> failures_;
  std::int32_t next_connection_ = 1;
  std::vector<std::string> members_;
  corvane::testing::ThreadedListener listener_;  // last: it serves from the members above
};

}  // namespace corvane::databases::testing
