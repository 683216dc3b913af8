// Hysteria2's bytes: the data file's request and UDP message as goldens,
// the readers on every cut of their input, fragments in and out of order.
#include "transport/hysteria2/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace krav::transport::hysteria2 {
namespace {

// Pins down both directions of the Hysteria2 codec: encoders are compared with hand-written bytes,
// and what they produce is fed back to the parsers. The TCP readers have three outcomes, an error,
// an empty value for "need more bytes", or a value with the count of bytes used, and the tests
// tell these apart. UDP messages are instead parsed whole, one datagram at a time, and split
// packets go through FragmentUdpMessage, ParseUdpMessage and then Defragger::Feed.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hysteria2Wire, Goldens) {
  // The request type 0x401 takes a two-byte varint: the top bits 01 mark the width, so 0x4000 |
  // 0x401 gives 0x44 0x01. Then 0x0f is the address length, 15 for "example.com:443", and the 0x00
  // pushed last is the length of an empty padding.
  std::vector<uint8_t> req = {0x44, 0x01, 0x0f};
  for (char c : std::string_view("example.com:443")) req.push_back(uint8_t(c));
  req.push_back(0x00);
  EXPECT_EQ(EncodeTcpRequest("example.com:443", {}), req);

  auto payload = Bytes("ab");
  UdpMessage m{1, 0, 0, 1, "1.2.3.4:53", payload};
  std::vector<uint8_t> udp;
  EncodeUdpMessage(m, udp);
  // Four bytes of session id, two of packet id, one of fragment id, one of fragment count, then
  // the address length 10 as a varint. The data has no length of its own: it runs to the end of
  // the datagram.
  std::vector<uint8_t> want = {0, 0, 0, 1, 0, 0, 0, 1, 0x0a};
  for (char c : std::string_view("1.2.3.4:53ab")) want.push_back(uint8_t(c));
  EXPECT_EQ(udp, want);
  auto back = ParseUdpMessage(udp);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->SessionID, 1u);
  EXPECT_EQ(back->Address, "1.2.3.4:53");
  EXPECT_EQ(std::vector<uint8_t>(back->Data.begin(), back->Data.end()), payload);

  // Status 0 means success here, followed by a zero message length and a zero padding length.
  EXPECT_EQ(EncodeTcpResponse(true, "", {}), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(Hysteria2Wire, VarintsOfEveryWidth) {
  // The values sit on both sides of each width change: 63 is the last to fit one byte, 16383 two,
  // 2^30 - 1 four, and 2^62 - 1 is the largest a varint can hold, in eight.
  for (uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::vector<uint8_t> b;
    PutVarint(b, v);
    EXPECT_EQ(b.size(), VarintLen(v));
    auto r = ReadVarint(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, v);
    EXPECT_EQ(r->second, b.size());
    EXPECT_FALSE(ReadVarint(std::span(b).first(b.size() - 1)));
  }
}

// Every prefix of a request or response reads as "not yet", the whole as
// the value and its length (bytes after it left alone).
TEST(Hysteria2Wire, ReadersWaitForTheWhole) {
  // A padding of 300 needs a two-byte length (0x41 0x2c), so one of the cuts below falls inside
  // that length as well as inside the padding itself.
  std::vector<uint8_t> pad(300, 0x5a);
  auto req = EncodeTcpRequest("[2001:db8::1]:8443", pad);
  auto resp = EncodeTcpResponse(false, "connection refused", pad);
  for (size_t i = 0; i < req.size(); ++i) {
    auto r = ParseTcpRequest(std::span(req).first(i));
    // A short input must not be an error: a caller reading from a stream would give up on a
    // request that is merely still arriving.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << i;
  }
  for (size_t i = 0; i < resp.size(); ++i) {
    auto r = ParseTcpResponse(std::span(resp).first(i));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << i;
  }
  req.push_back(7);
  auto r = ParseTcpRequest(req);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->Value.Address, "[2001:db8::1]:8443");
  // Used stops before the extra byte, so a caller can hand on whatever followed the request in the
  // same read.
  EXPECT_EQ((*r)->Used, req.size() - 1);
  auto s = ParseTcpResponse(resp);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_FALSE((*s)->Value.OK);
  EXPECT_EQ((*s)->Value.Message, "connection refused");
  EXPECT_EQ((*s)->Used, resp.size());
}

TEST(Hysteria2Wire, RefusedInput) {
  std::vector<uint8_t> big;
  PutVarint(big, kTcpRequestType);
  // Only the length 2049 is written and no address follows, so the refusal has to come from the
  // length itself, before waiting for the bytes it announces.
  PutVarint(big, kMaxAddressLength + 1);
  std::vector<uint8_t> bigPad = EncodeTcpRequest("a:1", {});
  // The last byte of this request is its zero padding length; it is taken off and 4097 is put in
  // its place.
  bigPad.pop_back();
  PutVarint(bigPad, kMaxPaddingLength + 1);
  std::vector<uint8_t> otherType;
  PutVarint(otherType, 0x400);
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    bool response;
    std::string err;
  } cases[] = {
      {"another type", otherType, false, "unknown request type 0x400"},
      {"long address", big, false, "address longer than 2048 bytes"},
      {"long padding", bigPad, false, "padding longer than 4096 bytes"},
      {"status 2", {2, 0, 0}, true, "unknown response status 2"},
  };
  for (const auto& c : cases) {
    auto e = c.response ? ParseTcpResponse(c.b).error() : ParseTcpRequest(c.b).error();
    EXPECT_EQ(e.Message(), c.err) << c.name;
  }
  // In turn: nothing at all, a header that ends before the address length, fragment id 1 of a
  // count of 1, a fragment count of 0, and an address said to be 5 bytes with one present.
  for (auto b : std::vector<std::vector<uint8_t>>{{}, {0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 1, 0, 0, 1, 1, 0},
                                                   {0, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 5, 'a'}})
    EXPECT_FALSE(ParseUdpMessage(b).ok()) << b.size();
}

TEST(Hysteria2Wire, FragmentsComeBackInAnyOrder) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  UdpMessage m{9, 42, 0, 1, "dns.example:53", data};
  // The header takes 8 + 1 + 14 = 23 bytes with this address, which leaves 1174 for data: four
  // full fragments carry 4696 bytes and the fifth the remaining 304.
  auto frags = FragmentUdpMessage(m, 1197);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), 5u);
  for (auto& f : *frags) EXPECT_LE(f.size(), 1197u);
  // The constant seed keeps the sequence of shuffles repeatable, so a failing order can be run
  // again.
  std::mt19937 rng(1);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(frags->begin(), frags->end(), rng);
    Defragger d;
    std::optional<Defragger::Packet> got;
    for (size_t i = 0; i < frags->size(); ++i) {
      auto msg = ParseUdpMessage((*frags)[i]);
      ASSERT_TRUE(msg.ok());
      got = d.Feed(*msg);
      if (i + 1 < frags->size()) {
        EXPECT_FALSE(got);
        // a repeat changes nothing
        EXPECT_FALSE(d.Feed(*msg));
      }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, data);
    EXPECT_EQ(got->Address, "dns.example:53");
    EXPECT_EQ(d.Pending(), 0u);
  }
  // a fragment of the next packet drops the one in progress
  Defragger d;
  // One piece of packet 42 and four of packet 43 make five, the full count. If the old piece were
  // still counted, the loop below would already yield a packet at its last step.
  EXPECT_FALSE(d.Feed(*ParseUdpMessage((*frags)[0])));
  UdpMessage next = m;
  next.PacketID = 43;
  auto nf = *FragmentUdpMessage(next, 1197);
  for (size_t i = 1; i < nf.size(); ++i) EXPECT_FALSE(d.Feed(*ParseUdpMessage(nf[i])));
  auto done = d.Feed(*ParseUdpMessage(nf[0]));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data, data);

  EXPECT_EQ(FragmentUdpMessage(m, 20).error().Message(), "UDP message too large");  // header leaves no room
  // With "a:1" the header is 12 bytes, so 1197 leaves 1185 for data. The count field is a single
  // byte and ends at 255, one less than this payload needs.
  std::vector<uint8_t> huge(256 * 1185);  // 256 fragments of 1185
  EXPECT_EQ(FragmentUdpMessage(UdpMessage{1, 0, 0, 1, "a:1", huge}, 1197).error().Message(),
            "UDP message too large");
}

}  // namespace
}  // namespace krav::transport::hysteria2
