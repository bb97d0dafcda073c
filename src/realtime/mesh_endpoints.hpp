#pragma once
// The receiving side of the mesh's four internal endpoints: a peer's realtime publish, its channel
// announcement, a presence question and an MQTT publish, each delivered on this node only (nothing
// received here is forwarded again). Both HTTP servers check the mesh token first and hand the
// body over. A publish whose id arrived before for the same organization and kind (another
// attempt of one delivery, among that organization's last 8192 ids and the node's last 65536) is
// answered as delivered and not published again.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::realtime {

struct MeshReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The answer of a request to `path` (one of the four mesh paths): 200 with {"delivered":n},
// "ok" or the members; 400 with the reader's message, or "bad payload_b64: " and the decoder's.
boost::asio::awaitable<MeshReply> answer_mesh_request(std::string path, std::string body);

}  // namespace corvane::realtime
