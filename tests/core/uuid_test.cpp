#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"

namespace {

using corvane::parse_uuid;
using corvane::Uuid;

TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
  };
  for (const char* form : forms) {
    const auto got = parse_uuid(form);
    ASSERT_TRUE(got.has_value()) << form << ": " << got.error();
    EXPECT_EQ(corvane::to_string(*got), canonical) << form;
  }
  EXPECT_EQ(parse_uuid(canonical)->bytes[0], 0x67);
  EXPECT_EQ(parse_uuid(canonical)->bytes[15], 0xc8);
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, FaultDescriptions) {
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  struct Case { std::string text; std::string error; };
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"!", bad_char + "`!` at 1"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, "
                                          "found 31"},
      {"231231212212423424324323477343246663",
       "invalid length: expected length 32 for simple format, found 36"},
      {"67e5504410b1426f9247bb680e5fe0cg8", bad_char + "`g` at 32"},
      {"67e5504410b1426%9247bb680e5fe0c8", bad_char + "`%` at 16"},
      {"F9168C5E-CEB2-4faa-BGBF-329BF39FA1E4", bad_char + "`G` at 21"},
      {"{F9168C5E-CEB2-4faa9B6BFF329BF39FA1E41", bad_char + "`{` at 1"},
      {"urn:uuid:F9168C5E-CEB2-4faa-B6BF-329BF39FA1EX", bad_char + "`X` at 45"},
      {"URN:UUID:F9168C5E-CEB2-4faa-B6BF-329BF39FA1E4", bad_char + "`U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9", bad_char + "`\xC3\xA9` at 36"},
      {"F9168C5E-CEB2F4faaFB6BFF329BF39FA1E4", "invalid group count: expected 5, found 2"},
      {"F9168C5E-CEB2-4faa", "invalid group count: expected 5, found 3"},
      {"{F9168C5E-CEB2-4faa9B6BFF329BF39FA1E41}", "invalid group count: expected 5, found 3"},
      {"{00000000000000000000000000000000}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"F9168C5E-CEB2-4faa-B6BF-329BF39FA1E45",
       "invalid group length in group 4: expected 12, found 13"},
      {"{F9168C5E-CEB2-4faa-B6BF-329BF39FA1E45}",
       "invalid group length in group 4: expected 12, found 13"},
      {"F9168C5E-CEB2-4faa-BBF-329BF39FA1E4",
       "invalid group length in group 3: expected 4, found 3"},
      {"F9168C5E-CEB-24fa-eB6BFF32-BF39FA1E4",
       "invalid group length in group 1: expected 4, found 3"},
      {"01020304-1112-2122-3132-41424344",
       "invalid group length in group 4: expected 12, found 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xFF", "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    const auto got = parse_uuid(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Uuid, RandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = corvane::new_uuid_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC 9562 variant
    const std::string text = corvane::to_string(u);
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(parse_uuid(text).value(), u);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(Uuid, Version7CarriesTheTimeAndIncreases) {
  using namespace std::chrono;
  const auto now_ms = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  const auto before = now_ms();
  Uuid previous = corvane::new_uuid_v7();
  for (int i = 0; i < 20000; ++i) {
    const Uuid next = corvane::new_uuid_v7();
    ASSERT_LT(previous, next) << i;  // byte order is time order, also within one millisecond
    EXPECT_EQ(next.version(), 7);
    EXPECT_EQ(next.bytes[8] & 0xC0, 0x80);
    previous = next;
  }
  std::int64_t stamp = 0;
  for (int i = 0; i < 6; ++i) stamp = stamp << 8 | previous.bytes[static_cast<std::size_t>(i)];
  EXPECT_GE(stamp, before);
}

TEST(Uuid, Version7UniqueAcrossThreads) {
  std::mutex mutex;
  std::set<Uuid> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Uuid> mine;
      for (int i = 0; i < 5000; ++i) mine.push_back(corvane::new_uuid_v7());
      for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
      std::lock_guard lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), 20000u);
}

// Identifiers draw on a random pool per thread: threads never share bytes, and a forked child
// (which inherits its parent's pool) never repeats what the parent hands out next.
TEST(Uuid, RandomPoolsAreNeverShared) {
  std::mutex mutex;
  std::set<Uuid> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Uuid> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(corvane::new_uuid_v4());
      std::lock_guard lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), 8000u);

  (void)corvane::new_uuid_v4();  // the pool now holds unused bytes
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid u = corvane::new_uuid_v4();
    const auto written = ::write(pipe_ends[1], u.bytes.data(), u.bytes.size());
    ::_exit(written == static_cast<ssize_t>(u.bytes.size()) ? 0 : 1);
  }
  const Uuid parent = corvane::new_uuid_v4();
  Uuid from_child;
  std::size_t got = 0;
  while (got < from_child.bytes.size()) {
    const auto n = ::read(pipe_ends[0], from_child.bytes.data() + got, from_child.bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_EQ(got, from_child.bytes.size());
  EXPECT_NE(parent, from_child);
}

}  // namespace
