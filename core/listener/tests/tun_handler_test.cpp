// The TUN handler and the listener's checks that need no device: which
// destinations are hijacked, how hijacked queries are answered, which pings
// stay local, the interface finder, and the errors of New that come before
// any device is made (these tests run outside a namespace of their own).
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/facade.hpp"
#include "dns/msg.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/tun.hpp"
#include "listener/tests/tun_addr.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "tunnel/services.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace krav::listener::tun {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Start;

// The result of ParseDnsHijack is dereferenced without a check, so each hijack entry passed in
// must parse. An empty list still leaves two entries, one for each adapter address.
ListenerHandler HandlerFor(std::vector<std::string> hijack, bool disableForwarding = false) {
  ListenerHandler::Options o;
  for (const auto& h : hijack) o.DnsAddrPorts.push_back(*ParseDnsHijack(h));
  o.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
  o.Inet6Address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")};
  for (const auto& p : {o.Inet4Address.front(), o.Inet6Address.front()}) o.DnsAddrPorts.push_back({p.Addr(), 53});
  o.DisableICMPForwarding = disableForwarding;
  // The config is left empty, with no tunnel in it, so handlers made here serve only for asking
  // decisions, not for running flows.
  return ListenerHandler(sing::ListenerConfig{}, o);
}

TEST(TunHandler, HijackDecision) {
  struct Case {
    std::vector<std::string> hijack;
    AddrPort dst;
    bool want;
  };
  const Case cases[] = {
      {{"0.0.0.0:53"}, AP("8.8.8.8", 53), true},
      {{"0.0.0.0:53"}, AP("2001:db8::1", 53), true},
      {{"0.0.0.0:53"}, AP("8.8.8.8", 853), false},
      {{"0.0.0.0:5353"}, AP("1.1.1.1", 53), true},
      {{"0.0.0.0:5353"}, AP("1.1.1.1", 5353), false},
      {{"8.8.8.8:53"}, AP("8.8.4.4", 53), false},
      {{"tcp://8.8.8.8:53"}, AP("8.8.8.8", 53), true},
      // The adapter's own address always is.
      {{}, AP("198.18.0.1", 53), true},
      {{}, AP("fdfe:dcba:9876::1", 53), true},
      {{}, AP("198.18.0.2", 53), false},
      {{}, AP("::ffff:198.18.0.1", 53), true},
  };
  for (const auto& c : cases) {
    // A new handler for each case keeps the entries of one case from deciding the next.
    auto h = HandlerFor(c.hijack);
    EXPECT_EQ(h.ShouldHijackDns(c.dst), c.want) << c.dst.String();
  }
}

TEST(TunHandler, DnsHijackEntries) {
  // A want that begins with "parse" marks an entry that must fail, and then only the start of the
  // message is compared. Otherwise want is the whole parsed address as text.
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"any:53", "0.0.0.0:53"},
      {"tcp://8.8.8.8:53", "8.8.8.8:53"},
      {"udp://any:5353", "0.0.0.0:5353"},
      {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"8.8.8.8", "parse dns-hijack url error: "},
      {"dns.example:53", "parse dns-hijack url error: "},
      {"8.8.8.8:99999", "parse dns-hijack url error: "},
  };
  for (const auto& c : cases) {
    auto r = ParseDnsHijack(c.text);
    if (c.want.starts_with("parse")) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

TEST(TunHandler, HardwareAddresses) {
  // Six pairs may be joined by colons or by dashes, or the digits come as three groups of four
  // joined by dots, in either letter case.
  for (const char* ok : {"00:11:22:33:44:55", "00-11-22-33-44-55", "0011.2233.4455", "AA:bb:CC:dd:EE:ff"})
    EXPECT_TRUE(ParseMAC(ok).ok()) << ok;
  // In order: nothing at all, five pairs, two kinds of separator mixed, a digit that is not
  // hexadecimal, and no separators.
  for (const char* bad : {"", "00:11:22:33:44", "00:11-22:33:44:55", "0g:11:22:33:44:55", "001122334455"})
    EXPECT_FALSE(ParseMAC(bad).ok()) << bad;
}

// A service that fails for every question.
class FailingService final : public dns::Service {
 public:
  awaitable<Result<dns::Msg>> ServeMsg(ContextPtr, const dns::Msg&) override {
    // The failure comes back as an error and not as a DNS message, so any SERVFAIL the tests see
    // was built by the code that asked the service.
    co_return Result<dns::Msg>(errorf("no upstream"));
  }
};

TEST(TunHandler, HijackedQueryGetsServfailWithItsIdAndNonDnsNoReply) {
  component::resolver::SetDefaultService(std::make_shared<FailingService>());
  auto q = dns::Msg::NewQuery("a.example", dns::TypeA);
  ASSERT_TRUE(q.ok());
  // A fixed id that the reply must repeat. Without it a client could not match the SERVFAIL to its
  // question.
  q->SetId(0x4242);
  auto wire = q->Pack();
  ASSERT_TRUE(wire.ok());
  auto reply = Await(AnswerDnsQuery(*wire));
  ASSERT_TRUE(reply);
  auto m = dns::Msg::Unpack(*reply);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Id(), 0x4242);
  EXPECT_EQ(m->Rcode(), 2);  // SERVFAIL
  EXPECT_TRUE(m->Response());
  // Five bytes cannot hold the 12-byte DNS header, so there is no id to answer to. Such input,
  // like the empty one, yields no reply at all instead of an error reply.
  EXPECT_FALSE(Await(AnswerDnsQuery({'h', 'e', 'l', 'l', 'o'})));
  EXPECT_FALSE(Await(AnswerDnsQuery({})));
  component::resolver::SetDefaultService(nullptr);
}

class FakeRange final : public tunnel::ResolverEnhancer {
 public:
  bool MappingEnabled() const override { return false; }
  bool IsFakeIP(const IpAddr& ip) const override { return IpPrefix::Parse("198.18.0.0/16")->Contains(ip); }
  bool IsFakeBroadcastIP(const IpAddr&) const override { return false; }
  std::optional<std::string> FindHostByIP(const IpAddr&) const override { return std::nullopt; }
};

TEST(TunHandler, PingsAnsweredLocally) {
  auto h = HandlerFor({"0.0.0.0:53"});
  const IpAddr src = *IpAddr::Parse("198.18.0.1");
  EXPECT_TRUE(h.AnswerPingLocally(src, *IpAddr::Parse("198.18.0.2")));
  EXPECT_TRUE(h.AnswerPingLocally(src, *IpAddr::Parse("fdfe:dcba:9876::3")));
  EXPECT_FALSE(h.AnswerPingLocally(src, *IpAddr::Parse("198.18.5.5")));
  tunnel::SetResolverEnhancer(std::make_shared<FakeRange>());
  EXPECT_TRUE(h.AnswerPingLocally(src, *IpAddr::Parse("198.18.5.5")));
  EXPECT_FALSE(h.AnswerPingLocally(src, *IpAddr::Parse("10.0.0.1")));
  tunnel::SetResolverEnhancer(nullptr);
  auto off = HandlerFor({}, true);
  EXPECT_TRUE(off.AnswerPingLocally(src, *IpAddr::Parse("10.0.0.1")));
}

TEST(TunFinder, NeverTheAdapterNeverEmpty) {
  testsupport::LogCapture logs;
  // 127.0.0.1 belongs to lo: a finder for another adapter picks lo.
  DialerInterfaceFinder other("Yuld", nullptr);
  EXPECT_EQ(other.FindInterfaceName(*IpAddr::Parse("127.0.0.1")), "lo");
  // When every candidate resolves to the adapter or to nothing: "<invalid>".
  DialerInterfaceFinder same("lo", nullptr);
  EXPECT_EQ(same.FindInterfaceName(*IpAddr::Parse("127.0.0.1")), "<invalid>");
  EXPECT_TRUE(logs.Has("[TUN] Auto detect interface for 127.0.0.1 get same name with tun"));
  EXPECT_TRUE(logs.Has("[TUN] Auto detect interface for 127.0.0.1 failed, return '<invalid>' to avoid lookback"));
}

// Errors that come before any device: nothing is left behind.
TEST(TunListener, EarlyErrors) {
  // Each edit spoils one setting of an otherwise plain config, and want is the start of the error
  // that must come back, naming the option at fault.
  struct Case {
    std::function<void(config::Tun&)> edit;
    std::string want;
  };
  // Ranges are written start:end. "1000-2000" has no colon, ":5" lacks its start, "1:" lacks its
  // end, and 70000 is over the 65535 a port can hold.
  const Case cases[] = {
      {[](config::Tun& t) { t.IncludeUIDRange = {"1000-2000"}; },
       "parse include_uid_range: missing ':' in range: 1000-2000"},
      {[](config::Tun& t) { t.ExcludeUIDRange = {":5"}; }, "parse exclude_uid_range: missing range start: :5"},
      {[](config::Tun& t) { t.ExcludeSrcPortRange = {"1:70000"}; },
       "parse exclude_src_port_range: parse range end: parsing \"70000\": value out of range"},
      {[](config::Tun& t) { t.ExcludeDstPortRange = {"1:"}; }, "parse exclude_dst_port_range: missing range end: 1:"},
      {[](config::Tun& t) { t.IncludeMACAddress = {"nope"}; }, "parse include_mac_address: "},
      {[](config::Tun& t) { t.ExcludeMACAddress = {"nope"}; }, "parse exclude_mac_address: "},
      {[](config::Tun& t) { t.DNSHijack = {"nope"}; }, "parse dns-hijack url error: "},
      {[](config::Tun& t) {
         // This case passes the parsing of options and fails later, when the interface is
         // configured.
         t.FileDescriptor = 3;
         t.AutoDetectInterface = true;
       },
       "configure tun interface: invalid argument"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    config::Tun t;
    t.Enable = true;
    t.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
    c.edit(t);
    auto l = Listener::New(t, nullptr, {});
    ASSERT_FALSE(l.ok()) << c.want;
    EXPECT_TRUE(l.error().Message().starts_with(c.want)) << l.error().Message();
    // A failed New must leave no process-wide state: no default interface finder for the dialer,
    // and the adapter's address not listed among the system DNS servers to avoid.
    EXPECT_EQ(component::dialer::defaultInterfaceFinder.Load(), nullptr);
    EXPECT_FALSE(dns::IsSystemDnsBlacklisted({"198.18.0.1"}));
    // Failing to read a name from the descriptor is only logged and a fallback name is used. The
    // error returned is the later one from configuring the interface.
    if (t.FileDescriptor)
      EXPECT_TRUE(logs.Has("[TUN] get tun name failed for fd 3, fallback to use tun interface name "));
  }
}

// A packet connection that gives its datagrams, then waits for the test
// and fails with its final error; what is written to it is kept.
class ScriptedConn final : public sing::PacketConn {
 public:
  ScriptedConn(std::vector<Datagram> datagrams, Error last) : datagrams_(std::move(datagrams)), last_(last) {}
  // Each call first records the deadline in force, then hands out the next datagram. The call
  // after the last datagram is recorded too and then waits, so a script of two datagrams shows
  // three reads.
  awaitable<Result<Datagram>> ReadPacket() override {
    {
      std::lock_guard l(mu_);
      reads_.push_back(deadline_);
      if (next_ < datagrams_.size()) co_return datagrams_[next_++];
    }
    // The inner block has released mu_ by now. Waiting with it held would block SetReadDeadline,
    // WritePacket and the getters for as long as the read is pending.
    co_await gate.Acquire();
    co_return Result<Datagram>(last_);
  }
  // The deadline is only stored and never fires. A time-out is played by passing ErrTimeout as the
  // last error and releasing the gate.
  void SetReadDeadline(TimePoint t) override {
    std::lock_guard l(mu_);
    deadline_ = t;
  }
  // Only a flag is set, and a read waiting at the gate is not woken. A test has to release the
  // gate itself for the flow to end.
  Error Close() override {
    closed = true;
    return {};
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    // The bytes belong to the caller, so they are copied before the write may be suspended.
    std::vector<uint8_t> copy(b.begin(), b.end());
    // Counted before the wait, so that a test can tell a write in progress from one not begun
    // while Written() is still empty.
    writesStarted.fetch_add(1);
    if (blockWrites) co_await writeGate.Acquire();
    std::lock_guard l(mu_);
    written_.emplace_back(std::move(copy), from);
    co_return written_.back().first.size();
  }
  // Returns a copy made under the lock, so a test can look at it while the flow goes on writing.
  std::vector<std::pair<std::vector<uint8_t>, AddrPort>> Written() {
    std::lock_guard l(mu_);
    return written_;
  }
  std::vector<TimePoint> ReadDeadlines() {
    std::lock_guard l(mu_);
    return reads_;
  }

  // Starts with no permits: the final read waits until a test releases it once.
  AsyncSemaphore gate{0};
  std::atomic<bool> closed{false};
  // Writes wait for writeGate when set.
  bool blockWrites = false;
  // Used only when blockWrites is set. That flag is a plain bool, so it has to be set before the
  // flow starts.
  AsyncSemaphore writeGate{0};
  std::atomic<int> writesStarted{0};

 private:
  std::mutex mu_;
  std::vector<Datagram> datagrams_;
  size_t next_ = 0;
  Error last_;
  TimePoint deadline_{};
  std::vector<TimePoint> reads_;
  std::vector<std::pair<std::vector<uint8_t>, AddrPort>> written_;
};

class PacketTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr, Metadata) override { co_return; }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    std::lock_guard l(mu);
    // The packet is kept, not consumed, so a test can still write back through it after its flow
    // has ended.
    packets.emplace_back(std::move(packet), std::move(metadata));
  }
  ::krav::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
  size_t Count() {
    std::lock_guard l(mu);
    return packets.size();
  }
  // Tests index packets without this lock, but only after Count() has reached the length of the
  // script, when no further packet can be added.
  std::mutex mu;
  std::vector<std::pair<UDPPacketPtr, Metadata>> packets;
};

// Polls up to 200 times with 10 ms between, about two seconds, and checks once more after the last
// sleep. The condition runs on the calling thread and takes whatever locks it needs.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::vector<uint8_t> Vec(std::string_view s) { return {s.begin(), s.end()}; }

// The shared handler reads a flow into the tunnel as one session: one NAT
// key of its own for all its datagrams, each with its destination; replies
// go back through the flow until it ends; ignorable read errors are none.
TEST(TunPacketConnection, OneSessionPerFlowUntilItEnds) {
  struct Case {
    Error last;
    std::string want;
  };
  // A closed connection and a time-out are ordinary ends and give no error; any other read error
  // is handed back to the caller.
  const Case cases[] = {{ErrClosed(), ""}, {ErrTimeout(), ""}, {errorf("boom"), "boom"}};
  const AddrPort src = AP("198.18.0.2", 40000);
  std::string previousKey;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto tunnel = std::make_shared<PacketTunnel>();
    sing::ListenerHandler h({tunnel, Type::TUN, {}});
    auto conn = std::make_shared<ScriptedConn>(
        std::vector<sing::PacketConn::Datagram>{{Vec("one"), AP("10.0.0.1", 53)}, {Vec("two"), AP("10.0.0.2", 5353)}},
        c.last);
    auto done = Start(h.NewPacketConnection(Context::Background(), conn, {src, AP("10.0.0.1", 53)}));
    ASSERT_TRUE(WaitFor([&] { return tunnel->Count() == 2; }));
    auto& [p1, m1] = tunnel->packets[0];
    auto& [p2, m2] = tunnel->packets[1];
    EXPECT_EQ(m1.NetWork, NetWork::UDP);
    EXPECT_EQ(m1.Type, Type::TUN);
    EXPECT_EQ(m1.SrcIP.String() + ":" + std::to_string(m1.SrcPort), "198.18.0.2:40000");
    EXPECT_EQ(m1.DstIP.String() + ":" + std::to_string(m1.DstPort), "10.0.0.1:53");
    EXPECT_EQ(m2.DstIP.String() + ":" + std::to_string(m2.DstPort), "10.0.0.2:5353");
    EXPECT_EQ(testsupport::Text(p2->Data()), "two");
    const std::string key = p1->LocalAddr()->String();
    EXPECT_EQ(p2->LocalAddr()->String(), key);
    // The session key is not the source address. All three rounds use the same source, yet each
    // flow gets a new key, so a later flow from the same port does not fall into an earlier
    // session. RawAddr still gives the real source.
    EXPECT_NE(key, src.String());
    EXPECT_NE(key, previousKey);
    previousKey = key;
    ASSERT_TRUE(p1->LocalAddr()->RawAddr());
    EXPECT_EQ(p1->LocalAddr()->RawAddr()->String(), src.String());

    auto wrote = Await(p2->WriteBack(Bytes("reply"), std::make_shared<UdpAddr>(*IpAddr::Parse("10.0.0.2"), 5353)));
    ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
    ASSERT_EQ(conn->Written().size(), 1u);
    EXPECT_EQ(conn->Written()[0].second.String(), "10.0.0.2:5353");

    // Lets the third read return the scripted error, which is what ends the flow.
    conn->gate.Release();
    Error err = testsupport::Get(done);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_TRUE(conn->closed.load());
    // The tunnel still holds p1 after the flow is gone. A late reply must be refused with an error
    // and not be written to the closed connection.
    auto late = Await(p1->WriteBack(Bytes("late"), std::make_shared<UdpAddr>(*IpAddr::Parse("10.0.0.1"), 53)));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().Message(), "writeBack to closed connection");
  }
}

// The metadata of a flow's datagrams is built once per destination and
// reused while the destination stays: each datagram still carries its own
// destination (address or name) when they alternate, and all keep the
// flow's source and session.
TEST(TunPacketConnection, EachDatagramKeepsItsOwnDestination) {
  auto tunnel = std::make_shared<PacketTunnel>();
  sing::ListenerHandler h({tunnel, Type::TUN, {}});
  // The order covers each change of destination: the same one twice, another address, back again,
  // a name without an address, back from the name, and the same address with only the port
  // changed.
  std::vector<sing::PacketConn::Datagram> datagrams = {
      {Vec("a1"), AP("10.0.0.1", 53), ""},   {Vec("a2"), AP("10.0.0.1", 53), ""},
      {Vec("b"), AP("10.0.0.2", 53), ""},    {Vec("a3"), AP("10.0.0.1", 53), ""},
      {Vec("n"), AddrPort{{}, 443}, "named.test"}, {Vec("a4"), AP("10.0.0.1", 53), ""},
      {Vec("p"), AP("10.0.0.1", 54), ""}};
  // The list is copied into the connection, since the loop below compares the packets with it.
  auto conn = std::make_shared<ScriptedConn>(datagrams, ErrClosed());
  auto done = Start(h.NewPacketConnection(Context::Background(), conn, {AP("198.18.0.2", 40000), AP("10.0.0.1", 53)}));
  ASSERT_TRUE(WaitFor([&] { return tunnel->Count() == datagrams.size(); }));
  const std::string key = tunnel->packets[0].first->LocalAddr()->String();
  for (size_t i = 0; i < datagrams.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [p, m] = tunnel->packets[i];
    EXPECT_EQ(testsupport::Text(p->Data()), testsupport::Text(datagrams[i].payload));
    EXPECT_EQ(p->LocalAddr()->String(), key);
    EXPECT_EQ(m.SrcIP.String() + ":" + std::to_string(m.SrcPort), "198.18.0.2:40000");
    EXPECT_EQ(m.DstPort, datagrams[i].destination.port);
    // Neither kind may leak into the next: "n" must not keep the address of "a3", and "a4" must
    // not keep the name of "n".
    if (datagrams[i].host.empty()) {
      EXPECT_EQ(m.Host, "");
      EXPECT_EQ(m.DstIP, datagrams[i].destination.addr);
    } else {
      EXPECT_EQ(m.Host, datagrams[i].host);
      EXPECT_FALSE(m.DstIP.IsValid());
    }
  }
  conn->gate.Release();
  EXPECT_FALSE(testsupport::Get(done));
}

// A hijacked flow is answered here (SERVFAIL from a failing service, from
// the address the query went to), each read under a fresh 10 s deadline;
// its time-out ends it without an error and nothing reaches the tunnel.
TEST(TunPacketConnection, HijackedFlowAnsweredHereUnderItsDeadline) {
  component::resolver::SetDefaultService(std::make_shared<FailingService>());
  auto tunnel = std::make_shared<PacketTunnel>();
  ListenerHandler::Options o;
  o.DnsAddrPorts = {*ParseDnsHijack("0.0.0.0:53")};
  ListenerHandler h(sing::ListenerConfig{tunnel, Type::TUN, {}}, o);
  auto q = dns::Msg::NewQuery("a.example", dns::TypeA);
  ASSERT_TRUE(q.ok());
  q->SetId(0x1234);
  auto wire = q->Pack();
  ASSERT_TRUE(wire.ok());
  auto conn = std::make_shared<ScriptedConn>(
      std::vector<sing::PacketConn::Datagram>{{*wire, AP("192.0.2.53", 53)}, {Vec("not dns"), AP("192.0.2.53", 53)}},
      ErrTimeout());
  // Taken before the flow starts, so it is a lower bound for the time at which any deadline was
  // set.
  const auto before = Clock::now();
  auto done = Start(h.NewPacketConnection(Context::Background(), conn, {AP("198.18.0.2", 40000), AP("192.0.2.53", 53)}));
  // Three reads are the query, the text that is not DNS, and the one now waiting. A single write
  // shows that the second datagram got no answer. Both counts are awaited because an answer may
  // still be on its way when the reads are done.
  ASSERT_TRUE(WaitFor([&] { return conn->Written().size() == 1 && conn->ReadDeadlines().size() == 3; }));
  auto written = conn->Written()[0];
  EXPECT_EQ(written.second.String(), "192.0.2.53:53");
  auto m = dns::Msg::Unpack(written.first);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Id(), 0x1234);
  EXPECT_EQ(m->Rcode(), 2);
  // A read made without a new deadline would record the default time point, or the previous
  // deadline; the first falls below the lower bound.
  for (TimePoint d : conn->ReadDeadlines()) {
    EXPECT_GE(d, before + ListenerHandler::kDnsReadTimeout);
    EXPECT_LE(d, Clock::now() + ListenerHandler::kDnsReadTimeout);
  }
  conn->gate.Release();
  EXPECT_FALSE(testsupport::Get(done));
  EXPECT_TRUE(conn->closed.load());
  EXPECT_EQ(tunnel->Count(), 0u);
  // Not hijacked: the shared handler takes the flow.
  auto other = std::make_shared<ScriptedConn>(std::vector<sing::PacketConn::Datagram>{{Vec("x"), AP("10.0.0.1", 7)}},
                                              ErrClosed());
  // Port 7 does not match the entry for port 53, so the same handler passes this flow on and its
  // datagram is the first to reach the tunnel.
  auto passed = Start(h.NewPacketConnection(Context::Background(), other, {AP("198.18.0.2", 40001), AP("10.0.0.1", 7)}));
  ASSERT_TRUE(WaitFor([&] { return tunnel->Count() == 1; }));
  other->gate.Release();
  EXPECT_FALSE(testsupport::Get(passed));
  component::resolver::SetDefaultService(nullptr);
}

// The end of a hijacked flow waits for an answer being written, and the
// connection is closed only after it.
TEST(TunPacketConnection, HijackedFlowEndWaitsForAWriteInProgress) {
  component::resolver::SetDefaultService(std::make_shared<FailingService>());
  ListenerHandler::Options o;
  o.DnsAddrPorts = {*ParseDnsHijack("0.0.0.0:53")};
  ListenerHandler h(sing::ListenerConfig{std::make_shared<PacketTunnel>(), Type::TUN, {}}, o);
  auto q = dns::Msg::NewQuery("a.example", dns::TypeA);
  ASSERT_TRUE(q.ok());
  auto wire = q->Pack();
  ASSERT_TRUE(wire.ok());
  auto conn = std::make_shared<ScriptedConn>(std::vector<sing::PacketConn::Datagram>{{*wire, AP("192.0.2.53", 53)}},
                                             ErrTimeout());
  // Set before the flow starts, so that its first answer is already held.
  conn->blockWrites = true;
  auto done = Start(h.NewPacketConnection(Context::Background(), conn, {AP("198.18.0.2", 40000), AP("192.0.2.53", 53)}));
  // The answer is now inside WritePacket, waiting. Ending the read any earlier could finish the
  // flow before there was a write to wait for.
  ASSERT_TRUE(WaitFor([&] { return conn->writesStarted.load() == 1; }));
  conn->gate.Release();  // the flow's read ends now
  // The read has ended, but the handler must not return while the write is held; 200 ms without a
  // result is taken as proof that it waits.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(conn->closed.load());
  conn->writeGate.Release();
  EXPECT_FALSE(testsupport::Get(done));
  EXPECT_TRUE(conn->closed.load());
  // The held answer was completed, not dropped, when the flow ended.
  EXPECT_EQ(conn->Written().size(), 1u);
  component::resolver::SetDefaultService(nullptr);
}

}  // namespace
}  // namespace krav::listener::tun
