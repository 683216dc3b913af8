/*
 * Checks HelperLog's two separate outputs: the bounded list read back through lines() and the file
 * written by log_file. Every test builds its own log, and those that read a file use a fresh
 * temporary folder, so no state passes between them. Stamps differ from run to run, so the checks
 * cut them off or match from the blank that follows them.
 */
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace krav::helper {
namespace {

namespace ts = krav::testsupport;
using std::chrono::system_clock;

TEST(HelperLogTest, StampsAreMillisecondsSinceTheEpoch) {
  auto new_year_2024 = system_clock::time_point(std::chrono::seconds(1704067200));
  EXPECT_EQ(millis_since_epoch(new_year_2024), 1704067200000u);
  // 1999 microseconds are 1.999 ms and count as 1: the fraction is cut off, not rounded.
  EXPECT_EQ(millis_since_epoch(new_year_2024 + std::chrono::microseconds(1999)), 1704067200001u);
  // A time before the epoch gives 0; converted straight to unsigned, it would wrap to a huge
  // stamp.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(std::chrono::seconds(-5))), 0u);

  HelperLog log("");
  uint64_t before = now_millis();
  log.log_memory("[helper] core started pid=7");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto blank = lines[0].find(' ');
  // Equality must pass too, since both clock reads can fall in the same millisecond.
  EXPECT_GE(std::stoull(lines[0].substr(0, blank)), before);
  EXPECT_EQ(lines[0].substr(blank), " [helper] core started pid=7");
}

TEST(HelperLogTest, MemoryKeepsTheLast500Lines) {
  HelperLog log("");
  for (int i = 1; i <= 501; ++i) log.log_memory("line " + std::to_string(i));
  auto messages = testing::Messages(log);
  ASSERT_EQ(messages.size(), LOG_CAPACITY);
  EXPECT_EQ(messages.front(), "line 2");
  EXPECT_EQ(messages.back(), "line 501");
}

TEST(HelperLogTest, FileIsResetAboveItsLimit) {
  struct Case {
    size_t size;
    bool kept;
  };
  // The limit itself is still allowed: one byte more and the old content is dropped before the new
  // line is written.
  for (auto c : {Case{LOG_FILE_LIMIT, true}, Case{LOG_FILE_LIMIT + 1, false}}) {
    ts::TempDir dir;
    auto path = dir / "helper.log";
    ts::WriteFile(path, std::string(c.size, 'x'));
    HelperLog log(path);
    log.log_file("[helper] panic: boom");
    std::string text = ts::ReadFile(path);
    std::string tail = " [helper] panic: boom\n";
    EXPECT_EQ(text.size() > c.size, c.kept) << c.size;
    EXPECT_TRUE(text.ends_with(tail));
    if (!c.kept) {
      EXPECT_EQ(text.find('x'), std::string::npos);
    }
  }
}

TEST(HelperLogTest, FileLinesAreAppended) {
  ts::TempDir dir;
  HelperLog log(dir / "helper.log");
  log.log_file("one");
  // A line break inside a message is written as it is, and only the first part gets a stamp.
  log.log_file("two\nlines");
  std::string text = ts::ReadFile(dir / "helper.log");
  auto first = text.find(" one\n");
  auto second = text.find(" two\nlines\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_TRUE(log.lines().empty());  // the file lines stay out of memory
}

TEST(HelperLogTest, LinkInPlaceOfTheFileIsNotFollowed) {
  ts::TempDir dir;
  auto target = dir / "elsewhere";
  ts::WriteFile(target, "precious\n");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "helper.log").c_str()), 0);
  HelperLog log(dir / "helper.log");
  log.log_file("[helper] panic: boom");
  EXPECT_EQ(ts::ReadFile(target), "precious\n");
}

TEST(HelperLogTest, MissingFolderLosesTheLineQuietly) {
  ts::TempDir dir;
  // The parent folder is never made, so the write fails; log_file must neither throw nor create
  // the folder.
  HelperLog log(dir / "gone" / "helper.log");
  log.log_file("lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

}  // namespace
}  // namespace krav::helper
