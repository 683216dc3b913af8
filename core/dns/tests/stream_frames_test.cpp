/*
 * Checks that the reader cuts length-prefixed messages out of a byte stream the same way however
 * the bytes arrive, and that a length over the limit stops it. Framed builds the wire bytes, Feed
 * drives them through Next, Space and Commit and collects the texts, and the tests compare those.
 */
#include "dns/stream_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace krav::dns {
namespace {

// Feeds the bytes in chunks of the given size; the messages as text.
std::vector<std::string> Feed(StreamFrameReader& r, const std::vector<uint8_t>& in, size_t chunk) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    while (auto f = r.Next()) out.emplace_back(f->begin(), f->end());
    // Checked after draining, so messages completed by the last chunk are still returned.
    if (r.Ended() || at == in.size()) return out;
    auto space = r.Space();
    size_t n = std::min({chunk, space.size(), in.size() - at});
    std::memcpy(space.data(), in.data() + at, n);
    r.Commit(n);
    at += n;
  }
}

std::vector<uint8_t> Framed(std::initializer_list<std::string> messages) {
  std::vector<uint8_t> out;
  for (const auto& m : messages) {
    uint8_t len[2];
    PutFrameLength(len, m.size());
    out.insert(out.end(), len, len + 2);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

TEST(StreamFrames, AnySplitGivesTheSameMessages) {
  const std::string big(StreamFrameReader::kMaxLength, 'x');
  auto in = Framed({"one", "", big, "two"});
  // A chunk of 1 splits even the two length bytes; 70000 is cut down to the space offered.
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5000), size_t(70000)}) {
    std::vector<uint8_t> storage(StreamFrameReader::kStorageSize);
    StreamFrameReader r(storage);
    auto got = Feed(r, in, chunk);
    ASSERT_EQ(got.size(), 4u) << chunk;
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], big);
    EXPECT_EQ(got[3], "two");
    EXPECT_FALSE(r.Ended());
  }
}

TEST(StreamFrames, LengthAboveTheLimitEnds) {
  auto in = Framed({"one"});
  in.push_back(0x40);
  in.push_back(0x01);  // 16385
  in.push_back('z');
  std::vector<uint8_t> storage(StreamFrameReader::kStorageSize);
  StreamFrameReader r(storage);
  // The second chunk holds the end of "one" together with the bad length, yet "one" must still
  // come out.
  auto got = Feed(r, in, 4);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE(r.Space().empty());
  EXPECT_FALSE(r.Next().has_value());
}

}  // namespace
}  // namespace krav::dns
