// Salamander against @noble/hashes' BLAKE2b (node oracle), and Gecko's
// chunking: sizes in bounds, any order, the per-source limit and the
// expiry on an injected clock, bad chunk headers dropped.
#include "transport/hysteria2/obfs.hpp"

#include "component/tests/oracles/oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace krav::transport::hysteria2 {
namespace {

namespace oracle = krav::testsupport::oracle;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Salt and payload travel as hex arguments, and nullopt means the script failed. Inside this
// namespace the plain name finds this function first, which is why the class is written
// hysteria2::Salamander.
std::optional<std::string> Salamander(const std::string& password, const std::string& salt, const std::string& payload) {
  auto out = oracle::RunScript(oracle::SourceRoot() / "core/transport/tests/oracles/salamander.mjs",
                               {oracle::Modules().string(), password, salt, payload});
  if (!out) return std::nullopt;
  return oracle::Field(*out, "hex");
}

TEST(Hysteria2Salamander, MatchesTheOracle) {
  if (auto why = oracle::Missing("@noble/hashes"); !why.empty()) GTEST_SKIP() << why;
  // The salt is fixed because both sides must use the same one for their outputs to be comparable.
  const uint8_t salt[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // 31, 32 and 33 lie around the point where a repeating 32-byte keystream starts over.
  for (size_t len : {1u, 31u, 32u, 33u, 1200u}) {
    for (std::string password : {"cry me a r1ver", "", "pässwörd"}) {
      std::vector<uint8_t> payload(len);
      for (size_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 13 + 5);
      hysteria2::Salamander s(password);
      std::vector<uint8_t> out(len + 8);
      ASSERT_EQ(s.ObfuscateWithSalt(payload, std::span<const uint8_t, 8>(salt, 8), out), len + 8);
      auto want = Salamander(password, Hex(salt), Hex(payload));
      ASSERT_TRUE(want) << "oracle failed";
      EXPECT_EQ(Hex(out), *want) << len << " " << password;
      // and back, in place
      std::vector<uint8_t> back = out;
      // The result is 8 bytes shorter than the input because the salt is gone. The vector keeps
      // its old size, hence the resize before comparing.
      ASSERT_EQ(s.Deobfuscate(back, back), len);
      back.resize(len);
      EXPECT_EQ(back, payload);
    }
  }
}

TEST(Hysteria2Salamander, SaltsDifferAndShortDatagramsDrop) {
  hysteria2::Salamander s("pw");
  std::vector<uint8_t> p(100, 1), a(108), b(108);
  s.Obfuscate(p, a);
  s.Obfuscate(p, b);
  EXPECT_NE(a, b);
  std::vector<uint8_t> out(8);
  // Eight bytes are a salt with no payload, which counts as nothing, just like an empty datagram.
  EXPECT_EQ(s.Deobfuscate(std::span(a).first(8), out), 0u);
  EXPECT_EQ(s.Deobfuscate({}, out), 0u);
}

TEST(Hysteria2Gecko, SizeRange) {
  // A zero takes the default, 512 for min and 1200 for max, before the range is checked: {1300, 0}
  // becomes 1300 to 1200 and fails. Equal bounds pass, and 2048 is accepted as a maximum where
  // 2049 is not.
  struct Case {
    int min, max;
    bool ok;
    int wantMin, wantMax;
  } cases[] = {{0, 0, true, 512, 1200}, {100, 100, true, 100, 100}, {0, 2048, true, 512, 2048},
               {1300, 0, false, 0, 0},  {-1, 10, false, 0, 0},      {10, 2049, false, 0, 0}};
  for (const auto& c : cases) {
    auto r = CheckGeckoSizes(c.min, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.min << " " << c.max;
    if (c.ok) {
      EXPECT_EQ(r->Min, c.wantMin);
      EXPECT_EQ(r->Max, c.wantMax);
    } else {
      EXPECT_EQ(r.error().Message(), "gecko: invalid packet size range");
    }
  }
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Gecko::Clock Fn() {
    // The function captures this, so the clock must outlive the Gecko using it and must not be
    // moved.
    return [this] { return now; };
  }
};

std::vector<uint8_t> LongHeader(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 31 + seed);
  // The top bit marks a QUIC long header, the kind that Encode splits into chunks. The 0x41
  // packets used elsewhere have it clear.
  p[0] = 0xc3;
  return p;
}

// Encode writes its datagrams back to back into one buffer and lists their lengths. This cuts them
// apart so they can be reordered.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& buf, const std::vector<size_t>& lens) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  for (size_t n : lens) {
    out.emplace_back(buf.begin() + long(at), buf.begin() + long(at + n));
    at += n;
  }
  return out;
}

TEST(Hysteria2Gecko, ShortHeaderIsOneDatagram) {
  Gecko g("pw", {1200, 1400});
  std::vector<uint8_t> pkt(77, 0x41), buf;
  std::vector<size_t> lens;
  g.Encode(pkt, buf, lens);
  ASSERT_EQ(lens.size(), 1u);
  // 77 bytes plus the 8-byte salt. The minimum of 1200 does not apply, as short-header packets are
  // not padded.
  EXPECT_EQ(lens[0], 85u);
  std::vector<uint8_t> out(2000);
  ASSERT_EQ(g.Decode(buf, "1.2.3.4:5", out), 77u);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), out.begin()));
  // An empty packet gives no datagrams, and lens must lose the entry left from the call before.
  g.Encode({}, buf, lens);
  EXPECT_TRUE(lens.empty());
}

TEST(Hysteria2Gecko, LongHeaderChunksInBoundsAnyOrder) {
  std::mt19937 rng(7);
  Gecko tx("pw", {1200, 1400}), rx("pw", {1200, 1400});
  std::vector<uint8_t> buf, out(4000);
  std::vector<size_t> lens;
  std::set<size_t> counts;
  for (int round = 0; round < 200; ++round) {
    auto pkt = LongHeader(1200, uint8_t(round));
    tx.Encode(pkt, buf, lens);
    counts.insert(lens.size());
    ASSERT_GE(lens.size(), 2u);
    ASSERT_LE(lens.size(), 8u);
    for (size_t n : lens) {
      // With at least two chunks, one carries at most 600 of the 1200 bytes, so padding is what
      // brings it up to the minimum.
      EXPECT_GE(n, 1200u);
      EXPECT_LE(n, 1400u);
    }
    auto dgs = Split(buf, lens);
    std::shuffle(dgs.begin(), dgs.end(), rng);
    size_t got = 0;
    for (size_t i = 0; i < dgs.size(); ++i) {
      got = rx.Decode(dgs[i], "10.0.0.1:443", out);
      // The repeat is tried while the message is still incomplete. It must neither finish the
      // message nor count as a missing chunk.
      if (i + 1 < dgs.size()) {
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(rx.Decode(dgs[i], "10.0.0.1:443", out), 0u);  // a repeat
      }
    }
    ASSERT_EQ(got, pkt.size());
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), out.begin()));
  }
  EXPECT_EQ(rx.Pending(), 0u);
  EXPECT_GT(counts.size(), 3u);  // the count is drawn, not fixed
}

TEST(Hysteria2Gecko, NoPaddingBelowChunkPlusThirteen) {
  Gecko g("pw", {64, 100});
  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  auto pkt = LongHeader(1200, 1);
  g.Encode(pkt, buf, lens);
  // The division rounds down and the last chunk takes the rest: seven chunks give six of 171 bytes
  // and one of 174. The 13 added bytes are the 5-byte header and the 8-byte salt. Even eight
  // chunks leave 163 bytes, above the maximum of 100, so there is no room to pad.
  size_t part = 1200 / lens.size();
  for (size_t i = 0; i < lens.size(); ++i) {
    size_t chunk = i + 1 == lens.size() ? 1200 - part * i : part;
    EXPECT_EQ(lens[i], chunk + 13);
  }
}

// A chunk from a hand-made header (Salamander around it).
std::vector<uint8_t> Chunk(uint8_t id, uint8_t index, uint8_t total, std::vector<uint8_t> data) {
  // Index and total share a byte: index 1 of 2 gives 0x12. The last two header bytes are the
  // padding length, zero here.
  std::vector<uint8_t> plain = {0x80, id, uint8_t(index << 4 | total), 0, 0};
  plain.insert(plain.end(), data.begin(), data.end());
  std::vector<uint8_t> out(plain.size() + 8);
  hysteria2::Salamander("pw").Obfuscate(plain, out);
  return out;
}

TEST(Hysteria2Gecko, BadHeadersDropped) {
  Gecko g("pw", {512, 1200});
  std::vector<uint8_t> out(100);
  struct Case {
    const char* name;
    // Indexes start at 0, so index 3 of 3 is out of range. A total of 9 fits the four bits but
    // exceeds the limit of 8.
    uint8_t index, total;
  } cases[] = {{"total 1", 0, 1}, {"total 9", 0, 9}, {"index = total", 3, 3}, {"total 0", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(g.Decode(Chunk(1, c.index, c.total, {1, 2}), "s", out), 0u) << c.name;
    EXPECT_EQ(g.Pending(), 0u) << c.name;
  }
  // a padding length past the end, a header cut short
  std::vector<uint8_t> plain = {0x80, 1, 0x02, 0x01, 0x00, 1, 2}, wire(15);
  // The header claims 256 bytes of padding while two bytes follow it.
  hysteria2::Salamander("pw").Obfuscate(plain, wire);
  EXPECT_EQ(g.Decode(wire, "s", out), 0u);
  // Three of the five header bytes, so the padding length is missing.
  std::vector<uint8_t> cut = {0x80, 1, 0x02}, wire2(11);
  hysteria2::Salamander("pw").Obfuscate(cut, wire2);
  EXPECT_EQ(g.Decode(wire2, "s", out), 0u);
  EXPECT_EQ(g.Pending(), 0u);
  // another password's datagram decodes to noise: no crash, no packet that
  // happens to equal ours
  Gecko other("not pw", {512, 1200});
  EXPECT_NO_FATAL_FAILURE(other.Decode(Chunk(1, 0, 2, {1}), "s", out));
}

TEST(Hysteria2Gecko, NinthMessagePerSourceAndExpiry) {
  FakeClock clock;
  Gecko g("pw", {512, 1200}, clock.Fn());
  std::vector<uint8_t> out(100);
  for (uint8_t id = 0; id < 8; ++id) EXPECT_EQ(g.Decode(Chunk(id, 0, 2, {id}), "a:1", out), 0u);
  EXPECT_EQ(g.Pending(), 8u);
  // the ninth from a: refused (its second half completes nothing)
  EXPECT_EQ(g.Decode(Chunk(8, 0, 2, {8}), "a:1", out), 0u);
  EXPECT_EQ(g.Decode(Chunk(8, 1, 2, {9}), "a:1", out), 0u);
  EXPECT_EQ(g.Pending(), 8u);
  // another source is not held back
  EXPECT_EQ(g.Decode(Chunk(8, 0, 2, {8}), "b:1", out), 0u);
  EXPECT_EQ(g.Pending(), 9u);
  // one of a's completes: room for a ninth
  ASSERT_EQ(g.Decode(Chunk(0, 1, 2, {0x42}), "a:1", out), 2u);
  // The halves are joined by index: id 0's first chunk carried the byte 0, the second 0x42.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0x42);
  EXPECT_EQ(g.Decode(Chunk(8, 0, 2, {8}), "a:1", out), 0u);
  EXPECT_EQ(g.Pending(), 9u);
  // a different total for a message in progress is dropped
  EXPECT_EQ(g.Decode(Chunk(8, 1, 3, {8}), "a:1", out), 0u);

  // 8 s after their first chunk the rest are forgotten at the next sweep
  clock.now += std::chrono::milliseconds(7999);
  EXPECT_EQ(g.Decode(Chunk(100, 0, 2, {1}), "c:1", out), 0u);
  // At 7.999 s nothing has reached 8 s, so the nine messages stay and c's first makes ten.
  EXPECT_EQ(g.Pending(), 10u);
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(g.Decode(Chunk(101, 0, 2, {1}), "c:1", out), 0u);
  // the last sweep ran at 7.999 s: the next one comes 4 s later
  clock.now += Gecko::kSweepEvery;
  EXPECT_EQ(g.Decode(Chunk(102, 0, 2, {1}), "c:1", out), 0u);
  // c's oldest message is about four seconds old at this sweep, well under the eight-second limit,
  // while those of a and b are past it.
  EXPECT_EQ(g.Pending(), 3u);  // c's three
  // an expired message's late half completes nothing
  EXPECT_EQ(g.Decode(Chunk(1, 1, 2, {1}), "a:1", out), 0u);
}

}  // namespace
}  // namespace krav::transport::hysteria2
