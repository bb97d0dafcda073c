#include "core/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane {
namespace {

// Secure random bytes from OpenSSL, with the kernel's generator as the fallback should OpenSSL's
// pool ever be unavailable; getrandom blocks only until the kernel pool is first seeded.
void fill_random(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
}

// Moved in a forked child: the pools it inherited are its parent's and are not used again.
std::atomic<std::uint64_t> fork_generation{0};

// Random bytes for identifiers from a pool per thread, refilled from the generator 256 bytes at a
// time: one call into it (with its locks and fork checks) per 16 identifiers instead of one each.
// Bytes handed out are wiped from the pool; a forked child refills before its first identifier.
void fill_id_random(std::uint8_t* out, std::size_t size) {
  struct Pool {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t used = 256;
    std::uint64_t generation = 0;
  };
  static const bool watching_forks = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watching_forks;
  thread_local Pool pool;
  if (size > pool.bytes.size()) {
    fill_random(out, size);
    return;
  }
  const auto generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || pool.bytes.size() - pool.used < size) {
    fill_random(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, size);
  std::memset(pool.bytes.data() + pool.used, 0, size);
  pool.used += size;
}

void set_version_and_variant(Uuid& uuid, std::uint8_t version) {
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | (version << 4));
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits at the given positions of `s` into 16 bytes.
bool read_hex_digits(std::string_view s, bool hyphenated, Uuid& out) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    const int hi = hex_value(s[pos]);
    const int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

constexpr std::string_view urn_prefix = "urn:uuid:";

// Why a text that is none of the accepted forms failed, in the reader's words.
std::string describe_fault(std::string_view input) {
  if (!text::is_valid_utf8(input)) return "non-UTF8 input";
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
  } else if (input.starts_with(urn_prefix)) {
    body = input.substr(urn_prefix.size());
    offset = urn_prefix.size();
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < body.size();) {
    const auto cp = text::decode_utf8_at(body, i);
    const char c = body[i];
    if (cp->length > 1 || (c != '-' && hex_value(c) < 0)) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, cp->length), i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    }
    i += cp->length;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::array<std::size_t, 5> group_start{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> group_length{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (hyphen_at[g] != group_start[g + 1] - 1) {
      // A group's length is the distance from the hyphen before it to the hyphen after it.
      const std::size_t begin = g == 0 ? 0 : hyphen_at[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g,
                         group_length[g], hyphen_at[g] - begin);
    }
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     body.size() - group_start[4]);
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid uuid;
  fill_id_random(uuid.bytes.data(), uuid.bytes.size());
  set_version_and_variant(uuid, 4);
  return uuid;
}

Uuid new_uuid_v7() {
  // The 74 bits after the timestamp (12 of rand_a, 62 of rand_b) are random for the first UUID of
  // a millisecond; later ones in the same millisecond (or after the clock stepped back) continue
  // from the last UUID plus a random step, so the sequence stays strictly increasing.
  std::array<std::uint8_t, 10> random{};
  fill_id_random(random.data(), random.size());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::uint64_t millis = now < 0 ? 0 : static_cast<std::uint64_t>(now) & 0xFFFFFFFFFFFFull;
  // rand_a (12 bits) and rand_b (62 bits) as one 74-bit counter: high 10 bits and low 64 bits.
  std::uint64_t counter_high = (static_cast<std::uint64_t>(random[0]) << 8 | random[1]) & 0x3FF;
  std::uint64_t counter_low = 0;
  std::memcpy(&counter_low, random.data() + 2, sizeof counter_low);

  static std::mutex mutex;
  static std::uint64_t last_millis = 0;
  static std::uint64_t last_high = 0;
  static std::uint64_t last_low = 0;
  {
    std::lock_guard lock(mutex);
    const bool later = millis > last_millis ||
                       (millis == last_millis &&
                        (counter_high > last_high ||
                         (counter_high == last_high && counter_low > last_low)));
    if (!later) {
      // Step forward by a random amount below 2^31 so the next value stays hard to guess.
      millis = last_millis;
      counter_high = last_high;
      const std::uint64_t step = (counter_low & 0x7FFFFFFF) + 1;
      counter_low = last_low + step;
      if (counter_low < last_low && ++counter_high > 0x3FF) {
        counter_high = 0;
        ++millis;  // the counter ran out: borrow the next millisecond
      }
    }
    last_millis = millis;
    last_high = counter_high;
    last_low = counter_low;
  }

  Uuid uuid;
  for (int i = 0; i < 6; ++i) {
    uuid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  }
  // 74-bit counter = high(10) | low(64): rand_a takes its top 12 bits, rand_b the other 62.
  const std::uint64_t rand_a = counter_high << 2 | counter_low >> 62;
  const std::uint64_t rand_b = counter_low & 0x3FFFFFFFFFFFFFFFull;
  uuid.bytes[6] = static_cast<std::uint8_t>(rand_a >> 8 & 0x0F);
  uuid.bytes[7] = static_cast<std::uint8_t>(rand_a & 0xFF);
  for (int i = 0; i < 8; ++i) {
    uuid.bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(rand_b >> (56 - 8 * i));
  }
  set_version_and_variant(uuid, 7);
  return uuid;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  Uuid uuid;
  bool ok = false;
  if (text.size() == 32) {
    ok = read_hex_digits(text, false, uuid);
  } else if (text.size() == 36) {
    ok = read_hex_digits(text, true, uuid);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = read_hex_digits(text.substr(1, 36), true, uuid);
  } else if (text.size() == 45 && text.starts_with(urn_prefix)) {
    ok = read_hex_digits(text.substr(urn_prefix.size()), true, uuid);
  }
  if (!ok) return std::unexpected(describe_fault(text));
  return uuid;
}

std::string to_string(const Uuid& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[uuid.bytes[i] >> 4];
    out += digits[uuid.bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace corvane
