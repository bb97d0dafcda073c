// Multipart bodies from their three sources: the parts on the wire and the faults that end a form.

#include "http_client/multipart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_server.hpp"
#include "run_support.hpp"
#include "services.hpp"

namespace corvane::http_client {
namespace {

using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;
using testing::TempDir;

// One part as read back from the wire. A header the part lacks leaves its field empty, and data
// holds the raw bytes, which may include zeros.
struct WirePart {
  std::string disposition;
  std::string type;
  std::string data;
};

// Splits a multipart/form-data body at its boundary; enough for what curl writes.
std::vector<WirePart> split_form(const SeenRequest& req) {
  // The 9 is the length of "boundary=", and everything after it is taken as the boundary. The
  // parameter must therefore be present, unquoted and last in the header. In the body each
  // delimiter is that value with two more dashes in front.
  const auto ct = req.get("content-type");
  const auto b = ct.find("boundary=");
  const std::string boundary = "--" + ct.substr(b + 9);
  std::vector<WirePart> parts;
  std::size_t pos = req.body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // The closing delimiter is followed by "--" and ends the loop. Any other delimiter is followed
    // by a line end, which the next step skips.
    if (req.body.compare(pos, 2, "--") == 0) break;
    pos += 2;
    const auto head_end = req.body.find("\r\n\r\n", pos);
    const std::string head = req.body.substr(pos, head_end - pos);
    // The line end before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the data. With head_end at 50 and "FILE" as data, the data starts
    // at 54, next is 58, and the length is 58 - 50 - 4 = 4.
    const auto next = req.body.find("\r\n" + boundary, head_end);
    WirePart part;
    part.data = req.body.substr(head_end + 4, next - head_end - 4);
    std::size_t lp = 0;
    while (lp < head.size()) {
      auto le = head.find("\r\n", lp);
      // The head was cut before its blank line, so its last line has no line end to find. Taking
      // the head's size instead keeps that line and ends the loop after it.
      if (le == std::string::npos) le = head.size();
      const auto line = head.substr(lp, le - lp);
      if (line.starts_with("Content-Disposition: ")) part.disposition = line.substr(21);
      if (line.starts_with("Content-Type: ")) part.type = line.substr(14);
      lp = le + 2;
    }
    parts.push_back(part);
    // Skips only the line end, so that pos stands on the delimiter's first dash, as the top of the
    // loop expects.
    pos = next + 2;
  }
  return parts;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the path is returned.
std::filesystem::path temp_file(const TempDir& dir, const std::string& name,
                                const std::string& bytes) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Multipart, PartsFromAllThreeSourcesInOrder) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  const TempDir dir("multipart");
  const auto pdf = temp_file(dir, "report.pdf", "%PDF-1");
  const auto data = temp_file(dir, "data.bin", "FILE");
  auto r = get(server.url("/up"));
  r.multipart_form.emplace();
  r.multipart_form->emplace("f", "v");
  // The first file names no field, so its file name serves as the field name too; the second gives
  // "doc". The second also has both a path and b64, with different bytes, to show which one is
  // sent.
  r.multipart_files = std::vector<config::MultipartData>{
      config::MultipartFile{std::nullopt, "a.png", "AAEC", std::nullopt, std::nullopt},
      config::MultipartFile{data.string(), "b.txt", "AAEC", std::nullopt, "doc"},
      config::MultipartText{"k", "kv", "text/x-custom"},
  };
  // The file name on the text part must not reach the wire. "raw" has no name to guess a type
  // from, while "rep" gets its type from its path but sends no file name.
  r.multipart = std::vector<config::MultipartPart>{
      {"t", "text", std::nullopt, std::nullopt, "ignored.txt", std::nullopt},
      {"img", std::nullopt, "AAEC", std::nullopt, "photo.png", std::nullopt},
      {"raw", std::nullopt, "AAEC", std::nullopt, std::nullopt, std::nullopt},
      {"rep", std::nullopt, std::nullopt, pdf.string(), std::nullopt, std::nullopt},
  };
  auto out = call(r);
  ASSERT_TRUE(out) << out.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The default method looks at the configured body only, so a form alone goes out with GET.
  EXPECT_EQ(seen[0].method, "GET");
  auto parts = split_form(seen[0]);
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[0].disposition, "form-data; name=\"f\"");
  EXPECT_EQ(parts[0].data, "v");
  EXPECT_EQ(parts[1].disposition, "form-data; name=\"a.png\"; filename=\"a.png\"");
  EXPECT_EQ(parts[1].type, "image/png");
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  EXPECT_EQ(parts[1].data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(parts[2].disposition, "form-data; name=\"doc\"; filename=\"b.txt\"");
  EXPECT_EQ(parts[2].data, "FILE");  // the file wins over b64
  // The type follows the given name "b.txt", not the path "data.bin" that the bytes came from.
  EXPECT_EQ(parts[2].type, "text/plain");
  EXPECT_EQ(parts[3].type, "text/x-custom");
  EXPECT_EQ(parts[4].disposition, "form-data; name=\"t\"");
  EXPECT_EQ(parts[5].disposition, "form-data; name=\"img\"; filename=\"photo.png\"");
  EXPECT_EQ(parts[5].type, "image/png");
  EXPECT_EQ(parts[6].disposition, "form-data; name=\"raw\"");
  EXPECT_EQ(parts[6].type, "application/octet-stream");
  EXPECT_EQ(parts[7].disposition, "form-data; name=\"rep\"");
  EXPECT_EQ(parts[7].type, "application/pdf");
  EXPECT_EQ(parts[7].data, "%PDF-1");
}

// Calls add_multipart_parts directly, without a server, and compares the whole message, so a
// change of wording there breaks this test.
TEST(Multipart, FaultsEndTheForm) {
  const TempDir dir("multipart-faults");
  const auto data = temp_file(dir, "x.bin", "X");
  struct Case {
    std::function<void(config::HttpRequest&)> edit;
    bool managed;
    std::string message;
  };
  using P = config::MultipartPart;
  using F = config::MultipartFile;
  const std::string missing = "/nonexistent/cv/file.bin";
  const Case cases[] = {
      {[](auto& r) {
         // The first part is valid, so the message has to name the second, which is the one at
         // fault.
         r.multipart = std::vector<P>{{"ok", "v"}, {"two", "v", "AA=="}};
       },
       false,
       "multipart part 'two' has multiple source fields — use exactly one of: value, b64, "
       "file_path"},
      {[](auto& r) { r.multipart = std::vector<P>{{"none"}}; }, false,
       "multipart part 'none' requires one of: value, b64, file_path"},
      {[](auto& r) {
         r.multipart = std::vector<P>{{"b", std::nullopt, "!!"}};
       },
       false, "multipart part 'b': failed to decode b64"},
      {[&](auto& r) {
         r.multipart = std::vector<P>{{"f", std::nullopt, std::nullopt, missing}};
       },
       false, "multipart part 'f': failed to read file '" + missing + "'"},
      {[&](auto& r) {
         // This file exists and can be read, so only the managed flag can make the case fail.
         r.multipart = std::vector<P>{{"f", std::nullopt, std::nullopt, data.string()}};
       },
       true, "multipart file_path not allowed in managed mode"},
      {[](auto& r) {
         r.multipart =
             std::vector<P>{{"m", "v", std::nullopt, std::nullopt, std::nullopt, "bad type"}};
       },
       false, "multipart part 'm': invalid media type"},
      {[&](auto& r) {
         // The first entry's b64 is broken as well, yet the expected message is about the last
         // entry's path: in managed mode a path anywhere in the list is refused before anything is
         // decoded.
         r.multipart_files = std::vector<config::MultipartData>{
             F{std::nullopt, "a", "!!"}, F{std::nullopt, "b", "AA=="}, F{data.string(), "c"}};
       },
       true, "multipart file_path not allowed in managed mode"},
      {[](auto& r) {
         r.multipart_files = std::vector<config::MultipartData>{F{std::nullopt, "a"}};
       },
       false, "either file_path or b64 must be provided"},
      {[](auto& r) {
         r.multipart_files = std::vector<config::MultipartData>{F{std::nullopt, "a", "!!"}};
       },
       false, "failed to decode base64 data"},
      {[&](auto& r) {
         r.multipart_files = std::vector<config::MultipartData>{F{missing, "a"}};
       },
       false, "failed to read file"},
      {[](auto& r) {
         r.multipart_files =
             std::vector<config::MultipartData>{config::MultipartText{"k", "v", "no slash"}};
       },
       false, "failed to set mime_str for k"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty request and form, so no parts carry over from the one before.
    config::HttpRequest r{};
    c.edit(r);
    Form form;
    auto ok = add_multipart_parts(form, r, c.managed);
    ASSERT_FALSE(ok) << c.message;
    EXPECT_EQ(ok.error(), c.message);
  }
}

// An extension counts in either case and after a Windows path. Names without a known extension,
// dot names included, fall back to application/octet-stream.
TEST(Multipart, MediaTypeGuesses) {
  EXPECT_EQ(guess_media_type("photo.PNG"), "image/png");
  EXPECT_EQ(guess_media_type("C:\\data\\report.pdf"), "application/pdf");
  EXPECT_EQ(guess_media_type(".bashrc"), "application/octet-stream");
  EXPECT_EQ(guess_media_type(".."), "application/octet-stream");
  EXPECT_EQ(guess_media_type("noext"), "application/octet-stream");
  EXPECT_EQ(guess_media_type("a.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace corvane::http_client
