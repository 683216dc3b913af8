/*
 * Checks the atomic cells on their own, under contention, and through their JSON and YAML forms.
 * The first tests fix what the operations return and how compare-and-swap matches: by content for
 * values, by object for shared pointers. The threaded tests count through retry loops and compare
 * the total, so a lost update shows up as a short count. The decoding tests start from a known
 * value, which shows that refused input leaves a cell as it was while null resets it.
 */
#include "common/atomic/atomic.hpp"
#include "common/atomic/atomic_json.hpp"
#include "common/atomic/atomic_yaml.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace krav::atomic {
namespace {

using std::chrono::system_clock;

// Global is zero, which is what a default-made Int32Enum<Mode> is expected to hold.
enum class Mode : int32_t { Global = 0, Rule = 1, Direct = 2 };

TEST(Atomic, BasicOperations) {
  Bool b;
  EXPECT_FALSE(b.Load());
  // Swap returns the value it replaced, so false here is the old state and the new one shows in
  // the next line.
  EXPECT_FALSE(b.Swap(true));
  EXPECT_EQ(b.String(), "true");

  auto i32 = NewInt32(0);
  EXPECT_TRUE(i32.CompareAndSwap(0, 7));
  // The cell holds 7 by now, so expecting 0 fails and 9 is not stored.
  EXPECT_FALSE(i32.CompareAndSwap(0, 9));
  EXPECT_EQ(i32.Load(), 7);

  auto i64 = NewInt64(-12);
  EXPECT_EQ(i64.String(), "-12");
  // Add returns the new value, -12 + 20 = 8, whereas Swap returns the old one, the same 8, and
  // leaves 3.
  EXPECT_EQ(i64.Add(20), 8);
  EXPECT_EQ(i64.Swap(3), 8);
  EXPECT_TRUE(i64.CompareAndSwap(3, 4));
  EXPECT_EQ(i64.Load(), 4);

  Int32Enum<Mode> mode;
  EXPECT_EQ(mode.Load(), Mode::Global);
  mode.Store(Mode::Direct);
  EXPECT_EQ(mode.Load(), Mode::Direct);
  EXPECT_EQ(NewInt32Enum(Mode::Rule).Load(), Mode::Rule);
}

TEST(TypedValue, EmptyAndStored) {
  TypedValue<std::string> empty;
  EXPECT_EQ(empty.Load(), "");
  // LoadOk's flag separates a cell that was never set from one that holds an empty string, which
  // Load alone cannot do.
  EXPECT_EQ(empty.LoadOk(), std::make_pair(std::string(), false));
  EXPECT_EQ(empty.Swap("eth0"), "");
  EXPECT_EQ(empty.Load(), "eth0");

  TypedValue<std::string> never;
  // A cell that was never set is written as its type's zero value, here an empty string and not
  // null.
  EXPECT_EQ(MarshalJSON(never), "\"\"");

  auto zero = NewTypedValue(std::string());
  // Storing the zero value counts as storing: the flag is true although the text is empty.
  EXPECT_EQ(zero.LoadOk(), std::make_pair(std::string(), true));

  auto name = NewTypedValue(std::string("wlan0"));
  EXPECT_FALSE(name.CompareAndSwap("eth0", "x"));
  EXPECT_TRUE(name.CompareAndSwap("wlan0", "eth1"));  // compared by content
  EXPECT_EQ(name.Load(), "eth1");
}

struct Finder {
  virtual ~Finder() = default;
  virtual std::string Name() const = 0;
};
struct NamedFinder : Finder {
  explicit NamedFinder(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::string name;
};
// Boost.JSON finds this overload through the namespace of Finder. It takes the base type, so a
// cell of shared_ptr<Finder> is written through the virtual Name.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Finder& f) {
  out = {{"name", f.Name()}};
}

TEST(TypedValue, InterfaceReferencesCompareByIdentity) {
  TypedValue<std::shared_ptr<Finder>> cell;
  std::shared_ptr<Finder> first = std::make_shared<NamedFinder>("tun");
  std::shared_ptr<Finder> twin = std::make_shared<NamedFinder>("tun");
  // A cell that was never set matches an expected nullptr, so the first object can be installed by
  // compare-and-swap.
  EXPECT_TRUE(cell.CompareAndSwap(nullptr, first));
  EXPECT_FALSE(cell.CompareAndSwap(nullptr, twin));
  EXPECT_EQ(cell.Load(), first);
  EXPECT_FALSE(cell.CompareAndSwap(twin, nullptr));  // equal contents, other object
  EXPECT_TRUE(cell.CompareAndSwap(first, nullptr));
  EXPECT_EQ(cell.Load(), nullptr);
}

TEST(TypedValue, CompareAndSwapUnderContention) {
  // Every thread increments through CompareAndSwap; no update may be lost.
  TypedValue<int64_t> counter;
  Int64 plain;
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A failed swap means another thread got in between, so the value is loaded again and the
        // addition redone from it.
        for (;;) {
          auto v = counter.Load();
          if (counter.CompareAndSwap(v, v + 1)) break;
        }
        for (;;) {
          auto v = plain.Load();
          if (plain.CompareAndSwap(v, v + 1)) break;
        }
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads of 2,000 rounds make 8,000; a smaller total would mean one addition had overwritten
  // another.
  EXPECT_EQ(counter.Load(), kThreads * kRounds);
  EXPECT_EQ(plain.Load(), kThreads * kRounds);
}

TEST(SharedPtr, CompareExchangeMatchesTheVeryObject) {
  auto a = std::make_shared<const int>(1);
  SharedPtr<const int> cell(a);
  auto twin = std::make_shared<const int>(1);  // equal value, other object
  auto expected = twin;
  EXPECT_FALSE(cell.compare_exchange_strong(expected, std::make_shared<const int>(2)));
  EXPECT_EQ(expected, a);  // a mismatch hands back what the cell holds
  // The failed call above has set expected to a, so the same variable now matches and the swap
  // goes through.
  EXPECT_TRUE(cell.compare_exchange_strong(expected, std::make_shared<const int>(3)));
  EXPECT_EQ(*cell.load(), 3);
  EXPECT_EQ(*cell.exchange(nullptr), 3);
  EXPECT_EQ(cell.load(), nullptr);
}

// Readers load and read the value while writers replace it and count up
// through compare-exchange: under ThreadSanitizer a load followed by another
// thread's store must not count as a race, and no increment may be lost.
TEST(SharedPtrStress, LoadsBesideStoresAndSwaps) {
  // The pointee is const, so counting up means putting in a new object each time; readers never
  // see a number change under them.
  SharedPtr<const int64_t> cell(std::make_shared<const int64_t>(0));
  constexpr int kWriters = 3, kReaders = 3, kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&] {
      // At least one load each: on two cores the writers can be done
      // before a reader first runs.
      do seen.fetch_add(*cell.load() >= 0 ? 1 : 0);
      while (!stop.load());
    });
  // Kept apart from the readers so that the writers can be joined first; the readers run until
  // stop is set and would otherwise never end.
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto current = cell.load();
        // On failure current is refreshed with the cell's present object, and the new value is
        // computed again from it, so the loop body stays empty. The weak form may also fail
        // without a change, which only costs another turn.
        while (!cell.compare_exchange_weak(current, std::make_shared<const int64_t>(*current + 1))) {
        }
      }
    });
  for (auto& w : writers) w.join();
  stop.store(true);
  for (auto& t : threads) t.join();
  // 3 writers of 2,000 rounds give 6,000.
  EXPECT_EQ(*cell.load(), kWriters * kRounds);
  EXPECT_GT(seen.load(), 0);
}

TEST(AtomicJson, Int64Decoding) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;  // the cell afterwards; it starts at 5
  };
  // The largest int64_t is accepted and the next number up is refused. A fraction, a quoted
  // number, a boolean, a second value after the first and an empty text are refused too, and each
  // leaves 5 in place.
  const Case cases[] = {
      {"1048576", true, 1048576},       {"-3", true, -3},
      {"null", true, 0},                {"9223372036854775807", true, INT64_MAX},
      {"1.5", false, 5},                {"\"12\"", false, 5},
      {"9223372036854775808", false, 5}, {"true", false, 5},
      {"12 13", false, 5},              {"", false, 5},
  };
  for (const auto& c : cases) {
    // A fresh cell for each row, so that one row's result cannot hide a failure in the next.
    Int64 cell(5);
    auto st = UnmarshalJSON(cell, c.text);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    EXPECT_EQ(cell.Load(), c.want) << c.text;
  }
  EXPECT_EQ(MarshalJSON(Int64(-12)), "-12");
}

TEST(AtomicJson, BoolAndTextDecoding) {
  Bool b(true);
  EXPECT_FALSE(UnmarshalJSON(b, "1").ok());
  EXPECT_TRUE(b.Load());
  // Null is accepted and sets the zero value, here false, unlike the refused 1 above.
  EXPECT_TRUE(UnmarshalJSON(b, "null").ok());
  EXPECT_FALSE(b.Load());
  EXPECT_TRUE(UnmarshalJSON(b, "true").ok());
  EXPECT_EQ(MarshalJSON(b), "true");

  auto s = NewTypedValue(std::string("old"));
  EXPECT_FALSE(UnmarshalJSON(s, "3").ok());
  EXPECT_EQ(s.Load(), "old");
  EXPECT_TRUE(UnmarshalJSON(s, "\"a<b\"").ok());
  EXPECT_EQ(s.Load(), "a<b");
  EXPECT_EQ(MarshalJSON(s), "\"a\\u003cb\"");
  EXPECT_TRUE(UnmarshalJSON(s, "null").ok());
  // Null stores an empty string; it does not return the cell to the never-set state, so the flag
  // stays true.
  EXPECT_EQ(s.LoadOk(), std::make_pair(std::string(), true));
}

TEST(AtomicJson, RecordEmbeddingCellsWritesPlainValues) {
  struct Tracker {
    Int64 upload{1048576};
    Bool closed{false};
    TypedValue<std::string> chain;
  } t;
  boost::json::object obj;
  obj["upload"] = boost::json::value_from(t.upload);
  obj["closed"] = boost::json::value_from(t.closed);
  obj["chain"] = boost::json::value_from(t.chain);
  EXPECT_EQ(json::Write(obj), R"({"upload":1048576,"closed":false,"chain":""})");

  // A null pointer is written as null, and a stored one as the object it points to.
  TypedValue<std::shared_ptr<Finder>> none;
  EXPECT_EQ(MarshalJSON(none), "null");
  none.Store(std::make_shared<NamedFinder>("utun"));
  EXPECT_EQ(MarshalJSON(none), R"({"name":"utun"})");
}

TEST(AtomicJson, TimeRoundTrip) {
  using namespace std::chrono;
  // The 120 ms are written as .12, without the trailing zero. The text read back below gives
  // 15:05:07 at +02:00, which is the same moment as 13:05:07 UTC.
  const auto t = system_clock::time_point(sys_days(2024y / 2 / 29) + 13h + 5min + 7s + 120ms);
  auto cell = NewTypedValue(t);
  EXPECT_EQ(MarshalJSON(cell), "\"2024-02-29T13:05:07.12Z\"");
  TypedValue<system_clock::time_point> back;
  ASSERT_TRUE(UnmarshalJSON(back, "\"2024-02-29T15:05:07.120+02:00\"").ok());
  EXPECT_EQ(back.Load(), t);
  // A cell that was never set gives the clock's zero time, which is the Unix epoch.
  EXPECT_EQ(MarshalJSON(TypedValue<system_clock::time_point>()), "\"1970-01-01T00:00:00Z\"");
  // In turn: a leap day in a common year, a blank in place of the T, no zone, the year 1, hour 24,
  // and a point with no digits after it.
  for (const char* bad : {"\"2023-02-29T00:00:00Z\"", "\"2024-01-01 00:00:00Z\"", "\"2024-01-01T00:00:00\"",
                          "\"0001-01-01T00:00:00Z\"", "\"2024-01-01T24:00:00Z\"", "\"2024-01-01T00:00:00.Z\""}) {
    EXPECT_FALSE(UnmarshalJSON(back, bad).ok()) << bad;
    // After each refusal the cell must still hold the time read before the loop.
    EXPECT_EQ(back.Load(), t);
  }
}

TEST(AtomicYaml, PlainValuesBothWays) {
  Int64 i(5);
  EXPECT_FALSE(UnmarshalYAML(i, YAML::Load("1.5")).ok());
  EXPECT_FALSE(UnmarshalYAML(i, YAML::Load("[1]")).ok());
  EXPECT_EQ(i.Load(), 5);
  EXPECT_TRUE(UnmarshalYAML(i, YAML::Load("-42")).ok());
  EXPECT_EQ(i.Load(), -42);
  // A YAML null resets the number to 0, as null does in JSON.
  EXPECT_TRUE(UnmarshalYAML(i, YAML::Load("~")).ok());
  EXPECT_EQ(i.Load(), 0);

  Bool b;
  EXPECT_TRUE(UnmarshalYAML(b, YAML::Load("true")).ok());
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(UnmarshalYAML(b, YAML::Load("maybe")).ok());
  EXPECT_TRUE(b.Load());

  TypedValue<std::string> s;
  EXPECT_FALSE(UnmarshalYAML(s, YAML::Load("{a: 1}")).ok());
  // The refused map must not mark the cell as set, not even with an empty text.
  EXPECT_FALSE(s.LoadOk().second);
  EXPECT_TRUE(UnmarshalYAML(s, YAML::Load("eth0")).ok());

  // Cells go into a node as plain scalars, and the dump keeps the order in which the keys were
  // added.
  YAML::Node doc;
  doc["upload"] = Int64(7);
  doc["off"] = b;
  doc["name"] = s;
  EXPECT_EQ(YAML::Dump(doc), "upload: 7\noff: true\nname: eth0");

  Int64 missing(9);
  // A missing key is not the same as null: decoding succeeds but leaves the 9 alone, so a default
  // survives when the document does not mention the field.
  EXPECT_TRUE(UnmarshalYAML(missing, doc["absent"]).ok());
  EXPECT_EQ(missing.Load(), 9);
}

}  // namespace
}  // namespace krav::atomic
