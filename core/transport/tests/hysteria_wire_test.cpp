// Hysteria version 1's bytes: the hello and request goldens, the readers
// on every cut, the data-length check, fragments and their reassembly,
// the port lists of hopping.
#include "transport/hysteria/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::hysteria {
namespace {

// Holds the version 1 codec to exact bytes and exact limits; unlike Hysteria2, its numbers have
// fixed widths and are big-endian. The handshake readers return an empty value until the message
// is complete, while UdpMessage::Unpack sees a whole datagram and reports an error. For UDP,
// FragUdpMessage cuts a message to a size limit and Defragger::Feed joins the pieces, keeping
// track of one message id at a time. ParsePorts stands apart and turns the text of a port list
// into numbers.
std::vector<uint8_t> HyBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HysteriaWire, HelloAndRequestGoldens) {
  auto auth = HyBytes("abc");
  // Version 3, then the send and receive rates in eight bytes each: 12,500,000 is 0xBEBC20 and
  // 25,000,000 is 0x17D7840. A two-byte length and the auth bytes end it, 22 bytes in all.
  std::vector<uint8_t> want = {0x03, 0, 0, 0, 0, 0, 0xBE, 0xBC, 0x20, 0, 0, 0, 0, 0x01, 0x7D, 0x78, 0x40, 0x00, 0x03,
                               'a',  'b', 'c'};
  EXPECT_EQ(EncodeClientHello(12'500'000, 25'000'000, auth), want);

  // A zero first byte marks a TCP request, 0x000B is the host length 11, and the port 443 follows
  // the host as 0x01 0xBB.
  std::vector<uint8_t> req = {0x00, 0x00, 0x0B};
  for (char c : std::string_view("example.com")) req.push_back(uint8_t(c));
  req.push_back(0x01);
  req.push_back(0xBB);
  EXPECT_EQ(EncodeClientRequest(false, "example.com", 443), req);
  // A UDP request names no target, so host length and port are zero; each UDP message carries its
  // own address.
  EXPECT_EQ(EncodeClientRequest(true, "", 0), (std::vector<uint8_t>{1, 0, 0, 0, 0}));

  auto back = ParseClientHello(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Value.Version, 3);
  EXPECT_EQ(back->Value.SendBPS, 12'500'000u);
  EXPECT_EQ(back->Value.RecvBPS, 25'000'000u);
  EXPECT_EQ(back->Value.Auth, "abc");
  EXPECT_EQ(back->Used, want.size());
}

// Every prefix reads as "not yet"; the whole as the value, bytes after it
// left alone; any first byte but 1 is a refusal.
TEST(HysteriaWire, ServerReadersWaitForTheWhole) {
  auto hello = EncodeServerHello({true, 5'000'000, 7'000'000, "welcome"});
  auto resp = EncodeServerResponse({true, 0xDEADBEEF, "ok"});
  for (size_t i = 0; i < hello.size(); ++i) EXPECT_FALSE(ParseServerHello(std::span(hello).first(i))) << i;
  for (size_t i = 0; i < resp.size(); ++i) EXPECT_FALSE(ParseServerResponse(std::span(resp).first(i))) << i;
  hello.push_back(0x99);
  auto h = ParseServerHello(hello);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Value.OK);
  EXPECT_EQ(h->Value.SendBPS, 5'000'000u);
  EXPECT_EQ(h->Value.RecvBPS, 7'000'000u);
  EXPECT_EQ(h->Value.Message, "welcome");
  // The added 0x99 is not counted, so a caller can tell where the next bytes of the stream begin.
  EXPECT_EQ(h->Used, hello.size() - 1);
  auto r = ParseServerResponse(resp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value.UDPSessionID, 0xDEADBEEFu);
  EXPECT_EQ(r->Value.Message, "ok");

  for (uint8_t first : {0, 2, 255}) {
    // Changing the status byte leaves the lengths intact, so the reader still returns a value. A
    // refusal is OK being false, not an empty result, and its message remains readable.
    hello[0] = first;
    EXPECT_FALSE(ParseServerHello(hello)->Value.OK) << int(first);
    resp[0] = first;
    EXPECT_FALSE(ParseServerResponse(resp)->Value.OK) << int(first);
  }
}

TEST(HysteriaWire, UdpMessageRoundTripAndLengths) {
  auto data = HyBytes("payload");
  UdpMessage m{7, "1.2.3.4", 53, 0, 0, 1, data};
  auto b = m.Pack();
  ASSERT_EQ(b.size(), m.Size());
  // The fixed fields take 14 bytes: session id 4, host length 2, port 2, message id 2, fragment id
  // 1, fragment count 1 and data length 2. The host adds 7.
  EXPECT_EQ(m.HeaderSize(), 14u + 7);
  UdpMessage back;
  ASSERT_FALSE(back.Unpack(b));
  EXPECT_EQ(back.SessionID, 7u);
  EXPECT_EQ(back.Host, "1.2.3.4");
  EXPECT_EQ(back.Port, 53);
  EXPECT_EQ(back.FragCount, 1);
  EXPECT_EQ(std::string(back.Data.begin(), back.Data.end()), "payload");
  // Data points into the buffer it was unpacked from, so that buffer has to outlive the message.
  EXPECT_EQ(back.Data.data(), b.data() + m.HeaderSize());  // no copy

  // The length field one above and one below what follows.
  for (int delta : {1, -1}) {
    auto bad = b;
    // The data length is the last field of the header, in its final two bytes. With 7 bytes of
    // payload the loop writes 8 and then 6; both are refused, so the length must match exactly and
    // trailing bytes are not tolerated.
    size_t at = m.HeaderSize() - 2;
    uint16_t d = uint16_t(data.size() + delta);
    bad[at] = uint8_t(d >> 8);
    bad[at + 1] = uint8_t(d);
    Error e = back.Unpack(bad);
    ASSERT_TRUE(e) << delta;
    EXPECT_EQ(e.Message(), "invalid data length");
  }
  // Ends inside a fixed field or the host.
  for (size_t cut : {size_t(0), size_t(3), size_t(5), size_t(8), m.HeaderSize() - 1}) {
    Error e = back.Unpack(std::span(b).first(cut));
    ASSERT_TRUE(e) << cut;
    // A datagram that ends too early gives Eof, which keeps it apart from one whose fields are
    // complete but disagree on the length.
    EXPECT_TRUE(e.Is(ErrorKind::Eof)) << cut;
  }
}

TEST(HysteriaWire, FragmentSizes) {
  const size_t maxSize = 100;
  UdpMessage probe{1, "h", 80, 9, 0, 1, {}};
  // With a one-letter host the header is 15 bytes, so 85 are left for data in each fragment.
  const size_t f = maxSize - probe.HeaderSize();
  struct Case {
    size_t d;
    std::vector<size_t> sizes;
  };
  // For 85, 86, 170 and 171 bytes the pieces are 85; 85 and 1; 85 and 85; 85, 85 and 1. An exact
  // multiple must not end in an empty fragment.
  for (const Case& c : {Case{f, {f}}, Case{f + 1, {f, 1}}, Case{2 * f, {f, f}}, Case{2 * f + 1, {f, f, 1}}}) {
    std::vector<uint8_t> data(c.d);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    UdpMessage m = probe;
    // The message refers to this vector without owning it, and so do the fragments cut from it;
    // the vector has to live until the checks are done.
    m.Data = data;
    auto frags = FragUdpMessage(m, maxSize);
    ASSERT_EQ(frags.size(), c.sizes.size()) << c.d;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].Data.size(), c.sizes[i]);
      EXPECT_LE(frags[i].Size(), maxSize);
      EXPECT_EQ(frags[i].MsgID, 9);
      EXPECT_EQ(frags[i].FragCount, frags.size() == 1 ? 1 : frags.size());
      EXPECT_EQ(frags[i].FragID, frags.size() == 1 ? 0 : i);
      joined.insert(joined.end(), frags[i].Data.begin(), frags[i].Data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

// Takes data by reference because the returned fragments point into the caller's vector. A
// temporary passed here would leave them dangling.
std::vector<UdpMessage> HyFrags(uint16_t id, const std::vector<uint8_t>& data, size_t maxSize) {
  UdpMessage m{3, "example.org", 443, id, 0, 1, data};
  return FragUdpMessage(m, maxSize);
}

TEST(HysteriaWire, ReassemblyInAnyOrderOnceEach) {
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // The header with "example.org" is 14 + 11 = 25 bytes, so a limit of 45 leaves 20 for data and
  // 60 bytes make three pieces.
  auto f = HyFrags(5, data, 25 + 20);  // 3 fragments
  ASSERT_EQ(f.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(f[2]));
  EXPECT_FALSE(d.Feed(f[0]));
  // This is the third call for a message of three. If calls were counted and not distinct fragment
  // ids, it would complete here with piece 1 missing.
  EXPECT_FALSE(d.Feed(f[0]));  // a duplicate before completion
  auto whole = d.Feed(f[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::vector<uint8_t>(whole->Data.begin(), whole->Data.end()), data);
  // The joined message is marked as fragment 0 of 1, so its receiver can treat it like one that
  // was never split.
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_EQ(whole->Host, "example.org");
  EXPECT_FALSE(d.Feed(f[1]));  // later copies are duplicates

  // 7/0, 8/0, 7/1: the interleaving abandons both.
  std::vector<uint8_t> two(30, 1);
  auto a = HyFrags(7, two, 25 + 20), b = HyFrags(8, two, 25 + 20);
  ASSERT_EQ(a.size(), 2u);
  Defragger d2;
  EXPECT_FALSE(d2.Feed(a[0]));
  EXPECT_FALSE(d2.Feed(b[0]));
  // Both pieces of message 7 have now been fed, yet nothing comes out: piece 0 was forgotten when
  // message 8 began.
  EXPECT_FALSE(d2.Feed(a[1]));

  // Fragments of message id 0 at start match the empty state and drop.
  auto z = HyFrags(0, two, 25 + 20);
  Defragger d3;
  // A sender therefore has to give split messages a non-zero id and can keep 0 for those that fit
  // in one datagram.
  EXPECT_FALSE(d3.Feed(z[0]));
  EXPECT_FALSE(d3.Feed(z[1]));

  // An unfragmented message passes at once; a fragment id past the count drops.
  UdpMessage single{1, "h", 1, 0, 0, 1, two};
  EXPECT_TRUE(d3.Feed(single));
  UdpMessage bad = a[0];
  bad.MsgID = 99;
  // The count copied from a[0] is 2, so valid ids are 0 and 1, and 2 is the first one outside. The
  // unused message id 99 makes this the start of a new message, so the drop is not due to a
  // repeat.
  bad.FragID = 2;
  EXPECT_FALSE(d3.Feed(bad));
}

TEST(HysteriaWire, PortLists) {
  struct Good {
    std::string text;
    std::vector<uint16_t> ports;
  };
  // Ports keep the order of the list and repeats stay in, so 1001 appears twice. A range written
  // backwards is read from its lower end, and 65535-65535 tests the top of the 16-bit range, where
  // a counter of that width would wrap to 0.
  for (const Good& g : {Good{"443", {443}}, Good{"1000-1002,1001", {1000, 1001, 1002, 1001}},
                        Good{"1002-1000", {1000, 1001, 1002}}, Good{"65535-65535", {65535}}}) {
    auto r = ParsePorts(g.text);
    ASSERT_TRUE(r.ok()) << g.text << ": " << r.error().Message();
    EXPECT_EQ(*r, g.ports) << g.text;
  }
  struct Bad {
    std::string text, err;
  };
  // An item with a dash fails as a range, even when the fault is a letter as in "a-5"; one without
  // fails as a port. The comma at the end of "80," leaves an empty last item, which is refused
  // like an empty list.
  for (const Bad& b : {Bad{"1-2-3", "invalid port range"}, Bad{"a-5", "invalid port range"}, Bad{"", "invalid port"},
                       Bad{"x", "invalid port"}, Bad{"70000", "invalid port"}, Bad{"80,", "invalid port"}}) {
    auto r = ParsePorts(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Message(), b.err) << b.text;
  }
}

}  // namespace
}  // namespace krav::transport::hysteria
