// TUIC's bytes: commands of both versions against hand-written goldens,
// the address forms, fragmentation and reassembly, the version 4 token.
#include "transport/tuic/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace krav::transport::tuic {
namespace {

// Two lower-case digits a byte, high half first, so goldens can be compared as text.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// Takes the digits in pairs: "0504" gives the bytes 5 and 4. An odd last digit is ignored, and ""
// gives no bytes.
std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Works for whatever has `WriteTo`, so for a bare `Address` as well as for commands.
template <class T>
std::vector<uint8_t> Wire(const T& cmd) {
  std::vector<uint8_t> out;
  cmd.WriteTo(out);
  return out;
}
// Goes through `Metadata`, as a real destination does. The result is dereferenced unchecked, so
// the host must not be longer than 255 bytes.
Address Domain(std::string_view host, uint16_t port) {
  Metadata m;
  m.Host = std::string(host);
  m.DstPort = port;
  return *NewAddress(m);
}
Address V6(uint16_t port) { return NewAddressAddrPort(AddrPort{*IpAddr::Parse("2001:db8::1"), port}); }

const std::string kHost = "example.com";  // 11 letters
// Type 00 for a domain, 0b for 11 letters, the letters, then 01bb for port 443: 15 bytes, or 17
// with the two of the command head.
const std::string kConnectHost = "000b6578616d706c652e636f6d01bb";

TEST(TuicWire, VersionFiveGoldens) {
  v5::AuthenticateCmd auth;
  // Each byte differs from its neighbours, so a shifted or swapped field shows in the golden.
  for (int i = 0; i < 16; ++i) auth.UUID[i] = uint8_t(i);
  for (int i = 0; i < 32; ++i) auth.TOKEN[i] = uint8_t(0x80 + i);
  std::vector<uint8_t> payload(100, 0xab);
  v5::PacketCmd pkt;
  pkt.ASSOC_ID = 0x0102;
  pkt.PKT_ID = 0x0304;
  pkt.SIZE = 100;
  pkt.ADDR = V6(53);
  pkt.DATA = payload;
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    // The length of the whole command, while `prefix` covers only its start. The packet's 129
    // bytes are 2 of head, 8 of identifiers, fragment fields and size, 19 of address (type, 16
    // bytes, port) and 100 of data.
    size_t size;
    std::string prefix;
  } cases[] = {
      {"Authenticate", Wire(auth), 50, "0500000102030405060708090a0b0c0d0e0f8081"},
      {"Connect", Wire(v5::ConnectCmd{Domain(kHost, 443)}), 17, "0501" + kConnectHost},
      {"Packet to IPv6", Wire(pkt), 129, "0502010203040100006402" "20010db8000000000000000000000001" "0035abab"},
      {"Dissociate", Wire(v5::DissociateCmd{0xbeef}), 4, "0503beef"},
      {"Heartbeat", Wire(v5::CommandHead{5, v5::Heartbeat}), 2, "0504"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire.size(), c.size);
    EXPECT_EQ(Hex(c.wire).substr(0, c.prefix.size()), c.prefix);
  }
  // Version 5 leaves the two head bytes out of this count: 8 + 19 + 100. The estimate of 27 is
  // likewise the 8 and the 19 without the head.
  EXPECT_EQ(pkt.BytesLen(), 127u);
  EXPECT_EQ(v5::PacketOverheadEstimate, 27u);
  EXPECT_EQ(v5::MaxFragmentPayload, 1170u);

  // And back.
  auto a = v5::ReadAuthenticate(cases[0].wire);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->UUID, auth.UUID);
  EXPECT_EQ(a->TOKEN, auth.TOKEN);
  // Rows are picked by their place in the table, so a row added above these would shift what is
  // read back.
  auto p = v5::ReadPacket(cases[2].wire);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ASSOC_ID, 0x0102);
  EXPECT_EQ(p->PKT_ID, 0x0304);
  EXPECT_EQ(p->ADDR.String(), "[2001:db8::1]:53");
  EXPECT_EQ(std::vector<uint8_t>(p->DATA.begin(), p->DATA.end()), payload);
  auto c = v5::ReadConnect(cases[1].wire);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ADDR.String(), "example.com:443");
  // SOCKS marks a domain with 03 where TUIC has 00; the rest is the same, so only the first byte
  // of the golden is replaced.
  EXPECT_EQ(Hex(c->ADDR.SocksAddr()), "03" + kConnectHost.substr(2));
}

TEST(TuicWire, VersionFourGoldens) {
  v4::AuthenticateCmd auth;
  auth.TKN.fill(0x11);
  std::vector<uint8_t> payload(100, 0xcd);
  v4::PacketCmd pkt;
  // Four bytes in this version against two in version 5, and neither a packet identifier nor
  // fragment fields follow.
  pkt.ASSOC_ID = 0x01020304;
  pkt.LEN = 100;
  pkt.ADDR = V6(53);
  pkt.DATA = payload;
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string hex;  // whole, or a prefix of it
  } cases[] = {
      {"Authenticate", Wire(auth), "0400" + std::string(64, '1')},
      {"Connect", Wire(v4::ConnectCmd{Domain(kHost, 443)}), "0401" + kConnectHost},
      {"Response taken", Wire(v4::ResponseCmd{0x00}), "04ff00"},
      {"Response failed", Wire(v4::ResponseCmd{0xff}), "04ffff"},
      {"Packet to IPv6", Wire(pkt), "0402010203040064022001"},
      {"Dissociate", Wire(v4::DissociateCmd{0xdeadbeef}), "0403deadbeef"},
  };
  // Runs parallel to `cases`, so both must keep the same order and length.
  size_t sizes[] = {34, 17, 3, 3, 127, 6};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].wire.size(), sizes[i]);
    EXPECT_EQ(Hex(cases[i].wire).substr(0, cases[i].hex.size()), cases[i].hex);
  }
  // Unlike version 5, the count here includes the head: 2 + 4 + 2 + 19 + 100, the same as the
  // bytes on the wire. The estimate of 27 includes it too.
  EXPECT_EQ(pkt.BytesLen(), 127u);
  EXPECT_EQ(v4::PacketOverheadEstimate, 27u);
  // Success is not tied to the value 0x00 that the table writes: 0x01 is also read as taken.
  EXPECT_TRUE(v4::ReadResponse(Unhex("04ff01"))->Ok());
  EXPECT_FALSE(v4::ReadResponse(Unhex("04ffff"))->Ok());
  auto p = v4::ReadPacket(cases[4].wire);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(p->DATA.size(), 100u);
}

TEST(TuicWire, AddressForms) {
  // Type 0xff of version 5 is one byte with no port.
  EXPECT_EQ(Hex(Wire(Address::None())), "ff");
  Address none;
  // The result is the number of bytes used. Only the type is taken here, and the two bytes after
  // it are left for whatever follows.
  EXPECT_EQ(DecodeAddress(Unhex("ff0050"), true, none), 1u);
  EXPECT_FALSE(none.HasPort);
  // Version 4 has no such type: 0xff reads a port, as any unknown type.
  for (auto [hex, v5] : {std::pair{"070050", true}, {"070050", false}, {"ff0050", false}}) {
    Address a;
    // One byte of type and two of port, with no address between them: 0x0050 is port 80.
    EXPECT_EQ(DecodeAddress(Unhex(hex), v5, a), 3u) << hex;
    EXPECT_EQ(a.Len, 0);
    EXPECT_EQ(a.Port, 80);
  }
  // A mapped address is IPv4 from an address, IPv6 from a destination.
  auto mapped = *IpAddr::Parse("::ffff:192.0.2.1");
  Address fromAp = NewAddressAddrPort(AddrPort{mapped, 53});
  EXPECT_EQ(fromAp.Type, kAddrIPv4);
  // The 16-byte form is unwrapped to its last four bytes, c0 00 02 01 for 192.0.2.1.
  EXPECT_EQ(Hex(fromAp.Bytes()), "c0000201");
  Metadata m;
  m.DstIP = mapped;
  m.DstPort = 53;
  Address fromMeta = *NewAddress(m);
  EXPECT_EQ(fromMeta.Type, kAddrIPv6);
  EXPECT_EQ(fromMeta.Len, 16);
  // Neither host nor address: the empty domain.
  Address empty = *NewAddress(Metadata{});
  // Type 00, length 00 and two bytes of port 0.
  EXPECT_EQ(Hex(Wire(empty)), "00000000");
  // 255 letters fit the length byte and read back; 256 are refused.
  Address longest = Domain(std::string(255, 'a'), 80);
  auto wire = Wire(v5::ConnectCmd{longest});
  // Head, type, the length byte with its 255 letters, and the port: 261 bytes.
  EXPECT_EQ(wire.size(), 2 + 1 + 256 + 2u);
  auto back = v5::ReadConnect(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ADDR.String(), std::string(255, 'a') + ":80");
  Metadata tooLong;
  tooLong.Host = std::string(256, 'a');
  auto refused = NewAddress(tooLong);
  // Refused when the address is built, before any bytes are written: 256 would wrap to 0 in the
  // one-byte length.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "tuic: host name of 256 bytes is longer than 255");
  // From network addresses: an IP, or a host and port.
  EXPECT_EQ(NewAddressNetAddr(std::make_shared<UdpAddr>(mapped, 9))->Type, kAddrIPv4);
}

TEST(TuicWire, WrongTypesAndShortInput) {
  struct Case {
    const char* name;
    // The readers return results of different types; `Status` brings their errors into one table.
    Status got;
    // No input at all is "EOF", while input that stops inside a command is "unexpected EOF". The
    // short packet ends after its size field, where the address should start.
    std::string want;
  } cases[] = {
      {"v5 Dissociate read from a Packet head", Status(v5::ReadDissociate(Unhex("05020001")).error()),
       "error command type: Packet"},
      {"v4 Dissociate read from a Packet head", Status(v4::ReadDissociate(Unhex("040200000001")).error()),
       "error command type: Packet"},
      {"v4 Heartbeat as a packet", Status(v4::ReadPacket(Unhex("0404")).error()), "error command type: Heartbeat"},
      {"unknown type", Status(v5::ReadConnect(Unhex("0506")).error()), "error command type: UnknowCommand: 0x6"},
      {"empty", Status(v5::ReadPacket({}).error()), "EOF"},
      {"short packet", Status(v5::ReadPacket(Unhex("050200010002010000ff")).error()), "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  EXPECT_EQ(CommandTypeText(6), "UnknowCommand: 0x6");
  EXPECT_EQ(CommandTypeText(0xff), "Response");
}

TEST(TuicWire, TheServersDatagramDispatch) {
  struct Case {
    const char* name;
    std::string hex;
    // Which versions the server handles. `version` is the one the datagram was taken for, and 0
    // means that it was ignored without an error. A broken packet keeps its version beside the
    // error.
    bool v4, v5;
    uint8_t version;
    std::string err;
    bool packet;
  } cases[] = {
      {"v5 heartbeat ignored", "0504", true, true, 5, "", false},
      {"v4 heartbeat an error", "0404", true, true, 4, "error command type: Heartbeat", false},
      {"first byte 6 ignored", "0602000100", true, true, 0, "", false},
      {"v4 without its handler", "0404", false, true, 0, "", false},
      {"v5 packet", "05020001000101000003ff616263", true, true, 5, "", true},
      {"v5 short packet", "0502000100010100000aff6162", false, true, 5, "unexpected EOF", false},
      {"empty", "", true, true, 0, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable, since a packet's `DATA` is a view and the bytes must outlive `d`.
    auto bytes = Unhex(c.hex);
    auto d = ReadDatagram(bytes, c.v4, c.v5);
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    EXPECT_EQ(d.v5.has_value() || d.v4.has_value(), c.packet);
  }
}

TEST(TuicWire, VersionFourTokenIsTheBlake3OfTheText) {
  EXPECT_EQ(Hex(v4::GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hex(v4::GenTKN("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Splits the template and returns each datagram as one block. On the way it reads every fragment
// twice, as separate head and payload and as joined bytes, and expects the same fields from both.
std::vector<std::vector<uint8_t>> Fragments(const v5::PacketCmd& tpl, size_t frag) {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> buf;
  Error e = v5::FragWriteNative(tpl, frag, buf, [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
    // The payload is a view of the template's data; the datagram is both.
    EXPECT_TRUE(payload.empty() || (payload.data() >= tpl.DATA.data() &&
                                    payload.data() + payload.size() <= tpl.DATA.data() + tpl.DATA.size()));
    auto split = v5::ReadPacket(head, payload);
    EXPECT_TRUE(split.ok()) << split.error().Message();
    // Copied, as the two spans are views of `buf` and of the template's data.
    auto& d = sent.emplace_back(head.begin(), head.end());
    d.insert(d.end(), payload.begin(), payload.end());
    auto whole = v5::ReadPacket(d);
    EXPECT_TRUE(whole.ok());
    if (split.ok() && whole.ok()) {
      EXPECT_EQ(split->FRAG_ID, whole->FRAG_ID);
      EXPECT_EQ(split->SIZE, whole->SIZE);
      EXPECT_EQ(split->ADDR.Type, whole->ADDR.Type);
      EXPECT_TRUE(std::ranges::equal(split->DATA, whole->DATA));
    }
    return Error();
  });
  EXPECT_FALSE(e) << e.Message();
  return sent;
}

// `data` must outlive the template, which only views it. The fragment fields keep their defaults,
// 0 of 1, so the packet counts as whole until it is split.
v5::PacketCmd Template(const std::vector<uint8_t>& data, uint16_t pktId = 7) {
  v5::PacketCmd p;
  p.ASSOC_ID = 1;
  p.PKT_ID = pktId;
  p.ADDR = Domain(kHost, 53);
  p.DATA = data;
  p.SIZE = uint16_t(data.size());
  return p;
}

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> d(n);
  // The step of 7 repeats after 256 bytes, so `i / 256` shifts each block by one: byte 0 is 0 and
  // byte 256 is 1. A fragment put in the wrong place would show.
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + i / 256);
  return d;
}

TEST(TuicFragments, SplitAtTheSizeWithTheAddressOnTheFirst) {
  auto data = Payload(2500);
  auto sent = Fragments(Template(data), 1170);
  ASSERT_EQ(sent.size(), 3u);
  size_t sizes[] = {1170, 1170, 160};
  for (size_t i = 0; i < 3; ++i) {
    auto p = v5::ReadPacket(sent[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->FRAG_TOTAL, 3);
    EXPECT_EQ(p->FRAG_ID, i);
    EXPECT_EQ(p->SIZE, sizes[i]);
    // Later fragments carry the one-byte address type none, which leaves them a head of 2 + 8 + 1
    // = 11 bytes.
    EXPECT_EQ(p->ADDR.Type, i == 0 ? kAddrDomain : kAddrNone);
  }
  // Read apart, the head must be all of it and the data the size it says.
  std::span<const uint8_t> second(sent[1]);
  EXPECT_TRUE(v5::ReadPacket(second.first(11), second.subspan(11)).ok());
  // In turn: the data is one byte short of its size, the head has a payload byte too many, and the
  // head stops in the middle of the size field.
  EXPECT_FALSE(v5::ReadPacket(second.first(11), second.subspan(12)).ok());
  EXPECT_FALSE(v5::ReadPacket(second.first(12), second.subspan(12)).ok());
  EXPECT_FALSE(v5::ReadPacket(second.first(9), second.subspan(11)).ok());
  // Past 255 fragments nothing goes out.
  std::vector<uint8_t> buf;
  int calls = 0;
  // 2500 / 9 rounds up to 278, which the one-byte total can't hold. The count is checked before
  // the first call, so no partial packet is sent.
  Error e = v5::FragWriteNative(Template(data), 9, buf, [&](std::span<const uint8_t>, std::span<const uint8_t>) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(e.Message(), "tuic: 2500 bytes need 278 fragments of 9, more than 255");
  EXPECT_EQ(calls, 0);
}

// A reassembler with a list of datagrams, fed by index so that a test can choose order and
// repeats. `Feed` returns nothing until a packet is complete.
struct Fed {
  v5::deFragger df;
  std::vector<std::vector<uint8_t>> frags;
  std::optional<std::vector<uint8_t>> Feed(size_t i) {
    auto p = v5::ReadPacket(frags[i]);
    EXPECT_TRUE(p.ok());
    v5::Assembled out;
    if (!df.Feed(*p, out)) return std::nullopt;
    // What comes out looks like a packet that was never split, with the address of fragment 0
    // whichever fragment came last.
    EXPECT_EQ(out.packet.FRAG_TOTAL, 1);
    EXPECT_EQ(out.packet.ADDR.String(), "example.com:53");
    return std::vector<uint8_t>(out.packet.DATA.begin(), out.packet.DATA.end());
  }
};

TEST(TuicFragments, ReassemblyOutOfOrderDuplicatesAndStrays) {
  auto data = Payload(2500);
  Fed f{.frags = Fragments(Template(data), 1170)};
  EXPECT_FALSE(f.Feed(2));
  EXPECT_FALSE(f.Feed(0));
  // If the repeat were counted, three arrivals would complete the packet with fragment 1 still
  // absent.
  EXPECT_FALSE(f.Feed(0)) << "a duplicate is ignored";
  auto whole = f.Feed(1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, data);

  // FRAG_ID 3 of 3 is dropped and changes nothing.
  auto stray = v5::ReadPacket(f.frags[0]);
  // Valid numbers for a total of 3 are 0 to 2.
  stray->FRAG_ID = 3;
  v5::Assembled out;
  EXPECT_FALSE(f.df.Feed(*stray, out));
  // A packet that needs no reassembly comes out as it is.
  auto single = Payload(10);
  auto one = Template(single);
  ASSERT_TRUE(f.df.Feed(one, out));
  // The same pointer, so nothing was copied and `out` is good only as long as `single` lives.
  EXPECT_EQ(out.packet.DATA.data(), single.data());
}

TEST(TuicFragments, ANewTotalUnderTheSameIdDiscardsTheEarlierFragments) {
  auto first = Payload(2500), second = Payload(1500);
  Fed f{.frags = Fragments(Template(first), 1170)};
  auto other = Fragments(Template(second), 1000);  // same PKT_ID, 2 fragments
  // Indices 0 to 2 are now the old packet's fragments, 3 and 4 the new one's.
  f.frags.insert(f.frags.end(), other.begin(), other.end());
  EXPECT_FALSE(f.Feed(0));
  EXPECT_FALSE(f.Feed(1));
  EXPECT_FALSE(f.Feed(3));  // the new packet's first
  // Had fragments 0 and 1 been kept, this one would complete the old packet. It changes the total
  // again, from 2 to 3, so the new packet's first fragment is thrown out as well.
  EXPECT_FALSE(f.Feed(2)) << "the old packet's last starts over: its bag was emptied";
  EXPECT_FALSE(f.Feed(3));
}

TEST(TuicFragments, ABagExpiresTenSecondsAfterItsLastFragment) {
  // Shared with the function the reassembler keeps, so the test moves time by adding seconds and
  // never sleeps.
  auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
  auto now = [clock] { return lru::WallClock::time_point(std::chrono::seconds(clock->load())); };
  auto data = Payload(3000);
  Fed f{.df = v5::deFragger(now), .frags = Fragments(Template(data), 1170)};
  EXPECT_FALSE(f.Feed(0));
  *clock += 9;
  EXPECT_FALSE(f.Feed(1)) << "within 10 s; the look-up renews the age";
  *clock += 9;
  // Counted from the first fragment the bag would be too old by now; counted from the last use it
  // has a second left.
  ASSERT_TRUE(f.Feed(2)) << "18 s after the first, 9 after the last";
  // Now one that waits too long.
  EXPECT_FALSE(f.Feed(0));
  // Completing the packet removed its bag, so the same identifier starts from nothing here.
  EXPECT_FALSE(f.Feed(1));
  *clock += 11;
  EXPECT_FALSE(f.Feed(2)) << "the bag expired: this fragment starts a new one";
}

TEST(TuicFragments, ManyPacketsInCollectionAtOnce) {
  // 600 packets whose fragments interleave (identifiers spread over the
  // whole range, so the index grows and its probe chains are cut in the
  // middle), completed in a scrambled order, some with their fragments
  // reversed; then bags left open expire and are dropped from the old end.
  auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
  auto now = [clock] { return lru::WallClock::time_point(std::chrono::seconds(clock->load())); };
  v5::deFragger df(now);
  constexpr int kPackets = 600;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<std::vector<std::vector<uint8_t>>> frags;
  for (int i = 0; i < kPackets; ++i) {
    // Lengths run from 900 to 1499, so at 400 bytes a fragment there are three up to packet 300
    // and four after it.
    payloads.push_back(Payload(900 + i));
    // Shifted by the packet's number, so that bytes taken from a neighbouring packet would be
    // noticed.
    for (auto& b : payloads.back()) b = uint8_t(b + i);
    // The upper half of the 32-bit product: packet 1 gets 0x9e37. Identifiers must differ, as two
    // packets with the same one would share a bag.
    frags.push_back(Fragments(Template(payloads.back(), uint16_t(i * 2654435761u >> 16)), 400));
  }
  // One Assembled kept throughout: each packet's buffer is the one handed
  // back with the packet before, in order or not.
  v5::Assembled out;
  auto feed = [&](int i, size_t f) -> std::optional<std::vector<uint8_t>> {
    auto p = v5::ReadPacket(frags[i][f]);
    EXPECT_TRUE(p.ok());
    if (!df.Feed(*p, out)) return std::nullopt;
    // Copied at once, since the buffer in `out` goes back to the reassembler with the next call.
    return std::vector<uint8_t>(out.packet.DATA.begin(), out.packet.DATA.end());
  };
  // Opens all 600 bags before any is completed: odd packets begin with their last fragment, even
  // ones with their first.
  for (int i = 0; i < kPackets; ++i) EXPECT_FALSE(feed(i, i % 2 ? frags[i].size() - 1 : 0));
  int whole = 0;
  for (int k = 0; k < kPackets; ++k) {
    // 379 shares no factor with 600, so each packet comes up once: 0, 379, 158 and so on.
    int i = (k * 379) % kPackets;
    size_t n = frags[i].size();
    std::optional<std::vector<uint8_t>> got;
    // Odd packets go on downwards from the one before last, even ones upwards from the second.
    // `got` holds the last call's result: a packet completed too early would leave it empty and
    // fail below.
    if (i % 2)
      for (size_t f = n - 1; f-- > 0;) got = feed(i, f);
    else
      for (size_t f = 1; f < n; ++f) got = feed(i, f);
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(*got, payloads[i]) << "packet " << i;
    ++whole;
  }
  EXPECT_EQ(whole, kPackets);
  // Every bag is gone: a last fragment alone starts a new one.
  for (int i = 0; i < kPackets; ++i) EXPECT_FALSE(feed(i, frags[i].size() - 1));
  *clock += 11;
  EXPECT_FALSE(feed(0, 0)) << "a new bag; the 600 open ones expire";
  // The expired bags held the last fragments. If one had survived, the fragments fed here would
  // complete its packet.
  for (int i = 1; i < kPackets; ++i)
    for (size_t f = 0; f + 1 < frags[i].size(); ++f) EXPECT_FALSE(feed(i, f)) << "packet " << i;
  // The clock stands still from here, so the bag opened with fragment 0 is alive, and only the
  // last fragment may complete it.
  for (size_t f = 1; f < frags[0].size(); ++f) EXPECT_EQ(f + 1 == frags[0].size(), feed(0, f).has_value());
}

}  // namespace
}  // namespace krav::transport::tuic
