/*
 * Checks the DHCPv4 message format byte by byte, then the client that learns its name servers from
 * DHCP, with no DHCP server involved. Fixture replaces what the client depends on: ManualDiscovery
 * holds each discovery until the test answers it, an atomic number stands for the interface's
 * address, and StepClock is the time. A typical client test starts an exchange, uses WaitCount to
 * see that a discovery was asked for, gives the result with Answer, and then collects the
 * exchange. Discovered addresses point at a local DnsResponder where a real reply is needed.
 */
#include "component/iface/iface.hpp"
#include "dns/dhcp_client.hpp"
#include "dns/dhcpv4.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::DnsResponder;

// Two digits make one byte, so "8000" gives 80 and 00; an odd last digit would be dropped.
// Adjacent literals join into one text, which lets the tests write one option per literal.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// An OFFER as a server writes it: header, cookie, then raw option bytes.
std::vector<uint8_t> Offer(uint32_t xid, std::vector<uint8_t> options, std::array<uint8_t, 128> file = {}) {
  dhcpv4::Message m;
  m.op = dhcpv4::BootReply;
  m.xid = xid;
  m.file = file;
  auto wire = dhcpv4::Serialize(m);
  // Cuts off what Serialize put after the fixed part, such as its end option, so the bytes
  // appended next are the only options. That is how a test can leave out the end or write a broken
  // length.
  wire.resize(dhcpv4::kMinMessageSize);
  wire.insert(wire.end(), options.begin(), options.end());
  return wire;
}

TEST(Dhcpv4, DiscoverLayout) {
  const uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto wire = dhcpv4::Serialize(dhcpv4::NewDiscover(mac, 0xdeadbeef));
  // The options end well before this size; the rest is padding.
  ASSERT_EQ(wire.size(), dhcpv4::kMinSendSize);
  EXPECT_EQ(wire[0], 1);  // request
  EXPECT_EQ(wire[1], 1);  // Ethernet
  EXPECT_EQ(wire[2], 6);
  // The transaction id stands in network byte order at offset 4.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 4, wire.begin() + 8), Hex("deadbeef"));
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 10, wire.begin() + 12), Hex("8000"));  // broadcast
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 28, wire.begin() + 34), std::vector<uint8_t>(mac, mac + 6));
  // The magic cookie ends the fixed part at offset 236, so options start at 240.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 236, wire.begin() + 240), Hex("63825363"));
  // Type, client id, maximum size, the request list with option 6, end.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 240, wire.begin() + 264),
            Hex("350101" "3d0701021122334455" "39020240" "3705" "0103060f1c" "ff"));
  // Parsing stops at the end option, so the padding does not become part of the message and the
  // result equals the original.
  auto back = dhcpv4::Parse(wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Type(), dhcpv4::Discover);
  EXPECT_EQ(*back, dhcpv4::NewDiscover(mac, 0xdeadbeef));
}

TEST(Dhcpv4, OfferOptions) {
  // Message type, two name servers, a domain name, end.
  auto m = dhcpv4::Parse(Offer(7, Hex("350102" "0608c0000201c0000202" "0f076578616d706c65" "ff")));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Type(), dhcpv4::Offer);
  EXPECT_EQ(m->xid, 7u);
  // Option 6 holds 4 bytes for each address: the length 08 means two, and c0000201 reads as
  // 192.0.2.1.
  auto servers = dhcpv4::DomainNameServers(*m);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].String(), "192.0.2.1");
  EXPECT_EQ(servers[1].String(), "192.0.2.2");

  // Two instances of option 6 are one value; pads are skipped; no end.
  auto split = dhcpv4::Parse(Offer(7, Hex("0604c0000201" "0000" "0604c0000202" "350102")));
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(dhcpv4::DomainNameServers(*split).size(), 2u);
  // A length that is no multiple of 4 names none.
  auto odd = dhcpv4::Parse(Offer(7, Hex("0605c000020101" "ff")));
  // The message as a whole is still accepted; only the list of servers comes out empty.
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(dhcpv4::DomainNameServers(*odd).empty());

  // Option 52 = 1: more options in the file field, which is then cleared.
  std::array<uint8_t, 128> file{};
  // One complete option and an end mark for the file field, whose remaining bytes stay zero. The
  // address c0000209 is 192.0.2.9.
  auto inFile = Hex("0604c0000209" "ff");
  std::copy(inFile.begin(), inFile.end(), file.begin());
  auto over = dhcpv4::Parse(Offer(7, Hex("350102" "340101" "ff"), file));
  ASSERT_TRUE(over.ok()) << over.error().Message();
  ASSERT_EQ(dhcpv4::DomainNameServers(*over).size(), 1u);
  EXPECT_EQ(dhcpv4::DomainNameServers(*over)[0].String(), "192.0.2.9");
  EXPECT_EQ(over->file, (std::array<uint8_t, 128>{}));
  // The overload option goes as well, since the options it announced have been moved into the
  // message and the file field no longer holds them.
  EXPECT_EQ(over->Option(dhcpv4::OptOverload), nullptr);

  // A value over 255 bytes is written as two instances and read as one.
  dhcpv4::Message big;
  // 300 bytes are split into 255 and 45. The first instance takes 2 + 255 bytes, so the second
  // one's code is at 240 + 257 and its length at 240 + 258.
  big.SetOption(dhcpv4::OptDomainName, std::vector<uint8_t>(300, 'a'));
  // An option with an empty value has to survive the round trip too, as one of length zero.
  big.SetOption(200, {});
  auto wire = dhcpv4::Serialize(big);
  EXPECT_EQ(wire[240], dhcpv4::OptDomainName);
  EXPECT_EQ(wire[241], 255);
  EXPECT_EQ(wire[240 + 257], dhcpv4::OptDomainName);
  EXPECT_EQ(wire[240 + 258], 45);
  auto back = dhcpv4::Parse(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
}

TEST(Dhcpv4, RefusedMessages) {
  auto good = Offer(7, Hex("350102ff"));
  // Copies the good message and changes the copy, so each case differs from a valid one in a
  // single place.
  auto bad = [&](auto edit) {
    auto w = good;
    edit(w);
    return w;
  };
  struct Case {
    std::vector<uint8_t> wire;
    const char* error;
  };
  // The first case is one byte short of the fixed part. Next come an op code that is neither
  // request nor reply and a wrong last cookie byte. Option 6 then claims 8 bytes with 4 present,
  // or has no length at all. Overload must be a single byte from 1 to 3, so the value 4 and the
  // length 2 are refused.
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 239), "dhcpv4: message too short"},
      {bad([](auto& w) { w[0] = 3; }), "dhcpv4: bad op code 3"},
      {bad([](auto& w) { w[239] = 0x64; }), "dhcpv4: bad magic cookie"},
      {Offer(7, Hex("0608c0000201")), "dhcpv4: option 6 truncated"},
      {Offer(7, Hex("06")), "dhcpv4: option 6 truncated"},
      {Offer(7, Hex("340104ff")), "dhcpv4: bad overload option"},
      {Offer(7, Hex("34020101ff")), "dhcpv4: bad overload option"},
  };
  for (const auto& c : cases) {
    auto m = dhcpv4::Parse(c.wire);
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

// A discovery the test answers by hand: every call is recorded and waits
// until the test gives its result.
struct ManualDiscovery : std::enable_shared_from_this<ManualDiscovery> {
  // The gate is a context used as a latch: cancelling it through open lets the waiting discovery
  // go on.
  struct Call {
    ContextPtr gate;
    CancelFunc open;
    Result<std::vector<IpAddr>> answer = Error::New("unanswered");
  };
  // Guards calls, which the client's side appends to while the test thread counts. A call's answer
  // is not covered; it relies on being written before the gate opens.
  std::mutex mu;
  std::vector<std::shared_ptr<Call>> calls;

  // Takes the call by value, so the coroutine's frame keeps it alive while it waits.
  static awaitable<Result<std::vector<IpAddr>>> Run(std::shared_ptr<Call> call) {
    co_await WaitDone(call->gate);
    co_return call->answer;
  }
  static std::function<awaitable<Result<std::vector<IpAddr>>>(ContextPtr, std::string)> Hook(
      std::shared_ptr<ManualDiscovery> self) {
    // The lambda is a plain function that returns the coroutine Run, so the call is recorded as
    // soon as the hook is invoked and the coroutine does not depend on the lambda's captures.
    return [self](ContextPtr, std::string) {
      auto call = std::make_shared<Call>();
      auto [gate, open] = Context::WithCancel(Context::Background());
      call->gate = gate;
      call->open = open;
      {
        std::lock_guard l(self->mu);
        self->calls.push_back(call);
      }
      return Run(call);
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  // Looks every 10 ms for about 5 seconds at most. It is also true when more than n calls were
  // made, so a test that needs an exact number checks Count as well.
  bool WaitCount(size_t n) {
    for (int i = 0; i < 500 && Count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count() >= n;
  }
  // The discovery must already be recorded, because at() throws for an index that is not there.
  void Answer(size_t i, Result<std::vector<IpAddr>> r) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard l(mu);
      call = calls.at(i);
    }
    // The answer is stored before the gate opens, since Run reads it as soon as it is released.
    // The lock is already given up, so code that resumes can take it.
    call->answer = std::move(r);
    call->open(Error());
  }
};

// A steady clock the test moves.
struct StepClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  // The base is read once, so the time stands still until Advance is called. The function shares
  // the counter and keeps working after the StepClock itself is gone.
  std::function<TimePoint()> Func() const {
    auto m = ms;
    const TimePoint base = Clock::now();
    return [m, base] { return base + std::chrono::milliseconds(m->load()); };
  }
  void Advance(std::chrono::milliseconds by) { ms->fetch_add(by.count()); }
};

struct Fixture {
  std::shared_ptr<ManualDiscovery> discovery = std::make_shared<ManualDiscovery>();
  StepClock clock;
  std::shared_ptr<std::atomic<int>> ifaceAddr = std::make_shared<std::atomic<int>>(2);

  std::shared_ptr<dhcpClient> Client(const std::string& port) {
    // The hooks hold shared pointers and not the Fixture, so work still running in the client does
    // not depend on the fixture's life.
    dhcpClientHooks hooks;
    hooks.discover = ManualDiscovery::Hook(discovery);
    auto a = ifaceAddr;
    hooks.ifaceAddr = [a](const std::string&) -> Result<IpPrefix> {
      if (a->load() == 0) return component::iface::ErrAddrNotFound();
      return IpPrefix(IpAddr::V4(10, 0, 0, uint8_t(a->load())), 24);
    };
    hooks.now = clock.Func();
    hooks.port = port;
    return std::make_shared<dhcpClient>("lo", hooks);
  }
};

// The texts must be valid addresses, as the parse result is used unchecked.
std::vector<IpAddr> Ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (auto t : texts) out.push_back(*IpAddr::Parse(t));
  return out;
}

TEST(DhcpClient, TwoFirstExchangesShareOneDiscovery) {
  DnsResponder r;
  r.Set("a.example.", {.a = {"192.0.2.1"}});
  Fixture f;
  auto c = f.Client(std::to_string(r.Port()));
  EXPECT_EQ(c->Address(), "");
  auto one = testsupport::Start(Exchange(c, Query("a.example.", TypeA)));
  auto two = testsupport::Start(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_TRUE(f.discovery->WaitCount(1));
  // Leaves time for a second, unwanted discovery to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.discovery->Count(), 1u);
  f.discovery->Answer(0, Ips({"127.0.0.1"}));
  EXPECT_EQ(First(testsupport::Get(one)), "192.0.2.1");
  EXPECT_EQ(First(testsupport::Get(two)), "192.0.2.1");
  EXPECT_EQ(f.discovery->Count(), 1u);
  EXPECT_EQ(c->Address(), "udp://127.0.0.1:" + std::to_string(r.Port()));
}

TEST(DhcpClient, OfferedServersAndWaitingExchangeEnds) {
  Fixture f;
  auto c = f.Client("53");
  // The exchange's own context ends while the discovery runs.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // Only this exchange gives up. The discovery goes on without it, and its answer is stored all
  // the same.
  auto r = Await(Exchange(c, Query("a.example.", TypeA), ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  f.discovery->Answer(0, Ips({"192.0.2.1", "192.0.2.2"}));
  // No exchange is waiting any more, so the stored list is polled for until the address appears.
  for (int i = 0; i < 500 && c->Address().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c->Address(), "udp://192.0.2.1:53,udp://192.0.2.2:53");
}

TEST(DhcpClient, RediscoveryKeepsTheOldListMeanwhile) {
  DnsResponder r;
  r.Set("a.example.", {.a = {"192.0.2.1"}});
  Fixture f;
  const std::string port = std::to_string(r.Port());
  auto c = f.Client(port);
  auto first = testsupport::Start(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_TRUE(f.discovery->WaitCount(1));
  f.discovery->Answer(0, Ips({"127.0.0.1"}));
  EXPECT_EQ(First(testsupport::Get(first)), "192.0.2.1");

  // Within 20 s even a changed address is not looked at.
  f.ifaceAddr->store(3);
  // The client's view of the address is now out of date, but at 19 seconds it has not checked
  // again, so the count stays at 1.
  f.clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(f.discovery->Count(), 1u);
  // After it, the change starts a discovery; exchanges use the old list.
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  ASSERT_TRUE(f.discovery->WaitCount(2));
  // Another exchange during the open discovery does not start a third one.
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(f.discovery->Count(), 2u);
  f.discovery->Answer(1, Ips({"127.0.0.2"}));
  // The new list replaces the old one only after the discovery has finished in the background,
  // hence the polling.
  for (int i = 0; i < 500 && c->Address() != "udp://127.0.0.2:" + port; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c->Address(), "udp://127.0.0.2:" + port);

  // The hour: the same address is asked again.
  f.clock.Advance(std::chrono::minutes(61));
  // The exchange is there to trigger the check, so its result is dropped and a short context keeps
  // it from waiting long. The interface address has not changed since the last discovery, which
  // leaves age as the reason for the third.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  (void)Await(Exchange(c, Query("a.example.", TypeA), ctx));
  EXPECT_TRUE(f.discovery->WaitCount(3));
  f.discovery->Answer(2, Ips({"127.0.0.1"}));
}

TEST(DhcpClient, FailuresAreStoredAndReturned) {
  Fixture f;
  // The interface check's error: no discovery.
  f.ifaceAddr->store(0);
  auto c = f.Client("53");
  auto r = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "addr not found");
  // The interface is checked first, and its failure means no discovery is asked for.
  EXPECT_EQ(f.discovery->Count(), 0u);

  // A failed discovery leaves no list and its error.
  Fixture g;
  auto d = g.Client("53");
  auto pending = testsupport::Start(Exchange(d, Query("a.example.", TypeA)));
  ASSERT_TRUE(g.discovery->WaitCount(1));
  // The exchange that was waiting for this discovery gets its error unchanged.
  g.discovery->Answer(0, Error::New("DHCP not responding"));
  auto failed = testsupport::Get(pending);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "DHCP not responding");
  EXPECT_EQ(d->Address(), "");

  // Through the transform, an interface the machine does not have.
  auto list = transform({NameServer{"dhcp", "no-such-if0"}}, nullptr);
  // transform makes the client without looking at the interface, so the missing one is reported by
  // the first exchange.
  ASSERT_EQ(list.size(), 1u);
  auto unknown = Await(Exchange(list.front(), Query("a.example.", TypeA)));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "interface not found");
  EXPECT_EQ(list.front()->Address(), "");
}

}  // namespace
}  // namespace krav::dns
