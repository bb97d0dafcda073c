#pragma once
// The head of an ordinary answer, written the way Beast's serializer writes it, so that the
// listener sends most answers as two buffers (this head and the body) without building a Beast
// message: no allocation per header and no serializer state per answer.

#include <string>

#include "http_server/http_types.hpp"

namespace corvane::http_server {

// Fills `out` with the status line, the headers in order (values trimmed of spaces and tabs),
// "Content-Length" (of the body, also for a HEAD answer, which is sent without it) and
// "Connection: close" when `keep` is false, and the blank line: the bytes Beast writes for the
// same answer. False, leaving `out` unspecified, for the answers Beast has to handle itself:
// HTTP/1.0, a status outside 200-999 or one without a body (204, 304), a header that frames or
// closes the answer itself (Content-Length, Transfer-Encoding, Connection), or a name or value too
// long for Beast's fields (oversized_header), which no answer can carry.
bool plain_answer_head(const HttpResponse& response, unsigned version, bool keep, std::string& out);

// The first header of `response` whose name or value is too long for any answer's head (over
// 65,533 bytes, more than Beast's fields hold); none when every header fits.
const HttpHeader* oversized_header(const HttpResponse& response);

}  // namespace corvane::http_server
