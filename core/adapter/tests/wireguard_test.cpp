// The WireGuard adapter's construction, configuration text and transport
// binding, without a peer: the engine and the stack run against wireguard-go
// in wireguard_netns_test.cpp.
#include "adapter/outbound/wireguard.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/dialer/resolver.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "transport/wireguard/device.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// 32 bytes of 0x01, 0x02, 0x03 in standard base64, and their hex.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
// Repeats the byte 0x0<digit> 32 times, so Hex('1') is the 64 digits "0101...01", the same key as
// kKey1. The engine text carries keys in this form, while the options carry base64.
std::string Hex(char digit) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s.push_back('0');
    s.push_back(digit);
  }
  return s;
}

// The valid starting point the tests copy and then change in one place. It fills the single Peer
// and leaves Peers empty; both local addresses come without a prefix length and the keepalive is
// not set.
WireGuardOption Single() {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "192.0.2.10";
  o.Peer.Port = 51820;
  o.Peer.PublicKey = kKey2;
  o.PrivateKey = kKey1;
  o.Ip = "10.0.0.2";
  o.Ipv6 = "fd00::2";
  return o;
}

// Names the test repoints, for the endpoint refresh.
class Names final : public component::dialer::HostLookup {
 public:
  void Set(std::string host, std::string ip) {
    std::lock_guard l(mu_);
    map_[host] = ip;
  }
  // Both family lookups share the general one and do not filter by family, so a name mapped to an
  // IPv4 address yields it from the IPv6 lookup too.
  awaitable<Result<component::dialer::IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                                     component::dialer::ResolverPtr r) override {
    co_return co_await LookupIPWithResolver(ctx, host, r);
  }
  awaitable<Result<component::dialer::IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                                     component::dialer::ResolverPtr r) override {
    co_return co_await LookupIPWithResolver(ctx, host, r);
  }
  awaitable<Result<component::dialer::IpList>> LookupIPWithResolver(ContextPtr, std::string host,
                                                                   component::dialer::ResolverPtr) override {
    // The lock is held to the end of the coroutine. That works because nothing below awaits, so
    // the coroutine never suspends while holding it.
    std::lock_guard l(mu_);
    if (auto ip = IpAddr::Parse(host); ip.ok()) co_return component::dialer::IpList{*ip};
    auto it = map_.find(host);
    // The text matters: the test of an unresolvable name expects it at the end of the
    // configuration error.
    if (it == map_.end()) co_return Result<component::dialer::IpList>(errorf("no such host {}", host));
    co_return component::dialer::IpList{*IpAddr::Parse(it->second)};
  }
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override { return {ip, port}; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

TEST(WireGuard, FirstConfigurationByteForByte) {
  auto o = Single();
  o.Peer.PreSharedKey = kKey3;
  o.PersistentKeepalive = 25;
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // With false the whole configuration is produced; with true, as further down, only what changed
  // since the earlier call.
  auto text = Await((*w)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(text.ok());
  // The order of the lines is part of the check: the interface's private key first, then the peer
  // opened by its public_key line, with its endpoint, preshared key, allowed addresses and
  // keepalive after it.
  EXPECT_EQ(*text, "private_key=" + Hex('1') + "\npublic_key=" + Hex('2') +
                       "\nendpoint=192.0.2.10:51820\npreshared_key=" + Hex('3') +
                       "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
  // Unchanged on refresh: nothing to say.
  auto again = Await((*w)->genIpcConf(Context::Background(), true));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "");
}

// A single peer gets the default route of a family only when there is a local address of that
// family, so a tunnel with just an IPv4 address does not claim ::/0.
TEST(WireGuard, AllowedIPsFollowTheLocalFamilies) {
  struct Case {
    std::string ip, ipv6, want;
  } cases[] = {
      {"10.0.0.2", "", "allowed_ip=0.0.0.0/0\n"},
      {"", "fd00::2", "allowed_ip=::/0\n"},
      {"10.0.0.2/24", "fd00::2/64", "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
  };
  for (const auto& c : cases) {
    auto o = Single();
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    auto text = Await((*w)->genIpcConf(Context::Background(), false));
    ASSERT_TRUE(text.ok());
    // Cutting from the first allowed_ip to the end compares the whole list. It relies on no
    // keepalive being set, as that line would follow the list.
    std::string tail = text->substr(text->find("allowed_ip"));
    EXPECT_EQ(tail, c.want) << c.ip << " " << c.ipv6;
  }
  WireGuardOption o = Single();
  auto p = o.Prefixes();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].String(), "10.0.0.2/32");
  EXPECT_EQ((*p)[1].String(), "fd00::2/128");
}

TEST(WireGuard, PeersAndUpdateOnlyTexts) {
  auto names = std::make_shared<Names>();
  names->Set("a.wg.test", "192.0.2.1");
  names->Set("b.wg.test", "192.0.2.2");
  // The lookup is a global setting, so it must be in place before genIpcConf resolves the peers'
  // names, and the end of the test resets it with nullptr.
  component::dialer::SetHostLookup(names);
  auto o = Single();
  WireGuardPeerOption a, b;
  a.Server = "a.wg.test";
  a.Port = 1000;
  a.PublicKey = kKey2;
  // Reserved bytes do not show up in the expected text below; they are a matter for the transport
  // binding.
  a.Reserved = {1, 2, 3};
  a.AllowedIPs = {"10.1.0.0/16", "fd01::/64"};
  b.Server = "b.wg.test";
  b.Port = 2000;
  b.PublicKey = kKey3;
  b.PreSharedKey = kKey1;
  b.AllowedIPs = {"10.2.0.0/16"};
  o.Peers = {a, b};
  o.PersistentKeepalive = 5;
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto first = Await((*w)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Peers appear in configuration order, and the one keepalive of the outbound is repeated for
  // both. Only the second has a preshared key, so the first has no such line.
  EXPECT_EQ(*first, "private_key=" + Hex('1') + "\npublic_key=" + Hex('2') +
                        "\nendpoint=192.0.2.1:1000\nallowed_ip=10.1.0.0/16\nallowed_ip=fd01::/64\n"
                        "persistent_keepalive_interval=5\npublic_key=" +
                        Hex('3') + "\nendpoint=192.0.2.2:2000\npreshared_key=" + Hex('1') +
                        "\nallowed_ip=10.2.0.0/16\npersistent_keepalive_interval=5\n");
  names->Set("b.wg.test", "192.0.2.22");
  auto moved = Await((*w)->genIpcConf(Context::Background(), true));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, "public_key=" + Hex('3') + "\nupdate_only=true\nendpoint=192.0.2.22:2000\n");
  // The engine takes the update for a peer it has.
  ASSERT_FALSE((*w)->Engine()->IpcSet(*first));
  // IpcSet returns an Error that is true on failure, so ASSERT_FALSE means accepted. The full text
  // has to go in first, because update_only addresses a peer that already exists.
  ASSERT_FALSE((*w)->Engine()->IpcSet(*moved));
  EXPECT_EQ((*w)->Engine()->Peers()[1].endpoint.String(), "192.0.2.22:2000");
  // An unresolvable name fails with the peer's index.
  names->Set("b.wg.test", "");
  auto o2 = o;
  o2.Peers[1].Server = "gone.wg.test";
  // Construction succeeds with a name that does not resolve; names are looked up only when the
  // configuration text is made.
  auto w2 = NewWireGuard(o2);
  ASSERT_TRUE(w2.ok());
  auto failed = Await((*w2)->genIpcConf(Context::Background(), false));
  ASSERT_FALSE(failed.ok());
  // The index counts from zero, so the second entry is peer 1; peer 0 still resolves.
  EXPECT_EQ(failed.error().Message(), "resolve endpoint domain for peer 1: no such host gone.wg.test");
  component::dialer::SetHostLookup(nullptr);
}

TEST(WireGuard, ConstructionErrors) {
  auto peers = [](std::vector<WireGuardPeerOption> p) {
    auto o = Single();
    o.Peers = std::move(p);
    return o;
  };
  // The broken peers below are copies of this one with a single field spoiled, so the error can
  // only come from that field.
  WireGuardPeerOption good;
  good.Server = "192.0.2.1";
  good.Port = 1;
  good.PublicKey = kKey2;
  good.AllowedIPs = {"0.0.0.0/0"};
  WireGuardPeerOption noAllowed = good;
  noAllowed.AllowedIPs.clear();
  WireGuardPeerOption badReserved = good;
  badReserved.Reserved = {1};
  WireGuardPeerOption badPub = good;
  badPub.PublicKey = "%%%";
  WireGuardPeerOption badPsk = good;
  badPsk.PreSharedKey = "%%%";
  struct Case {
    const char* name;
    WireGuardOption option;
    std::string error;
  };
  std::vector<Case> cases;
  auto with = [](auto edit) {
    auto o = Single();
    edit(o);
    return o;
  };
  cases.push_back({"reserved", with([](auto& o) { o.Peer.Reserved = {1, 2}; }),
                   "invalid reserved value, required 3 bytes, got 2"});
  cases.push_back({"no address", with([](auto& o) { o.Ip = o.Ipv6 = ""; }), "missing local address"});
  cases.push_back({"bad ip", with([](auto& o) { o.Ip = "10.0.0"; }), "ip address parse error: "});
  cases.push_back({"bad ipv6", with([](auto& o) { o.Ipv6 = "fd00::zz"; }), "ipv6 address parse error: "});
  // The reported offset is the first character outside the alphabet: in "not base64!" that is the
  // space at index 3.
  cases.push_back({"private key", with([](auto& o) { o.PrivateKey = "not base64!"; }),
                   "decode private key: illegal base64 data at input byte 3"});
  cases.push_back({"peer key", with([](auto& o) { o.Peer.PublicKey = "%"; }), "decode peer public key: "});
  cases.push_back({"psk", with([](auto& o) { o.Peer.PreSharedKey = "%"; }), "decode pre shared key: "});
  // A good peer goes first so that the message has to name index 1 rather than a fixed 0.
  cases.push_back({"allowed ips", peers({good, noAllowed}), "missing allowed_ips for peer 1"});
  cases.push_back({"peer reserved", peers({good, badReserved}),
                   "invalid reserved value for peer 1, required 3 bytes, got 1"});
  cases.push_back({"peer public key", peers({badPub}), "decode public key for peer 0: "});
  cases.push_back({"peer psk", peers({good, badPsk}), "decode pre shared key for peer 1: "});
  cases.push_back({"amnezia", with([](auto& o) { o.AmneziaWG = AmneziaWGOption{}; }),
                   "amnezia-wg-option: the AmneziaWG engine is not part of this build"});
  cases.push_back({"mtu", with([](auto& o) { o.MTU = 100; }), "create WireGuard device: invalid MTU 100"});
  for (const auto& c : cases) {
    auto w = NewWireGuard(c.option);
    ASSERT_FALSE(w.ok()) << c.name;
    // Only the start of the message is compared. Entries ending in ": " leave the wording of the
    // underlying parse or decode error open.
    EXPECT_EQ(w.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << w.error().Message();
  }
  // An empty reserved is allowed, as is only one family.
  auto o = Single();
  o.Ipv6.clear();
  EXPECT_TRUE(NewWireGuard(o).ok());
}

TEST(WireGuard, FromAProxyEntry) {
  auto entry = MapOf(R"({"name": "wg", "type": "wireguard", "server": "192.0.2.10", "port": 51820,
      "ip": "10.0.0.2", "private-key": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
      "public-key": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "reserved": [1, 2, 3], "udp": true})");
  auto p = ParseProxy(entry, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Type(), AdapterType::WireGuard);
  EXPECT_EQ((*p)->Addr(), "192.0.2.10:51820");
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_TRUE((*p)->IsL3Protocol(Metadata{}));
}

// A UDP socket on 127.0.0.1 stands in for each peer.
struct FakePeer {
  std::shared_ptr<DatagramConn> sock;
  AddrPort addr;
  // Port 0 lets the system choose a free port, which is then read back into addr as the endpoint
  // to send to.
  FakePeer() {
    auto s = Await(component::dialer::ListenPacket(Context::Background(), "udp", "127.0.0.1:0", AddrPort{}));
    EXPECT_TRUE(s.ok());
    sock = *s;
    addr = *sock->LocalAddr()->GetAddrPort();
  }
  // Waits for one datagram up to the deadline and returns its exact bytes. A failed read marks the
  // test as failed and returns an empty vector, so the caller's comparison fails too instead of
  // hanging.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> b(2048);
    (void)sock->SetReadDeadline(Clock::now() + testsupport::kWait);
    auto r = Await(sock->ReadFrom(b));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    b.resize(r->first);
    return b;
  }
};

TEST(WireGuard, ReservedBytesOnTheWire) {
  FakePeer a, b;
  auto dialer = component::dialer::NewDialer();
  std::vector<std::vector<uint8_t>> got;
  std::mutex mu;
  // Unconnected (several peers): per-endpoint bytes, else the defaults.
  auto bind = std::make_shared<WireGuardBind>(nullptr, dialer, false, AddrPort{}, WireGuardBind::Reserved{7, 8, 9},
                                              true);
  // The receiver appends under mu because the test thread looks at got while messages may still be
  // arriving.
  bind->SetReceiver([&](std::span<const uint8_t> m, const AddrPort&) {
    std::lock_guard l(mu);
    got.emplace_back(m.begin(), m.end());
  });
  // Only a's endpoint has bytes of its own; b falls back to the 7, 8, 9 given at construction.
  bind->SetReserved(a.addr, {1, 2, 3});
  // Bytes 1 to 3 are the reserved field that the binding overwrites; the type in front and the
  // payload behind must arrive unchanged.
  std::vector<uint8_t> msg = {4, 0, 0, 0, 0xaa, 0xbb};
  bind->Send(msg, a.addr);
  bind->Send(msg, b.addr);
  EXPECT_EQ(a.Next(), (std::vector<uint8_t>{4, 1, 2, 3, 0xaa, 0xbb}));
  EXPECT_EQ(b.Next(), (std::vector<uint8_t>{4, 7, 8, 9, 0xaa, 0xbb}));
  // Short messages pass as they are.
  bind->Send({1, 0, 0}, a.addr);
  EXPECT_EQ(a.Next(), (std::vector<uint8_t>{1, 0, 0}));
  // What comes back has its reserved bytes zeroed before the engine.
  std::vector<uint8_t> reply = {2, 9, 9, 9, 0x55};
  // The binding's source address is where a's messages came from.
  std::vector<uint8_t> buf(64);
  // Sent again only to learn the binding's source address from r->second, which is where the reply
  // has to go.
  bind->Send(msg, a.addr);
  (void)a.sock->SetReadDeadline(Clock::now() + testsupport::kWait);
  auto r = Await(a.sock->ReadFrom(buf));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(Await(a.sock->WriteTo(reply, r->second)).ok());
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard l(mu);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], (std::vector<uint8_t>{2, 0, 0, 0, 0x55}));
  bind->Close();

  // Connect mode: everything to the connect address, with the defaults;
  // flag off: bytes untouched both ways.
  auto one = std::make_shared<WireGuardBind>(nullptr, dialer, true, b.addr, WireGuardBind::Reserved{5, 6, 7}, true);
  // The destination passed in is a, yet the message must arrive at b, the connect address.
  one->Send(msg, a.addr);
  EXPECT_EQ(b.Next(), (std::vector<uint8_t>{4, 5, 6, 7, 0xaa, 0xbb}));
  one->SetReservedOn(false);
  one->Send(msg, a.addr);
  EXPECT_EQ(b.Next(), msg);
  // A new connect address moves the association.
  one->SetReservedOn(true);
  one->SetConnectAddr(a.addr);
  one->Send(msg, b.addr);
  EXPECT_EQ(a.Next(), (std::vector<uint8_t>{4, 5, 6, 7, 0xaa, 0xbb}));
  one->Close();
}

TEST(WireGuard, NoKeyInLogs) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The most detailed level, so that key text in debug lines would be caught as well.
  log::SetLevel(log::LogLevel::DEBUG);
  log::SetOutput([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  auto o = Single();
  o.Peer.PreSharedKey = kKey3;
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok());
  auto text = Await((*w)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE((*w)->Engine()->IpcSet(*text));
  // A rejected text names the key only.
  Error e = (*w)->Engine()->IpcSet("private_key=" + Hex('1').substr(2) + "zz\n");
  // The rejected key keeps the right length, 62 valid digits plus "zz", so it fails on its digits
  // and not on its size.
  ASSERT_TRUE(e);
  (void)(*w)->Close();
  // The sink refers to the local lines and mu, so it is removed before they go out of scope and
  // before lines is read without the lock.
  log::SetOutput(nullptr);
  log::SetLevel(log::LogLevel::INFO);
  // The 62-digit piece is the part shared with the rejected key, so an error or log line quoting
  // that malformed value is found too.
  for (const std::string& secret : {Hex('1'), Hex('3'), kKey1, kKey3, Hex('1').substr(2)}) {
    EXPECT_EQ(e.Message().find(secret), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
