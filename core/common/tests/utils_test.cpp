/*
 * Exercises the small shared helpers: hashing, UUIDs, bandwidth strings, YAML string lists, slice
 * functions and callback lists. The pure functions are checked against tables of literal inputs,
 * where the error text or the zero result for bad input counts as much as the good values. The
 * UUID and callback tests also involve threads, and one forks, so they fix an order of events
 * first and only then compare. Callback results arrive asynchronously and are gathered in a shared
 * recorder that the tests wait on.
 */
#include "common/utils/bps.hpp"
#include "common/utils/callback.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/slices.hpp"
#include "common/utils/uuid.hpp"
#include "common/utils/yaml_slice.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace krav::utils {
namespace {

TEST(MapHash, StableWithinRunAndKeyed) {
  EXPECT_EQ(MapHash("10.0.0.1:5353"), MapHash("10.0.0.1:5353"));
  EXPECT_NE(MapHash("10.0.0.1:5353"), MapHash("10.0.0.1:5354"));
  EXPECT_NE(MapHashWithSeed("key", 1), MapHashWithSeed("key", 2));
  uint64_t h = MapHash("src");
  auto id = GlobalID("src");
  // The id is the 64-bit hash laid out little-endian: byte 0 holds the lowest 8 bits, byte 7 the
  // highest.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i)));
}

TEST(MapHash, SpreadsKeysAndBits) {
  // Keys of every length path (short, up to 16, up to 48, longer) spread over
  // buckets, and one flipped input bit changes about half the output bits.
  constexpr int kBuckets = 64, kKeys = 64000;
  for (size_t pad : {0u, 10u, 30u, 80u}) {
    std::vector<int> count(kBuckets);
    for (int i = 0; i < kKeys; ++i) count[MapHash(std::string(pad, 'x') + std::to_string(i)) % kBuckets]++;
    for (int c : count) {
      // An even spread puts 64000 / 64 = 1000 keys in each bucket, so the bounds are 800 and 1200.
      EXPECT_GT(c, kKeys / kBuckets * 8 / 10) << pad;
      EXPECT_LT(c, kKeys / kBuckets * 12 / 10) << pad;
    }
  }
  double flipped = 0;
  int trials = 0;
  for (size_t len : {1u, 3u, 8u, 16u, 17u, 49u, 100u}) {
    std::string key(len, 'a');
    for (size_t byte = 0; byte < len; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        std::string other = key;
        other[byte] = static_cast<char>(other[byte] ^ (1 << bit));
        // The XOR leaves a one for each output bit that changed. The ideal average is 32 of 64;
        // the checks below accept 28 to 36 over 194 bytes * 8 = 1552 trials.
        flipped += std::popcount(MapHash(key) ^ MapHash(other));
        ++trials;
      }
  }
  EXPECT_GT(flipped / trials, 28.0);
  EXPECT_LT(flipped / trials, 36.0);
}

TEST(HashType, DigestAndTextForms) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  // The digest of empty input is a real digest, so it is valid, unlike a default-constructed
  // HashType.
  auto empty = MakeHash(std::string_view());
  EXPECT_TRUE(empty.IsValid());
  EXPECT_EQ(empty.String(), "d41d8cd98f00b204e9800998ecf8427e");
  auto hello = MakeHash(std::string_view("hello"));
  EXPECT_EQ(hello.MarshalText(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(hello.Len(), 16);
  EXPECT_EQ(hello.Bytes().size(), 16u);

  HashType back;
  ASSERT_TRUE(back.UnmarshalText("5D41402ABC4B2A76B9719D911017C592").ok());
  EXPECT_TRUE(back.Equal(hello));
  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(hello.MarshalBinary()).ok());
  EXPECT_EQ(bin, hello);
  EXPECT_EQ(bin.UnmarshalBinary(std::vector<uint8_t>(15)).error().Message(), "invalid hash length");
}

TEST(HashType, UnmarshalTextErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string good = "5d41402abc4b2a76b9719d911017c592";
  // Lengths of 0, 31 and 34 fail the length check, but 33 characters reach the hex decoder and get
  // its error instead. There a bad character takes precedence over the odd length, as the row
  // ending in 'g' shows.
  const Case cases[] = {
      {good.substr(0, 31), "invalid hash length"},
      {good + "00", "invalid hash length"},
      {"", "invalid hash length"},
      {good + "0", "encoding/hex: odd length hex string"},
      {good + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz" + good.substr(2), "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    HashType h;
    EXPECT_EQ(h.UnmarshalText(c.text).error().Message(), c.error) << c.text;
  }
}

TEST(UUID, MakersAndTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto u = NewUUIDV4();
    EXPECT_EQ(u.Version(), 4);
    // The top two bits of byte 8 are the UUID variant and must read 10.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 32u);

  const auto dns = UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(NewUUIDV5(*dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

// Random ids come from a per-thread stream: other threads and a forked
// child never repeat them.
TEST(UUID, RandomIdsDifferAcrossThreadsAndForks) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto u = NewUUIDV4();
        // The lock covers only the set. The id is made before taking it, so the threads can
        // generate at the same time.
        std::lock_guard l(mu);
        seen.insert(u.String());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 400u);

  (void)NewUUIDV4();  // this thread's stream is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sends its 16 raw bytes through the pipe and leaves by _exit, so it runs none of
    // the remaining tests or the parent's exit handlers.
    auto u = NewUUIDV4();
    (void)!::write(fds[1], u.bytes.data(), u.bytes.size());
    ::_exit(0);
  }
  // Drawn after the fork, so parent and child each take their next id from a stream seeded before
  // it. A child that simply went on with the copied state would produce this same id.
  auto mine = NewUUIDV4();
  UUID theirs;
  ASSERT_EQ(::read(fds[0], theirs.bytes.data(), theirs.bytes.size()), static_cast<ssize_t>(theirs.bytes.size()));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(theirs.String(), mine.String());
  EXPECT_EQ(theirs.Version(), 4);
}

TEST(UUID, MapReadsUuidFormsOrHashesTheText) {
  const std::string canonical = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {canonical, canonical},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", canonical},
      {"b831381d63244d53ad4f8cda48b30811", canonical},
      {"{" + canonical + "}", canonical},
      {"{b831381d63244d53ad4f8cda48b30811}", canonical},
      {"urn:uuid:" + canonical, canonical},
      {"urn:uuid:b831381d63244d53ad4f8cda48b30811", canonical},
      // Not UUID forms: hashed as names in the nil namespace.
      {"nickname", "92328c2f-0090-5286-9674-cef3c5598adc"},
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
  };
  for (const auto& c : cases) EXPECT_EQ(UUIDMap(c.text).String(), c.want) << c.text;
  // In order: a bad digit, a wrong separator, an unclosed brace, the URN prefix combined with
  // braces, and a trailing space. Parse refuses them, while UUIDMap falls back to a name hash,
  // hence version 5.
  for (const std::string& bad : std::vector<std::string>{"b831381d-6324-4d53-ad4f-8cda48b3081g", "b831381d+6324-4d53-ad4f-8cda48b30811",
                          "{" + canonical, "urn:uuid:{" + canonical + "}", canonical + " "}) {
    EXPECT_FALSE(UUID::Parse(bad).ok()) << bad;
    EXPECT_EQ(UUIDMap(bad).Version(), 5) << bad;
  }
}

TEST(StringToBps, Table) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // Results are bytes per second: a small b is divided by 8, a capital B is not, and a bare number
  // counts as Mbps, so "100" gives 100 * 1000000 / 8 = 12500000. Division truncates, so 7bps is 0.
  // Zero is also the answer for malformed or overflowing text. In the last row the product is
  // 10^20, beyond 64 bits, but an eighth of it fits.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"100", 12500000},
      {"+100", 12500000},
      {"-5", 0},
      {"100 Mbps", 12500000},
      {"10 MBps", 10000000},
      {"1Gbps", 125000000},
      {"500 Kbps", 62500},
      {"1 Tbps", 125000000000},
      {"8bps", 1},
      {"7bps", 0},
      {"3Bps", 3},
      {"100\t Mbps", 12500000},
      {"100 mbps", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"100 Mbps\n", 0},
      {"100 Mb", 0},
      {"100 Mbpss", 0},
      {"1.5 Mbps", 0},
      {"Mbps", 0},
      {"18446744073709551615Bps", 18446744073709551615ull},
      {"18446744073709551616Bps", 0},   // digits beyond 64 bits
      {"20000000000TBps", 0},           // product beyond 64 bits
      {"147573952589676412920 bps", 0},
      {"100000000 Tbps", 12500000000000000000ull},  // product wide, result fits
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << '"' << c.text << '"';
}

TEST(ToStringSlice, Table) {
  struct Case {
    const char* yaml;
    std::optional<std::vector<std::string>> want;  // nullopt: format error
  };
  using V = std::vector<std::string>;
  // Quoting decides at the top level: '123' is a string, plain 123 is a number and is refused.
  // Inside a list, plain scalars such as 1 and true are taken as their text, but null, nested
  // lists and maps fail the whole value.
  const Case cases[] = {
      {"one.example", V{"one.example"}},
      {"'123'", V{"123"}},
      {"10.0.0.1", V{"10.0.0.1"}},
      {"[a, 1, true, '']", V{"a", "1", "true", ""}},
      {"[]", V{}},
      {"123", std::nullopt},
      {"-1.5e3", std::nullopt},
      {"0x1F", std::nullopt},
      {"true", std::nullopt},
      {"~", std::nullopt},
      {"{a: b}", std::nullopt},
      {"[a, [b]]", std::nullopt},
      {"[a, ~]", std::nullopt},
      {"[a, {b: c}]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ToStringSlice(YAML::Load(c.yaml));
    // Tests whether a result is expected at all; the row for [] holds an empty vector and still
    // takes this branch.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.yaml;
      EXPECT_EQ(*r, *c.want) << c.yaml;
    } else {
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
    }
  }
  EXPECT_FALSE(ToStringSlice(YAML::Node()["missing"]).ok());
}

TEST(Slices, Helpers) {
  EXPECT_EQ(Reverse("example.com"), "moc.elpmaxe");
  // Characters of one to four UTF-8 bytes must come out whole, so the reversal goes by code point,
  // not by byte.
  EXPECT_EQ(Reverse("a\u00e9\u4e2d\U0001F600"), "\U0001F600\u4e2d\u00e9a");
  // The literal is split because "\xffb" would be read as one hex escape. The invalid byte comes
  // out as the replacement character.
  EXPECT_EQ(Reverse("a\xff" "b"), "b\uFFFDa");
  EXPECT_EQ(Reverse(""), "");

  EXPECT_EQ(MustOK(3, true), 3);
  EXPECT_THROW(MustOK(3, false), std::logic_error);
  EXPECT_THROW(MustOK(std::optional<int>()), std::logic_error);

  const std::vector<int> nums{1, 2, 3, 4};
  auto texts = Map(nums, [](int v) { return std::to_string(v * 2); });
  EXPECT_EQ(texts, (std::vector<std::string>{"2", "4", "6", "8"}));
  EXPECT_EQ(texts.capacity(), 4u);
  // An absent input stays absent, while a present but empty one gives a present, empty result.
  EXPECT_FALSE(Map(std::optional<std::vector<int>>(), [](int v) { return v; }).has_value());
  EXPECT_EQ(Map(std::optional(std::vector<int>{}), [](int v) { return v; })->size(), 0u);
  EXPECT_EQ(Filter(nums, [](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_TRUE(Filter(nums, [](int) { return false; }).empty());

  std::string secret = "token";
  auto bytes = ImmutableBytesFromString(secret);
  // Equal addresses show that no copy is made, so secret must outlive bytes.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(secret.data()));
  EXPECT_EQ(StringFromImmutableBytes(bytes), "token");
}

// Collects callback calls; waits are bounded.
struct Calls {
  // Guards seen, which callbacks append to from other threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    // The predicate is tested before sleeping, so calls that arrived earlier count too. The result
    // is false if fewer than n have come after ten seconds.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
};

TEST(Callback, RegisterEmitClose) {
  // Each callback holds a share of the recorder, so a call that runs late still has somewhere to
  // write.
  auto calls = std::make_shared<Calls>();
  Callback<int> list;
  auto a = list.Register([calls](int v) { calls->Add("a" + std::to_string(v)); });
  auto b = list.Register([calls](int v) { calls->Add("b" + std::to_string(v)); });
  list.Emit(1);
  ASSERT_TRUE(calls->WaitFor(2));

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close());  // closing twice is fine
  list.Emit(2);
  ASSERT_TRUE(calls->WaitFor(3));
  // A marker callback registered last: once it ran, the emission above has
  // started every task it will start.
  auto c = list.Register([calls](int v) { calls->Add("c" + std::to_string(v)); });
  EXPECT_FALSE(b->Close());
  list.Emit(3);
  ASSERT_TRUE(calls->WaitFor(4));
  {
    std::lock_guard l(calls->mu);
    // The order of the calls is not fixed, so they are compared as a multiset, which would still
    // expose a duplicate.
    std::multiset<std::string> got(calls->seen.begin(), calls->seen.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"a1", "b1", "b2", "c3"}));
  }
  EXPECT_FALSE(c->Close());
}

TEST(Callback, CallsOutliveTheListAndMayRegister) {
  auto calls = std::make_shared<Calls>();
  Callback<std::string>::Closer closer;
  std::atomic<bool> release = false;
  {
    auto list = std::make_unique<Callback<std::string>>();
    auto* raw = list.get();
    closer = list->Register([calls, &release](std::string v) {
      // Holds this call open until release is set. The limit of 1000 * 5 ms, about five seconds,
      // ends it even if the test stops early, and lies below the ten seconds of WaitFor.
      for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      calls->Add(v);
    });
    // A callback that registers from inside its own call cannot deadlock.
    list->Register([calls, raw](std::string) {
      // Registers before recording, so once WaitFor(1) returns, this use of raw is over and the
      // list can be destroyed.
      raw->Register([](std::string) {});
      calls->Add("registered");
    });
    list->Emit("first");
    ASSERT_TRUE(calls->WaitFor(1));
    list.reset();  // the first callback is still running
  }
  release = true;
  ASSERT_TRUE(calls->WaitFor(2));
  EXPECT_FALSE(closer->Close());  // the list is gone: nothing to remove
}

}  // namespace
}  // namespace krav::utils
