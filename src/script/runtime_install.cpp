/*
 * Downloads a runtime's worker program, verifies it and moves it into place. install_runtime
 * settles the name, the server address and the public key before any request, then asks the server
 * for a version if none was given. Downloads go through Fetcher::get, which applies the address
 * rule to every hop. Verification is a chain: the key checks the signature over the checksum file,
 * that file yields the digest, and the digest must match the worker. The worker is written to disk
 * once the chain holds, first under a temporary name and then renamed to the target. Failures come
 * back as messages for the person running the command.
 */
#include "script/runtime_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/file_text.hpp"
#include "core/hmac.hpp"
#include "core/http_status.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "http_client/fetch.hpp"

namespace corvane::script {

namespace {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

// Hops count from 0 and the test comes after a redirect answer, so ten redirects are followed and
// an eleventh is an error.
constexpr int kMaxRedirects = 10;

// The characters that separate the words of a checksum line in published_digest.
constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) { return text::trim_ascii_whitespace(s); }

bool loopback_host(const boost::urls::url_view& url) {
  const std::string host = url.host();
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // The host must parse as an IPv4 address as well as begin with "127.". A DNS name such as
  // 127.example would pass the prefix test alone, yet could point to any machine.
  return url.host_type() == boost::urls::host_type::ipv4 && host.starts_with("127.");
}

// Addresses the command may fetch: https anywhere, plain http only to this machine.
std::expected<boost::urls::url, std::string> allowed_address(std::string_view text) {
  // parse_uri needs a scheme, so a bare host name or a relative path is refused here.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("{} is not an address", text));
  const std::string scheme = parsed->scheme();
  if (scheme == "https" || (scheme == "http" && loopback_host(*parsed))) {
    // The parsed view points into the caller's text, so an owning copy is returned that stays
    // valid when that text changes.
    return boost::urls::url(*parsed);
  }
  return std::unexpected(fmt::format(
      "{} is not an https address (plain http is allowed only to this machine)", text));
}

struct Fetcher {
  // Handed to each request as its only_roots_pem. get() is a coroutine that reads it through this,
  // so the Fetcher must outlive every download it starts.
  std::string roots_pem;

  // One GET: redirects followed while they stay on allowed addresses, a non-success status is a
  // failure, the body bounded.
  asio::awaitable<std::expected<std::string, std::string>> get(std::string address,
                                                               std::size_t cap) const {
    // Each pass makes one request. The address is checked again at the top, so a redirect from
    // https to plain http on another host ends the download.
    for (int hop = 0;; ++hop) {
      auto allowed = allowed_address(address);
      if (!allowed) co_return std::unexpected(allowed.error());
      http_client::FetchRequest request;
      request.reach = core::Reach::Node;  // the node's own call
      request.url = address;
      request.timeout = std::chrono::seconds(900);
      request.connect_timeout = std::chrono::seconds(20);
      request.only_roots_pem = roots_pem;
      request.max_body = cap;
      auto op = http_client::fetch(std::move(request));
      auto response = co_await std::move(op);
      if (!response) co_return std::unexpected(std::move(response.error().message));
      const long status = response->status;
      // 304 carries no new place to go, so it falls through to the non-success failure below.
      if (status >= 300 && status < 400 && status != 304) {
        std::string location;
        for (const auto& [name, value] : response->headers) {
          // Header names compare without regard to case. If the header is repeated, the last value
          // wins.
          if (boost::urls::grammar::ci_is_equal(name, "location")) location = value;
        }
        if (location.empty()) {
          co_return std::unexpected(fmt::format("the server answered {} without a Location",
                                                http_status::status_text(status)));
        }
        if (hop >= kMaxRedirects) co_return std::unexpected(std::string("too many redirects"));
        auto reference = boost::urls::parse_uri_reference(location);
        if (!reference) co_return std::unexpected(fmt::format("the redirect to {} is not an address", location));
        boost::urls::url next;
        // A Location may be relative, so it is resolved against the address just fetched:
        // "/b/file" keeps the scheme and host and replaces the path.
        if (auto resolved = boost::urls::resolve(*allowed, *reference, next); !resolved) {
          co_return std::unexpected(fmt::format("the redirect to {} is not an address", location));
        }
        // next is local to this pass, so its text is copied out before the loop goes round to the
        // check.
        address = std::string(next.buffer());
        continue;
      }
      if (status < 200 || status >= 300) {
        co_return std::unexpected(
            fmt::format("the server answered {}", http_status::status_text(static_cast<unsigned>(status))));
      }
      co_return std::move(response->body);
    }
  }
};

// The publisher's Ed25519 key: 64 hexadecimal digits of the raw key, or a PEM public key.
std::expected<std::string, std::string> public_key(const EnvLookup& env) {
  auto setting = env("CORVANE_DOWNLOAD_PUBLIC_KEY");
  // Trimming lets a key pasted with a trailing newline work. A setting of nothing but blanks is
  // reported as not set.
  const std::string_view text = setting ? trim(*setting) : std::string_view();
  if (text.empty()) {
    return std::unexpected(std::string(
        "CORVANE_DOWNLOAD_PUBLIC_KEY is not set: the worker's checksum file is only trusted when "
        "its signature verifies against the publisher's Ed25519 public key"));
  }
  const std::string bad =
      "CORVANE_DOWNLOAD_PUBLIC_KEY is not an Ed25519 public key (64 hexadecimal digits or PEM)";
  if (text.starts_with("-----BEGIN")) {
    // The memory BIO reads text in place without copying it, so text has to stay valid until the
    // key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // Room for the 32 raw bytes of an Ed25519 public key. size goes in as the capacity and comes
    // back as the length written.
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    // A PEM block can hold other key types such as RSA, so the type is checked before the raw
    // bytes are read. The order also matters because key may be null.
    if (!key || !EVP_PKEY_is_a(key.get(), "ED25519") ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
        size != 32) {
      return std::unexpected(bad);
    }
    return raw;
  }
  auto raw = decode_hex(text);
  if (!raw || raw->size() != 32) return std::unexpected(bad);
  return *raw;
}

// A detached signature file: the 64 signature bytes as they are, in Base64 or in hexadecimal.
std::optional<std::string> signature_bytes(std::string_view file) {
  // Raw bytes are tested before any trimming, since a signature may begin or end with a byte that
  // looks like a blank.
  if (file.size() == 64) return std::string(file);
  const std::string_view text = trim(file);
  // Hexadecimal goes before Base64 because 128 hexadecimal digits are also valid Base64
  // characters, but would decode to 96 bytes that way.
  if (auto hex = decode_hex(text); hex && hex->size() == 64) return hex;
  if (auto b64 = base64::decode(text); b64 && b64->size() == 64) return *b64;
  return std::nullopt;
}

// The published digest, checked to name our file.
std::expected<std::string, std::string> published_digest(std::string_view file,
                                                         std::string_view file_name) {
  std::string_view line;
  // Finds the first line that is not blank; later lines are ignored. A file without a final
  // newline ends the loop by leaving file empty.
  while (!file.empty()) {
    const auto end = file.find('\n');
    std::string_view current = file.substr(0, end);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    if (!trim(current).empty()) {
      line = current;
      break;
    }
  }
  if (trim(line).empty()) return std::unexpected(std::string("the checksum file is empty"));
  // Splits the line at runs of blanks, so "<digest>  <name>" gives two words however wide the gap
  // is.
  std::vector<std::string_view> words;
  for (std::string_view rest = line; !rest.empty();) {
    const auto start = rest.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(kBlank);
    words.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (words.empty()) {
    return std::unexpected(fmt::format("could not read a digest from the checksum file: {}", line));
  }
  if (words.size() > 1) {
    // The second word is the file name, which sha256sum marks with a leading "*" in binary mode.
    // Comparing it stops a validly signed checksum for a different runtime from being accepted for
    // this one. A line holding just a digest has no name to compare.
    std::string_view named = words[1];
    while (named.starts_with('*')) named.remove_prefix(1);
    if (named != file_name) {
      return std::unexpected(fmt::format(
          "the checksum file is for '{}', not '{}' \u2014 refusing to install", named, file_name));
    }
  }
  // The digest's form is not checked here. A malformed one fails later, when it is compared with
  // the computed digest.
  return std::string(words[0]);
}

// Looks at the entry itself without following links, so a symbolic link whose target is gone still
// counts as taken. A lookup that fails counts as not taken.
bool path_taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

// Both parameters are held by value in the coroutine frame, so the references taken from context
// below stay valid across every co_await.
asio::awaitable<Result> install_runtime(InstallRequest request, InstallContext context) {
  std::ostream& out = context.out ? *context.out : std::cout;
  const EnvLookup& env = context.env;

  const std::string name(trim(request.runtime));
  const auto dash = name.find('-');
  // Both halves must be non-empty, so "js", "-deno" and "js-" are refused. The split is at the
  // first dash: "js-a-b" gives the language js and the implementation a-b.
  if (dash == std::string::npos || dash == 0 || dash + 1 == name.size()) {
    co_return std::unexpected(fmt::format(
        "'{}' is not a runtime name. Expected <language>-<implementation>, for example js-deno.",
        name));
  }
  const std::string language = name.substr(0, dash);
  const std::string implementation = name.substr(dash + 1);

  auto base_setting = env("CORVANE_DOWNLOAD_URL");
  if (!base_setting || trim(*base_setting).empty()) {
    co_return std::unexpected(std::string(
        "CORVANE_DOWNLOAD_URL is not set: set it to the https address of the server that "
        "publishes the script runtimes"));
  }
  // Trailing slashes go so that the joined paths hold a single one.
  std::string base = *base_setting;
  while (base.ends_with('/')) base.pop_back();
  // Fetcher::get would refuse a bad address too; checking here names the setting at fault before
  // anything is requested.
  if (auto allowed = allowed_address(base); !allowed) {
    co_return std::unexpected("CORVANE_DOWNLOAD_URL: " + allowed.error());
  }
  auto key = public_key(env);
  if (!key) co_return std::unexpected(std::move(key.error()));

  // For js-deno the prefix ends in /runtimes/js/deno and the file is called
  // corvane-runtime-js-deno.
  const std::string prefix = fmt::format("{}/runtimes/{}/{}", base, language, implementation);
  const std::string file_name = fmt::format("corvane-runtime-{}-{}", language, implementation);
  const Fetcher fetcher{context.roots_pem};

  std::string version;
  if (request.version) {
    version = std::string(trim(*request.version));
  } else {
    const std::string address = prefix + "/latest.version";
    auto op = fetcher.get(address, kVersionFileCap);
    auto published = co_await std::move(op);
    if (!published) {
      co_return std::unexpected(fmt::format("could not read the published version for {}: {}\n  {}",
                                            request.runtime, published.error(), address));
    }
    // The version becomes a path segment of the worker's address, so the newline that ends a text
    // file has to be trimmed off.
    version = std::string(trim(*published));
    if (version.empty()) {
      co_return std::unexpected(fmt::format("{} is empty, so there is no version to install", address));
    }
  }

  std::filesystem::path dir;
  if (request.dir) {
    dir = *request.dir;
  } else {
    auto beside = context.binary_dir ? context.binary_dir() : current_binary_dir();
    if (!beside) co_return std::unexpected(std::move(beside.error()));
    dir = *beside;
  }
  const std::filesystem::path target = dir / file_name;
  // Checked before the worker is fetched, so a refusal does not cost the large download.
  if (path_taken(target) && !request.force) {
    co_return std::unexpected(
        fmt::format("{} already exists. Re-run with --force to replace it.", target.string()));
  }

  out << fmt::format("Installing {} {} for {}/{}\n", request.runtime, version, kRuntimeOs, kRuntimeArch)
      << std::flush;
  const std::string worker_address =
      fmt::format("{}/{}/{}/{}/{}", prefix, version, kRuntimeOs, kRuntimeArch, file_name);
  auto worker_op = fetcher.get(worker_address, kWorkerCap);
  auto worker = co_await std::move(worker_op);
  if (!worker) {
    co_return std::unexpected(fmt::format(
        "could not download the worker: {}\n  {}\n  If this is a 404, that version is not "
        "published for {}/{}.",
        worker.error(), worker_address, kRuntimeOs, kRuntimeArch));
  }
  auto checksum_op = fetcher.get(worker_address + ".sha256", kChecksumFileCap);
  auto checksum = co_await std::move(checksum_op);
  if (!checksum) {
    co_return std::unexpected(fmt::format("could not download the checksum: {}\n  {}.sha256",
                                          checksum.error(), worker_address));
  }
  auto signature_op = fetcher.get(worker_address + ".sha256.sig", kSignatureFileCap);
  auto signature = co_await std::move(signature_op);
  if (!signature) {
    co_return std::unexpected(fmt::format(
        "could not download the checksum's signature: {}\n  {}.sha256.sig", signature.error(),
        worker_address));
  }
  // The checksum proves the download complete; only the signature proves where it came from.
  auto signature_raw = signature_bytes(*signature);
  // The signature covers the checksum file's bytes exactly as received. Trimming or reformatting
  // them before this call would make a good signature fail.
  if (!signature_raw || !crypto::ed25519_verify(*key, *checksum, *signature_raw)) {
    co_return std::unexpected(std::string(
        "the checksum file's signature does not verify against CORVANE_DOWNLOAD_PUBLIC_KEY "
        "\u2014 refusing to install"));
  }
  // Read after the signature check, so no digest or file name is taken from an unverified file.
  auto digest = published_digest(*checksum, file_name);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  const std::string computed = crypto::sha256_hex(*worker);
  // Published digests may use upper-case hexadecimal digits, so case is ignored.
  if (!text::equals_ascii_nocase(*digest, computed)) {
    co_return std::unexpected(fmt::format(
        "checksum mismatch \u2014 refusing to install.\n  published: {}\n  downloaded: {}",
        *digest, computed));
  }
  out << fmt::format("  {} bytes, checksum OK\n", worker->size()) << std::flush;

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    co_return std::unexpected(fmt::format("could not create {}: {}", dir.string(), files::os_error_text(ec)));
  }
  // Created exclusively and private; executable only once complete and verified.
  const std::filesystem::path temporary = dir / fmt::format("download-{}", ::getpid());
  auto written = files::write_new_file(temporary, *worker, 0600);
  if (written && ::chmod(temporary.c_str(), 0755) != 0) {
    // errno is read before the removal, which could overwrite it.
    written = std::unexpected(files::os_error_text(errno));
    std::filesystem::remove(temporary, ec);
  }
  if (!written) {
    co_return std::unexpected(fmt::format(
        "could not write {}: {}\n  Pick a writable location with --dir if this one needs "
        "elevation.",
        temporary.string(), written.error()));
  }
  // A file in the way is replaced by the rename itself, so a worker is always in place; an empty
  // directory in the way is removed first.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
    // A directory that is not empty stays where it is, and the rename below then fails and reports
    // why. ec is reused there, so an error from this call does not stop the install.
    std::filesystem::remove(target, ec);
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    // Uses its own error code so that the cause of the failed rename survives for the message.
    std::filesystem::remove(temporary, ignored);
    co_return std::unexpected(fmt::format("could not move the download into place at {}: {}",
                                          target.string(), files::os_error_text(ec)));
  }

  out << fmt::format("\nInstalled {}\n", target.string());
  // From here on the worker is installed, so a failure to find the binary's directory leads to the
  // note and not to an error.
  auto beside = context.binary_dir ? context.binary_dir() : current_binary_dir();
  std::error_code same_ec;
  // equivalent compares the directories themselves and not their spelling, so a relative path or a
  // link to the binary's directory prints no note. If the comparison fails, the note is printed.
  if (!beside || !std::filesystem::equivalent(dir, *beside, same_ec) || same_ec) {
    out << fmt::format(
        "Note: this is not beside the engine binary, so set CORVANE__RUNTIME_DIR={} (or "
        "CORVANE__SCRIPT_RUNTIME_JS to the file) for the engine to find it.\n",
        dir.string());
  }
  out << std::flush;
  co_return Result{};
}

}  // namespace corvane::script
