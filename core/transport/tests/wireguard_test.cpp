// Our WireGuard engine against itself with an injected clock: handshake,
// data both ways, replays, rekey and reject times, retries, cookie replies
// under load, cryptokey routing and the configuration text.
#include "transport/wireguard/device.hpp"
#include "transport/wireguard/noise.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace krav::transport::wireguard {
namespace {

// Writes the high nibble of each byte first, so 0xaf becomes "af" and a key becomes the lowercase
// hex that IpcSet reads.
std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// A minimal IPv4 packet from src to dst with a payload.
std::vector<uint8_t> Packet(const std::string& src, const std::string& dst, std::string_view payload) {
  // Zero filling leaves the remaining header fields, checksum included, at 0.
  std::vector<uint8_t> p(20 + payload.size(), 0);
  // Version 4 and a header of 5 words, which is the 20 bytes reserved above.
  p[0] = 0x45;
  // Total length goes in high byte first: a 4-byte payload gives 24, stored as 0 and 24.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  // Both addresses must be valid IPv4 literals, since the parse result is dereferenced unchecked
  // and exactly four bytes are copied.
  auto s = *IpAddr::Parse(src);
  auto d = *IpAddr::Parse(dst);
  std::memcpy(p.data() + 12, s.data(), 4);
  std::memcpy(p.data() + 16, d.data(), 4);
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

// Needs at least the 20 header bytes; a header alone gives an empty string.
std::string PayloadOf(const std::vector<uint8_t>& p) { return std::string(p.begin() + 20, p.end()); }

// Two engines joined by queues the test pumps; one clock for both.
struct Pair {
  struct Msg {
    std::vector<uint8_t> bytes;
    bool toB;
  };
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  // Starts from real time but then moves only through Advance, like the other clock.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  // Messages still to be delivered; Pump empties it, while sent keeps its own copy of each
  // message, dropped ones included.
  std::deque<Msg> wire;
  std::vector<std::vector<uint8_t>> gotA, gotB;
  std::vector<Msg> sent;  // every message, in order
  AddrPort epA{*IpAddr::Parse("192.0.2.1"), 1111}, epB{*IpAddr::Parse("192.0.2.2"), 2222};
  Key privA = NewPrivateKey(), privB = NewPrivateKey();
  std::unique_ptr<Device> a, b;

  Pair() {
    auto hooks = [this](bool isA) {
      Device::Hooks h;
      h.send = [this, isA](std::vector<uint8_t> m, const AddrPort&) {
        // The copy for the record has to come before the move on the next line, which empties m.
        sent.push_back({m, isA});
        wire.push_back({std::move(m), isA});
      };
      h.deliver = [this, isA](std::span<const uint8_t> p) {
        (isA ? gotA : gotB).emplace_back(p.begin(), p.end());
      };
      return h;
    };
    auto clock = [this] { return now; };
    auto wallClock = [this] { return wall; };
    a = std::make_unique<Device>(hooks(true), clock, wallClock);
    b = std::make_unique<Device>(hooks(false), clock, wallClock);
    // IpcSet returns an error that tests true on failure, so false means the text was accepted. A
    // is given B's endpoint, but B gets none for A: A's address reaches B only as the epA that
    // Pump passes to Receive.
    EXPECT_FALSE(a->IpcSet("private_key=" + Hex(privA) + "\npublic_key=" + Hex(PublicKey(privB)) +
                           "\nendpoint=192.0.2.2:2222\nallowed_ip=10.0.0.2/32\n"));
    EXPECT_FALSE(b->IpcSet("private_key=" + Hex(privB) + "\npublic_key=" + Hex(PublicKey(privA)) +
                           "\nallowed_ip=10.0.0.1/32\n"));
    a->Up();
    b->Up();
  }
  // Delivers queued messages (and their answers) unless drop says no.
  void Pump(const std::function<bool(const Msg&)>& drop = nullptr) {
    // The cap ends the loop even if the engines keep answering each other; whatever is left stays
    // queued for the next Pump.
    for (int i = 0; i < 1000 && !wire.empty(); ++i) {
      Msg m = std::move(wire.front());
      // Removed before Receive runs, because an answer is pushed onto the back of this same queue
      // and delivered by a later turn of the loop.
      wire.pop_front();
      if (drop && drop(m)) continue;
      if (m.toB) b->Receive(m.bytes, epA);
      else a->Receive(m.bytes, epB);
    }
  }
  // Moves both clocks together but runs no timers; those need the Tick calls in Run.
  void Advance(std::chrono::milliseconds d) {
    now += d;
    wall += d;
  }
  // Ticks both engines every 100 ms across d.
  void Run(std::chrono::milliseconds d, const std::function<bool(const Msg&)>& drop = nullptr) {
    // Works in whole 100 ms steps, so 4900 ms is 49 ticks and 250 ms would round up to 300.
    for (auto t = std::chrono::milliseconds(0); t < d; t += std::chrono::milliseconds(100)) {
      Advance(std::chrono::milliseconds(100));
      a->Tick();
      b->Tick();
      Pump(drop);
    }
  }
  size_t Count(uint8_t type, bool fromA) const {
    size_t n = 0;
    for (auto& m : sent)
      if (m.toB == fromA && m.bytes[0] == type) ++n;
    return n;
  }
};

TEST(WireGuardEngine, HandshakeThenDataBothWays) {
  Pair p;
  // No keys exist yet, so the packet waits in A while the single Pump carries the initiation, the
  // response and then the data.
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "ping"));
  p.Pump();
  ASSERT_EQ(p.gotB.size(), 1u);
  EXPECT_EQ(PayloadOf(p.gotB[0]), "ping");
  p.b->Write(Packet("10.0.0.2", "10.0.0.1", "pong"));
  p.Pump();
  ASSERT_EQ(p.gotA.size(), 1u);
  EXPECT_EQ(PayloadOf(p.gotA[0]), "pong");
  EXPECT_EQ(p.Count(kMessageInitiation, true), 1u);
  EXPECT_EQ(p.Count(kMessageResponse, false), 1u);
  EXPECT_EQ(p.a->Peers()[0].handshakes, 1u);
  EXPECT_TRUE(p.b->Peers()[0].hasKeypair);
}

TEST(WireGuardEngine, ReplayedCounterDropped) {
  Pair p;
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "one"));
  p.Pump();
  ASSERT_EQ(p.gotB.size(), 1u);
  std::vector<uint8_t> data;
  // Keeps the last match, the newest data message A sent.
  for (auto& m : p.sent)
    if (m.toB && m.bytes[0] == kMessageTransport) data = m.bytes;
  ASSERT_FALSE(data.empty());
  // Handed straight to B, past the queue, so the same bytes arrive a second time.
  p.b->Receive(data, p.epA);
  EXPECT_EQ(p.gotB.size(), 1u);
  // A changed byte fails the tag and is dropped too.
  data.back() ^= 1;
  p.b->Receive(data, p.epA);
  EXPECT_EQ(p.gotB.size(), 1u);
  // Shows that the two drops left the session usable.
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "two"));
  p.Pump();
  EXPECT_EQ(p.gotB.size(), 2u);
}

TEST(WireGuardEngine, ReplayWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  // 3 was skipped by the jump to 5 but is still inside the window, so it is accepted once.
  EXPECT_TRUE(w.Accept(3));
  EXPECT_FALSE(w.Accept(3));
  EXPECT_TRUE(w.Accept(5000));
  EXPECT_FALSE(w.Accept(5));       // behind the window now
  EXPECT_TRUE(w.Accept(4999));
  // 3100 is 1900 behind the newest counter and still fits, whereas 5 above was 4995 behind.
  EXPECT_TRUE(w.Accept(5000 - 1900));
  // Far ahead of 5000 and never seen, yet refused because the limit itself is already out of
  // range.
  EXPECT_FALSE(w.Accept(kRejectAfterMessages));
}

TEST(WireGuardEngine, InitiatorRekeysAfter120Seconds) {
  Pair p;
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "first"));
  p.Pump();
  p.Run(std::chrono::seconds(119));
  EXPECT_EQ(p.Count(kMessageInitiation, true), 1u);
  // Now 121 s: past the rekey time but short of the 180 s at which keys are rejected.
  p.Run(std::chrono::seconds(2));
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "later"));
  p.Pump();
  EXPECT_EQ(p.Count(kMessageInitiation, true), 2u);
  EXPECT_EQ(p.a->Peers()[0].handshakes, 2u);
  ASSERT_EQ(p.gotB.size(), 2u);
  EXPECT_EQ(PayloadOf(p.gotB[1]), "later");
}

TEST(WireGuardEngine, KeysRejectedAfter180Seconds) {
  Pair p;
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "first"));
  p.Pump();
  ASSERT_EQ(p.gotB.size(), 1u);
  // No new handshake gets through: after 180 s the old keys carry nothing.
  auto dropHandshakes = [](const Pair::Msg& m) { return m.bytes[0] != kMessageTransport; };
  p.Run(std::chrono::seconds(181), dropHandshakes);
  // Taken after the run, so keep-alives sent during the 181 s do not affect the comparison.
  size_t dataBefore = p.Count(kMessageTransport, true);
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "stale"));
  p.Pump(dropHandshakes);
  EXPECT_EQ(p.Count(kMessageTransport, true), dataBefore);
  EXPECT_FALSE(p.a->Peers()[0].hasKeypair);
  EXPECT_EQ(p.gotB.size(), 1u);
}

TEST(WireGuardEngine, HandshakeRetriedEveryFiveSecondsThenGivenUp) {
  Pair p;
  auto dropAll = [](const Pair::Msg&) { return true; };
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "lost"));
  p.Pump(dropAll);
  EXPECT_EQ(p.Count(kMessageInitiation, true), 1u);
  p.Run(std::chrono::milliseconds(4900), dropAll);
  EXPECT_EQ(p.Count(kMessageInitiation, true), 1u);
  // 5.4 s in total, which leaves 400 ms of slack for a retry due at 5 s.
  p.Run(std::chrono::milliseconds(500), dropAll);
  EXPECT_EQ(p.Count(kMessageInitiation, true), 2u);
  p.Run(std::chrono::seconds(90), dropAll);
  size_t tries = p.Count(kMessageInitiation, true);
  // Retries exactly 5 s apart would fit 18 times into 90 s, 19 with the first attempt; the lower
  // bound allows for later ones.
  EXPECT_GE(tries, 16u);
  EXPECT_LE(tries, 19u);
  // An unchanged count shows that the attempts have stopped, not just slowed down.
  p.Run(std::chrono::seconds(30), dropAll);
  EXPECT_EQ(p.Count(kMessageInitiation, true), tries);
  // A new packet starts over and, with the wire back, goes through.
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "again"));
  p.Pump();
  // Exactly one packet arrives, so "lost" was discarded and is not sent with the new handshake.
  ASSERT_EQ(p.gotB.size(), 1u);
  EXPECT_EQ(PayloadOf(p.gotB[0]), "again");
}

TEST(WireGuardEngine, CookieReplyUnderLoad) {
  Pair p;
  p.b->SetLoadLimit(0);  // every initiation finds the responder loaded
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "loaded"));
  p.Pump();
  EXPECT_EQ(p.Count(kMessageCookieReply, false), 1u);
  EXPECT_EQ(p.Count(kMessageResponse, false), 0u);
  EXPECT_EQ(p.a->Peers()[0].cookiesReceived, 1u);
  // The retry carries mac2 from the cookie and is answered.
  p.Run(std::chrono::seconds(6));
  EXPECT_EQ(p.Count(kMessageResponse, false), 1u);
  ASSERT_EQ(p.gotB.size(), 1u);
  EXPECT_EQ(PayloadOf(p.gotB[0]), "loaded");
}

TEST(WireGuardEngine, KeepaliveAfterReceivedDataAndPersistentKeepalive) {
  Pair p;
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "x"));
  p.Pump();
  // A baseline, so that only messages sent during the wait are counted.
  size_t fromB = p.Count(kMessageTransport, false);
  p.Run(std::chrono::seconds(11));
  // B heard data and said nothing: one keep-alive within 10 s.
  EXPECT_EQ(p.Count(kMessageTransport, false), fromB + 1);
  // Naming an existing peer changes just the settings given; the session and allowed IPs carry on.
  ASSERT_FALSE(p.a->IpcSet("public_key=" + Hex(PublicKey(p.privB)) + "\npersistent_keepalive_interval=2\n"));
  size_t fromA = p.Count(kMessageTransport, true);
  p.Run(std::chrono::seconds(10));
  // Ten seconds at a 2 s interval makes about five; asking for four leaves room at the edges.
  EXPECT_GE(p.Count(kMessageTransport, true), fromA + 4);
  EXPECT_EQ(p.gotB.size(), 1u);  // keep-alives deliver nothing
}

TEST(WireGuardEngine, CryptokeyRouting) {
  Pair p;
  // No peer for the destination: nothing is sent.
  p.a->Write(Packet("10.0.0.1", "10.9.9.9", "nowhere"));
  // Not even an initiation goes out, so the route is looked up before any handshake starts.
  EXPECT_TRUE(p.sent.empty());
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "ok"));
  p.Pump();
  // B only takes packets from A's allowed IPs.
  p.b->Write(Packet("10.0.0.2", "10.0.0.1", "fine"));
  p.Pump();
  ASSERT_EQ(p.gotA.size(), 1u);
  EXPECT_EQ(PayloadOf(p.gotA[0]), "fine");
}

TEST(WireGuardEngine, SourceOutsideAllowedIPsDropped) {
  Pair p;
  p.a->Write(Packet("10.0.0.1", "10.0.0.2", "ok"));
  p.Pump();
  ASSERT_EQ(p.gotB.size(), 1u);
  p.a->Write(Packet("10.7.7.7", "10.0.0.2", "spoofed"));
  p.Pump();
  EXPECT_EQ(p.gotB.size(), 1u);
}

TEST(WireGuardEngine, ConfigurationErrorsNameTheKeyOnly) {
  struct Case {
    // The error is a required prefix, which lets the allowed ip case leave out the detail after
    // the colon. Keys of 64 'a' are valid hex, so parsing gets as far as the bad line after them.
    std::string text, error;
  } cases[] = {
      {"listen_port=1\nbogus=1\n", "invalid UAPI device key: bogus"},
      {"private_key=zz\n", "failed to set private_key: invalid length"},
      {"private_key=" + std::string(64, 'x') + "\n", "failed to set private_key: invalid hex"},
      {"public_key=" + std::string(64, 'a') + "\nendpoint=nowhere\n", "failed to set endpoint: missing port"},
      {"public_key=" + std::string(64, 'a') + "\nallowed_ip=10.0.0.0/33\n", "failed to set allowed ip: "},
      {"public_key=" + std::string(64, 'a') + "\nfrob=1\n", "invalid UAPI peer key: frob"},
      {"no equals sign\n", "failed to parse line: no key=value"},
  };
  for (const auto& c : cases) {
    // A fresh device for each case keeps settings accepted before an error from reaching the next
    // one.
    Device d({});
    Error e = d.IpcSet(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Message().substr(0, c.error.size()), c.error) << c.text;
    // The rejected private key must not be echoed in the message, where it could end up in a log.
    EXPECT_EQ(e.Message().find(std::string(64, 'x')), std::string::npos);
  }
  // update_only for an unknown peer changes nothing.
  Device d({});
  EXPECT_FALSE(d.IpcSet("public_key=" + std::string(64, 'b') + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_TRUE(d.Peers().empty());
  EXPECT_FALSE(d.IpcSet("public_key=" + std::string(64, 'b') + "\nendpoint=1.2.3.4:5\n"));
  // The peer exists now, so the same flag lets the endpoint change through without adding a second
  // peer.
  EXPECT_FALSE(d.IpcSet("public_key=" + std::string(64, 'b') + "\nupdate_only=true\nendpoint=[::1]:6\n"));
  ASSERT_EQ(d.Peers().size(), 1u);
  EXPECT_EQ(d.Peers()[0].endpoint.String(), "[::1]:6");
  EXPECT_FALSE(d.IpcSet("public_key=" + std::string(64, 'b') + "\nremove=true\n"));
  EXPECT_TRUE(d.Peers().empty());
}

TEST(WireGuardEngine, GarbageIsDropped) {
  Pair p;
  // Sized for the longest message tried, since the shorter ones below are prefixes of this buffer.
  std::vector<uint8_t> junk(kInitiationSize, 0x41);
  for (uint8_t t : {1, 2, 3, 4}) {
    junk[0] = t;
    // The three bytes after the type are reserved as zero; clearing them makes the type valid, so
    // the junk is not refused for those bytes alone.
    junk[1] = junk[2] = junk[3] = 0;
    for (size_t n : {size_t(4), size_t(32), kCookieReplySize, kResponseSize, kInitiationSize}) {
      p.b->Receive({junk.data(), n}, p.epA);
      p.a->Receive({junk.data(), n}, p.epB);
    }
  }
  // Neither engine answers, not even with a cookie reply or an initiation of its own.
  EXPECT_TRUE(p.sent.empty());
}

}  // namespace
}  // namespace krav::transport::wireguard
