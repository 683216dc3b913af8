#include "common/json.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/packet.hpp"

#include "common/structure/text.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace krav {
namespace {

IpAddr Ip(std::string_view s) {
  auto r = IpAddr::Parse(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Message();
  return r.ok() ? *r : IpAddr();
}

TEST(IpAddr, ParseAndStandardText) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},     // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},          // the longest run is compressed
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},        // the first of equal runs
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ip(c.in).String(), c.out) << c.in;

  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4%eth0",
                               "::1%", "1:2", ":::", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
                               "1:2:3:4:5:6:7::8:9", "::1.2.3", "[::1]", "a.b.c.d", "1.2.3.4:80",
                               "example.com", "1:"}) {
    EXPECT_FALSE(IpAddr::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(IpAddr().String(), "invalid IP");
}

TEST(IpAddr, FamiliesUnmapAndOrder) {
  auto mapped = Ip("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IpAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(Ip("::1").Unmap(), Ip("::1"));
  EXPECT_FALSE(IpAddr().IsValid());
  EXPECT_LT(IpAddr(), IpAddr::V4(0, 0, 0, 0));
  EXPECT_LT(IpAddr::V4(255, 255, 255, 255), Ip("::"));
  EXPECT_NE(Ip("fe80::1%a"), Ip("fe80::1%b"));
  EXPECT_EQ(std::hash<IpAddr>{}(Ip("10.0.0.1")), std::hash<IpAddr>{}(IpAddr::V4(10, 0, 0, 1)));
}

TEST(HostPort, SplitFollowsBracketRules) {
  struct Case {
    std::string_view in, host, port, err;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:53", "::1", "53", ""},
      {":80", "", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:53", "", "", "address ::1:53: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:53", "", "", "address [::1]x:53: missing port in address"},
      {"[::1]:53:1", "", "", "address [::1]:53:1: too many colons in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"a[b:53", "", "", "address a[b:53: unexpected '[' in address"},
      {"ab]:53", "", "", "address ab]:53: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(r.error().Is(ErrMissingPort()), c.err.ends_with("missing port in address")) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", uint16_t{53}), "[::1]:53");
  EXPECT_EQ(JoinHostPort("a.b", "http"), "a.b:http");
  EXPECT_EQ(ParsePort("0080"), uint16_t{80});
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("+1"));
  EXPECT_FALSE(ParsePort("-1"));
  EXPECT_FALSE(ParsePort(""));
}

TEST(HostNames, WhatAClientMayNameAndTheOneForm) {
  for (std::string_view ok : {"example.com", "LocalHost", "a-b_c.test", "xn--bcher-kva.example", "2001:db8::1"})
    EXPECT_TRUE(IsHostName(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("localhost\0.ok.test", 18), std::string_view("a b"),
                               std::string_view("a\tb"), std::string_view("%00"), std::string_view("a/b"),
                               std::string_view("user@host"), std::string_view("a?b"), std::string_view("a#b"),
                               std::string_view("\x7f")})
    EXPECT_FALSE(IsHostName(bad)) << structure::text::Quote(bad);
  EXPECT_FALSE(IsHostName(std::string(256, 'a')));
  EXPECT_TRUE(IsHostName(std::string(255, 'a')));
  EXPECT_EQ(LowerHostName("LocalHost.EXAMPLE"), "localhost.example");
  EXPECT_EQ(LowerHostName("\xc3\x84" "B"), "\xc3\x84" "b");  // only ASCII letters change
}

TEST(SocksAddr, NameOrAddress) {
  auto name = SocksAddr::Parse("example.com:443");
  ASSERT_TRUE(name.ok());
  EXPECT_TRUE(name->IsFqdn());
  EXPECT_FALSE(name->GetAddrPort()->addr.IsValid());
  EXPECT_EQ(name->AddrString(), "example.com");
  EXPECT_EQ(name->String(), "example.com:443");
  auto ip = SocksAddr::Parse("[::1]:53");
  ASSERT_TRUE(ip.ok());
  EXPECT_TRUE(ip->IsIp());
  EXPECT_EQ(ip->String(), "[::1]:53");
  EXPECT_FALSE(SocksAddr::Parse("example.com:http").ok());
  EXPECT_EQ(TcpAddr(IpAddr(), 80).String(), ":80");
}

TEST(Enumerations, NetWorkTypeDNSModeTexts) {
  EXPECT_EQ(String(NetWork::TCP), "tcp");
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  EXPECT_EQ(String(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(String(static_cast<NetWork>(-1)), "invalid");
  EXPECT_EQ(String(Type::SHADOWSOCKS), "ShadowSocks");
  EXPECT_EQ(String(Type::INNER), "Inner");
  EXPECT_EQ(String(static_cast<Type>(20)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-5)), "Unknown");
  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  EXPECT_EQ(String(static_cast<DNSMode>(4)), "unknown");

  for (int v = 0; v < 20; ++v) {
    auto t = static_cast<Type>(v);
    std::string upper(String(t));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto parsed = ParseType(upper);
    ASSERT_TRUE(parsed.ok()) << upper;
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_EQ(*ParseType("TUN"), Type::TUN);
  for (std::string_view bad : {"tun", " TUN", "Tun", ""}) {
    auto r = ParseType(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), fmt::format("unknown type: {}", bad));
  }

  EXPECT_EQ(*ParseDNSMode("Fake-IP"), DNSMode::FakeIP);
  EXPECT_EQ(*ParseDNSMode("NORMAL"), DNSMode::Normal);
  EXPECT_EQ(*ParseDNSMode("redir-host"), DNSMode::RedirHost);
  for (std::string_view bad : {"hosts", "fakeip", ""}) {
    auto r = ParseDNSMode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid mode");
  }
}

TEST(Metadata, NewRecordJson) {
  Metadata m;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"",)"
            R"("inboundUser":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(Metadata, FilledRecordJson) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SHADOWSOCKS;
  m.SrcIP = Ip("192.168.1.2");
  m.DstIP = Ip("fe80::1%eth0");
  m.SrcGeoIP = std::vector<std::string>{"LAN"};
  m.DstGeoIP = std::vector<std::string>{};
  m.SrcIPASN = "AS1";
  m.DstIPASN = "AS2 <x>";
  m.SrcPort = 52000;
  m.DstPort = 443;
  m.InIP = Ip("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed";
  m.InUser = "u";
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "chrome";
  m.ProcessPath = "/usr/bin/chrome";
  m.SpecialProxy = "HK";
  m.SpecialRules = "sub";
  m.RemoteDst = "1.1.1.1";
  m.DSCP = 46;
  m.RawSrcAddr = std::make_shared<TcpAddr>(m.SrcIP, m.SrcPort);
  m.SniffHost = "sni.example.com";
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"ShadowSocks","sourceIP":"192.168.1.2","destinationIP":"fe80::1%eth0",)"
            R"("sourceGeoIP":["LAN"],"destinationGeoIP":[],"sourceIPASN":"AS1",)"
            R"("destinationIPASN":"AS2 \u003cx\u003e","sourcePort":"52000","destinationPort":"443",)"
            R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed","inboundUser":"u",)"
            R"("host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"chrome",)"
            R"("processPath":"/usr/bin/chrome","specialProxy":"HK","specialRules":"sub",)"
            R"("remoteDestination":"1.1.1.1","dscp":46,"sniffHost":"sni.example.com"})");
  EXPECT_EQ(m.ToJSON().size(), 24u);
  EXPECT_EQ(m.MarshalJSON(), json::Write(m.ToJSON()));
  m.DstIP = Ip("fe80::1%a\"b");  // zones are free text
  m.SrcGeoIP.reset();
  EXPECT_EQ(m.MarshalJSON(), json::Write(m.ToJSON()));
  EXPECT_NE(m.MarshalJSON().find(R"("destinationIP":"fe80::1%a\"b")"), std::string::npos);
  EXPECT_EQ(Metadata().MarshalJSON(), json::Write(Metadata().ToJSON()));
}

TEST(Metadata, AddressTexts) {
  struct Case {
    std::string_view host, dst;
    std::string_view remote, string;
  };
  const Case cases[] = {
      {"example.com", "", "example.com:443", "example.com"},
      {"example.com", "1.2.3.4", "example.com:443", "example.com"},
      {"", "2001:db8::1", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "1.2.3.4", "1.2.3.4:443", "1.2.3.4"},
      {"", "", "<nil>:443", "<nil>"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = std::string(c.host);
    if (!c.dst.empty()) m.DstIP = Ip(c.dst);
    m.DstPort = 443;
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.String(), c.string);
  }
  Metadata m;
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = Ip("::1");
  m.SrcPort = 5;
  EXPECT_EQ(m.SourceAddress(), "[::1]:5");
  EXPECT_TRUE(m.SourceValid());
}

TEST(Metadata, SourceDetail) {
  struct Case {
    Type type;
    std::string_view process;
    uint32_t uid;
    std::string_view want;
  };
  const Case cases[] = {
      {Type::INNER, "chrome.exe", 1000, "Pardex"},
      {Type::HTTP, "chrome.exe", 1000, "127.0.0.1:52000(chrome.exe, uid=1000)"},
      {Type::HTTP, "", 1000, "127.0.0.1:52000(uid=1000)"},
      {Type::HTTP, "chrome.exe", 0, "127.0.0.1:52000(chrome.exe)"},
      {Type::HTTP, "", 0, "127.0.0.1:52000"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Type = c.type;
    m.SrcIP = IpAddr::V4(127, 0, 0, 1);
    m.SrcPort = 52000;
    m.Process = std::string(c.process);
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(Metadata, DerivedValues) {
  Metadata m;
  EXPECT_EQ(m.AddrType(), 3);
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.UDPAddr(), nullptr);
  m.DstIP = Ip("::ffff:1.2.3.4");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrType(), 4);  // mapped counts as IPv6
  EXPECT_EQ(m.AddrPort(), (AddrPort{IpAddr::V4(1, 2, 3, 4), 53}));
  EXPECT_EQ(m.UDPAddr(), nullptr);  // TCP
  m.NetWork = NetWork::UDP;
  ASSERT_NE(m.UDPAddr(), nullptr);
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");
  m.DstIP = IpAddr::V4(1, 2, 3, 4);
  EXPECT_EQ(m.AddrType(), 1);
  m.Host = "a.example";
  EXPECT_EQ(m.AddrType(), 3);
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.SniffHost = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");

  m.SrcIP = IpAddr::V4(10, 0, 0, 1);
  m.SrcPort = 1000;
  m.SrcIPASN = "src";
  m.SrcGeoIP = std::vector<std::string>{"CN"};
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IpAddr::V4(1, 2, 3, 4));
  EXPECT_EQ(m.DstIP, IpAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(m.SrcPort, 53);
  EXPECT_EQ(m.DstPort, 1000);
  EXPECT_EQ(m.DstIPASN, "src");
  EXPECT_FALSE(m.SrcGeoIP);
  EXPECT_EQ(m.DstGeoIP->front(), "CN");
  EXPECT_EQ(m.Host, "a.example");
}

TEST(Metadata, PureAndClone) {
  Metadata fake;
  fake.DNSMode = DNSMode::FakeIP;
  fake.Host = "a.example";
  fake.DstIP = IpAddr::V4(1, 1, 1, 1);
  EXPECT_FALSE(fake.NeedsPure());
  EXPECT_EQ(fake.Pure().Host, "a.example");

  for (auto mode : {DNSMode::RedirHost, DNSMode::Hosts}) {
    Metadata m;
    m.DNSMode = mode;
    m.Host = "a.example";
    EXPECT_EQ(m.Pure().Host, "a.example");  // no address yet
    m.DstIP = IpAddr::V4(1, 1, 1, 1);
    auto pure = m.Pure();
    EXPECT_EQ(pure.Host, "");
    EXPECT_EQ(pure.DstIP, m.DstIP);
    EXPECT_EQ(m.Host, "a.example");
  }

  Metadata m;
  m.RawDstAddr = std::make_shared<UdpAddr>(IpAddr::V4(1, 2, 3, 4), 5);
  m.DstGeoIP = std::vector<std::string>{"US"};
  auto c = m.Clone();
  EXPECT_EQ(c.RawDstAddr, m.RawDstAddr);  // the address object is shared
  c.DstGeoIP->push_back("CA");
  EXPECT_EQ(m.DstGeoIP->size(), 1u);
  EXPECT_EQ(c.MarshalJSON().find("\"destinationGeoIP\":[\"US\",\"CA\"]") != std::string::npos, true);
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string_view in;
    std::string_view host, ip;
    uint16_t port;
    std::string_view err;
  };
  const Case cases[] = {
      {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80, ""},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443, ""},
      {"1.2.3.4:0", "", "1.2.3.4", 0, ""},
      {"example.com:http", "example.com", "", 0, ""},
      {"example.com:70000", "example.com", "", 0, ""},
      {"example.com", "", "", 0, "address example.com: missing port in address"},
      {"::1:80", "", "", 0, "address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "old.example";
    m.DstIP = IpAddr::V4(9, 9, 9, 9);
    m.DstPort = 9;
    Error err = m.SetRemoteAddress(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err) << c.in;
      EXPECT_EQ(m.Host, "old.example");
      EXPECT_EQ(m.DstIP, IpAddr::V4(9, 9, 9, 9));
      EXPECT_EQ(m.DstPort, 9);
      continue;
    }
    EXPECT_FALSE(err) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP, c.ip.empty() ? IpAddr() : Ip(c.ip)) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
}

// An address that offers the optional capabilities a test asks for.
class FakeAddr : public Addr {
 public:
  std::string text;
  AddrPtr raw;
  std::optional<AddrPort> ap;
  std::optional<std::string> name;

  std::string Network() const override { return "fake"; }
  std::string String() const override { return text; }
  AddrPtr RawAddr() const override { return raw; }
  std::optional<AddrPort> GetAddrPort() const override { return ap; }
  std::optional<std::string> AddrString() const override { return name; }
};

TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  EXPECT_FALSE(m.SetRemoteAddr(nullptr));
  EXPECT_EQ(m.MarshalJSON(), Metadata().MarshalJSON());

  // An IP-and-port pair sets the address and keeps the host.
  m.Host = "keep.example";
  EXPECT_FALSE(m.SetRemoteAddr(std::make_shared<UdpAddr>(IpAddr::Parse("::ffff:8.8.8.8").value(), 53)));
  EXPECT_EQ(m.DstIP, IpAddr::V4(8, 8, 8, 8));
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.Host, "keep.example");

  // A name address sets the host from AddrString.
  Metadata n;
  EXPECT_FALSE(n.SetRemoteAddr(std::make_shared<SocksAddr>(SocksAddr::FromHost("x.example", 8443))));
  EXPECT_EQ(n.Host, "x.example");
  EXPECT_EQ(n.DstPort, 8443);

  // Port 0 in the pair falls through to the text form.
  auto zero = std::make_shared<FakeAddr>();
  zero->ap = AddrPort{IpAddr::V4(1, 1, 1, 1), 0};
  zero->text = "text.example:81";
  Metadata z;
  EXPECT_FALSE(z.SetRemoteAddr(zero));
  EXPECT_EQ(z.Host, "text.example");
  EXPECT_FALSE(z.DstIP.IsValid());
  EXPECT_EQ(z.DstPort, 81);

  // The wrapped address wins when it works.
  auto outer = std::make_shared<FakeAddr>();
  outer->raw = std::make_shared<TcpAddr>(IpAddr::V4(2, 2, 2, 2), 22);
  outer->text = "outer.example:1";
  Metadata w;
  EXPECT_FALSE(w.SetRemoteAddr(outer));
  EXPECT_EQ(w.DstIP, IpAddr::V4(2, 2, 2, 2));
  EXPECT_EQ(w.DstPort, 22);
  EXPECT_EQ(w.Host, "");

  // A failing wrapped address falls back to the outer one; a failing text
  // changes nothing, not even the port of a pair without an address.
  auto bad = std::make_shared<FakeAddr>();
  bad->text = "no-port";
  bad->ap = AddrPort{IpAddr(), 99};
  outer->raw = bad;
  Metadata f;
  EXPECT_FALSE(f.SetRemoteAddr(outer));
  EXPECT_EQ(f.Host, "outer.example");
  EXPECT_EQ(f.DstPort, 1);
  Metadata g;
  Error err = g.SetRemoteAddr(bad);
  EXPECT_EQ(err.Message(), "address no-port: missing port in address");
  EXPECT_EQ(g.DstPort, 0);
}

TEST(Metadata, SetRemoteAddrStopsOnCycles) {
  // An address that claims to wrap another address that wraps the first.
  auto a = std::make_shared<FakeAddr>();
  auto b = std::make_shared<FakeAddr>();
  a->raw = b;
  b->raw = a;
  a->text = "a.example:1";
  b->text = "b:";
  Metadata m;
  EXPECT_FALSE(m.SetRemoteAddr(a));
  EXPECT_EQ(m.Host, "a.example");  // the deepest wrapped address tried
  EXPECT_EQ(m.DstPort, 1);
  a->raw.reset();          // break the cycle so both are freed
}

class FakePacket : public UDPPacket {
 public:
  AddrPtr local;
  int drops = 0;
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override { ++drops; }
  AddrPtr LocalAddr() const override { return local; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
};

TEST(PacketAdapter, KeyIsTakenOnce) {
  auto p = std::make_shared<FakePacket>();
  p->local = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 2), 5353);
  Metadata md;
  md.Host = "q.example";
  auto a = NewPacketAdapter(p, md);
  ASSERT_NE(a, nullptr);
  p->local = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 3), 1);
  EXPECT_EQ(a->Key(), "10.0.0.2:5353");
  EXPECT_EQ(a->LocalAddr()->String(), "10.0.0.3:1");
  EXPECT_EQ(a->Metadata().Host, "q.example");
  a->Drop();
  EXPECT_EQ(p->drops, 1);
  p->local.reset();
  EXPECT_EQ(NewPacketAdapter(p, md)->Key(), "<nil>");
  EXPECT_EQ(NewPacketAdapter(nullptr, md), nullptr);
}

// A packet of a flow whose packets share one record: read through the const
// view, copied for that packet alone at its first change.
TEST(PacketAdapter, SharedRecordIsCopiedOnTheFirstChange) {
  auto p = std::make_shared<FakePacket>();
  p->local = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 2), 5353);
  Metadata md;
  md.Host = "q.example";
  auto record = std::make_shared<const Metadata>(md);
  auto key = std::make_shared<const std::string>("flow");
  auto a = NewPacketAdapter(p, record, key);
  auto b = NewPacketAdapter(p, record, key);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(&std::as_const(*a).Metadata(), record.get());
  EXPECT_EQ(a->Key(), "flow");
  a->Metadata().Host = "changed.example";
  EXPECT_EQ(std::as_const(*a).Metadata().Host, "changed.example");
  EXPECT_EQ(record->Host, "q.example");
  EXPECT_EQ(std::as_const(*b).Metadata().Host, "q.example");
  EXPECT_EQ(NewPacketAdapter(p, std::shared_ptr<const Metadata>(), key), nullptr);
  EXPECT_EQ(NewPacketAdapter(nullptr, record, key), nullptr);
}

}  // namespace
}  // namespace krav
