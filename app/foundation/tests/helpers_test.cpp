#include "foundation/helpers.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>

namespace tarvix::foundation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Identifiers, UniqueIdIsMicrosAndEightLetters) {
  std::string a = uniqueId(), b = uniqueId();
  ASSERT_EQ(a.size(), 24u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])));
  for (std::size_t i = 16; i < 24; ++i) EXPECT_TRUE(a[i] >= 'a' && a[i] <= 'z');
  EXPECT_NE(a, b);
}

// A clock that stays at a given microsecond until told otherwise, and then
// moves by one millisecond each time it is read.
struct FakeClock {
  std::int64_t micros;
  int stillReads;
  std::int64_t operator()() {
    if (stillReads > 0) {
      --stillReads;
      return micros;
    }
    micros += 1000;
    return micros;
  }
};

TEST(Identifiers, SnowflakeLayout) {
  constexpr std::int64_t epochMicros = SnowflakeIdGenerator::kEpochMillis * 1000;
  auto clock = std::make_shared<FakeClock>(FakeClock{epochMicros, 1});
  SnowflakeIdGenerator g([clock] { return (*clock)(); });
  EXPECT_EQ(g.nextId().value(), 4096);
  EXPECT_EQ(g.nextId().value(), 4194304 + 4096);
}

TEST(Identifiers, SnowflakeSequenceWrapsIntoTheNextMillisecond) {
  constexpr std::int64_t start = (SnowflakeIdGenerator::kEpochMillis + 5) * 1000 + 999;
  auto clock = std::make_shared<FakeClock>(FakeClock{start, 4097});
  SnowflakeIdGenerator g([clock] { return (*clock)(); });
  std::int64_t previous = -1;
  for (int i = 0; i < 4096; ++i) {
    std::int64_t id = g.nextId().value();
    EXPECT_EQ(id & 0xFFF, i);
    EXPECT_EQ(id >> 22, 5);
    EXPECT_GT(id, previous);
    previous = id;
  }
  std::int64_t next = g.nextId().value();  // waits for millisecond 6
  EXPECT_EQ(next & 0xFFF, 0);
  EXPECT_EQ(next >> 22, 6);
  EXPECT_EQ((next >> 12) & 0x3FF, 1);
}

TEST(Identifiers, SnowflakeRefusesAClockThatWentBack) {
  std::int64_t now = (SnowflakeIdGenerator::kEpochMillis + 100) * 1000;
  SnowflakeIdGenerator g([&now] { return now; });
  ASSERT_TRUE(g.nextId().ok());
  now -= 3000;
  auto r = g.nextId();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Clock moved backwards. Refusing to generate id for 3 milliseconds");
  now += 4000;
  EXPECT_EQ(g.nextId().value() >> 22, 101);
}

TEST(Lists, BatchesChunksPaddingAndSeparators) {
  auto numbers = [](int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
  };
  auto sizes = [](const std::vector<std::vector<int>>& batches) {
    std::vector<std::size_t> s;
    for (const auto& b : batches) s.push_back(b.size());
    return s;
  };
  EXPECT_EQ(sizes(toBatches(numbers(250))), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(sizes(toBatches(numbers(100))), (std::vector<std::size_t>{100}));
  EXPECT_TRUE(toBatches(numbers(0)).empty());
  EXPECT_EQ(toBatches(numbers(250))[2].front(), 200);

  EXPECT_EQ(chunked(numbers(5), 2), (std::vector<std::vector<int>>{{0, 1}, {2, 3}, {4}}));
  EXPECT_EQ(chunked(numbers(2), 0), (std::vector<std::vector<int>>{{0}, {1}}));
  EXPECT_TRUE(chunked(numbers(0), 3).empty());

  auto filler = [](std::size_t p) { return 100 + static_cast<int>(p); };
  EXPECT_EQ(padTo(numbers(2), 4, filler), (std::vector<int>{0, 1, 102, 103}));
  EXPECT_EQ(padTo(numbers(5), 4, filler), (std::vector<int>{0, 1, 2, 3}));

  std::vector<std::string> abc{"a", "b", "c"};
  EXPECT_EQ(intersperse(abc, std::string("s")), (std::vector<std::string>{"a", "s", "b", "s", "c"}));
  EXPECT_EQ(intersperse(std::vector<std::string>{"a"}, std::string("s")), std::vector<std::string>{"a"});
  EXPECT_TRUE(intersperse(std::vector<std::string>{}, std::string("s")).empty());
}

TEST(Display, TrafficShowAndOneDecimal) {
  const std::tuple<double, const char*, const char*> traffic[] = {
      {1023, "1023", "B"},       {1024, "1", "KB"},        {1536, "1.5", "KB"},
      {std::pow(2.0, 50), "1024", "TB"}, {-5000, "-5000", "B"}, {0, "0", "B"},
      {1048576.0 * 1.25, "1.3", "MB"},
  };
  for (auto [bytes, value, unit] : traffic) {
    TrafficShow t = toTrafficShow(bytes);
    EXPECT_EQ(t.value, value) << bytes;
    EXPECT_EQ(t.unit, unit) << bytes;
  }
  EXPECT_EQ((TrafficShow{.value = "1.5", .unit = "MB"}).text(), "1.5MB");
  const std::pair<double, const char*> decimals[] = {
      {1.0, "1"}, {2.5, "2.5"}, {10.04, "10"}, {1023.96, "1024"}, {0.05, "0.1"}, {-1.0, "-1"}};
  for (auto [v, text] : decimals) EXPECT_EQ(oneDecimalText(v), text) << v;
}

TEST(Texts, UrlsPastTimesAndUserAgent) {
  EXPECT_TRUE(isUrl("http://a"));
  EXPECT_TRUE(isUrl("https://a/b?c"));
  EXPECT_TRUE(isUrl("ftp://host"));
  EXPECT_FALSE(isUrl("HTTP://a"));
  EXPECT_FALSE(isUrl(" https://a"));
  EXPECT_FALSE(isUrl("file:///a"));
  EXPECT_TRUE(isPast(DateTime::fromMicros(DateTime::now().micros() - 1000, true)));
  EXPECT_FALSE(isPast(DateTime::fromMicros(DateTime::now().micros() + 60'000'000)));
  EXPECT_EQ(appUserAgent("1.10.0"), "Tessarvind/v1.10.0 vorta-zeph Platform/windows");
}

TEST(DateTimes, IsoTexts) {
  struct Case {
    const char* text;
    std::optional<DateTime> expected;
  };
  const Case cases[] = {
      {"2025-03-07T09:05:02Z", DateTime::utcTime(2025, 3, 7, 9, 5, 2)},
      {"2025-03-07 09:05:02.041z", DateTime::utcTime(2025, 3, 7, 9, 5, 2, 41)},
      {"2025-03-07T09:05:02.123456789-02:30", DateTime::utcTime(2025, 3, 7, 11, 35, 2, 123, 456)},
      {"20250307T0905+0100", DateTime::utcTime(2025, 3, 7, 8, 5)},
      {"0001-01-01T00:00:00Z", DateTime::utcTime(1, 1, 1)},
      {"2025-03-07", DateTime::local(2025, 3, 7)},
      {"2025-03-07T09:05:02.5", DateTime::local(2025, 3, 7, 9, 5, 2, 500)},
      {"2025-3-7", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-03-07T09:05:02Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime::parse(c.text), c.expected) << c.text;

  DateTime t = DateTime::utcTime(2025, 3, 7, 9, 5, 2, 41);
  EXPECT_EQ(t.toIso8601(), "2025-03-07T09:05:02.041Z");
  EXPECT_EQ(DateTime::utcTime(2025, 3, 7, 9, 5, 2, 41, 7).toIso8601(), "2025-03-07T09:05:02.041007Z");
  EXPECT_EQ(DateTime::utcTime(1969, 12, 31, 23, 59, 59, 999).toIso8601(), "1969-12-31T23:59:59.999Z");
  DateTime local = DateTime::local(2025, 3, 7, 9, 5, 2, 41);
  EXPECT_EQ(local.toIso8601(), "2025-03-07T09:05:02.041");
  EXPECT_EQ(dateTimeText(local), "2025-03-07 09:05:02");
  EXPECT_EQ(formatDate(local), "2025-03-07");
  EXPECT_EQ(logTimestamp(local), "2025-03-07 09:05:02.041");
  EXPECT_EQ(DateTime::parse(local.toIso8601()), local);
  EXPECT_EQ(nowText().size(), 19u);
}

TEST(Files, WriteFileCreatingReplacesContent) {
  TempDir dir;
  std::string path = dir.str("a/b/c.txt");
  ASSERT_TRUE(writeFileCreating(path, "first, longer text").ok());
  ASSERT_TRUE(writeFileCreating(path, "second").ok());
  EXPECT_EQ(testing::readFile(path), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "a/b"), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileCreating(dir.str("a/b/c.txt/d"), "x").ok());
}

TEST(Files, SaveFileAsCopiesAndAlwaysDeletesThePreparedFile) {
  TempDir dir;
  std::string prepared = dir.str("tmp/export");
  ASSERT_TRUE(writeFileCreating(prepared, "log lines").ok());
  std::string asked;
  auto chosen = saveFileAs("logs.txt", prepared, [&](std::string_view name) {
    asked = std::string(name);
    return std::optional<std::string>(dir.str("saved.txt"));
  });
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, dir.str("saved.txt"));
  EXPECT_EQ(asked, "logs.txt");
  EXPECT_EQ(testing::readFile(dir.str("saved.txt")), "log lines");
  EXPECT_FALSE(fs::exists(prepared));

  ASSERT_TRUE(writeFileCreating(prepared, "again").ok());
  auto cancelled = saveFileAs("x", prepared, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_FALSE(fs::exists(prepared));

  // A missing prepared file is created (empty) before the dialog.
  auto empty = saveFileAs("y", dir.str("none/yet"), [&](std::string_view) {
    return std::optional<std::string>(dir.str("empty.txt"));
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(testing::readFile(dir.str("empty.txt")), "");
}

TEST(Files, PickFile) {
  TempDir dir;
  testing::writeFile(dir.str("qr.png"), std::string("\x89PNG\0x", 6));
  auto picked = pickFile([&] { return std::optional<std::string>(dir.str("qr.png")); });
  ASSERT_TRUE(picked.ok());
  ASSERT_TRUE(*picked);
  EXPECT_EQ((*picked)->name, "qr.png");
  EXPECT_EQ((*picked)->size, 6);
  EXPECT_EQ((*picked)->bytes, std::string("\x89PNG\0x", 6));
  auto noBytes = pickFile([&] { return std::optional<std::string>(dir.str("qr.png")); }, false);
  EXPECT_EQ((*noBytes)->bytes, std::nullopt);
  EXPECT_EQ(*pickFile([] { return std::optional<std::string>(); }), std::nullopt);
}

}  // namespace
}  // namespace tarvix::foundation
