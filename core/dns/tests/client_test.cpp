/*
 * Runs the DNS clients against scripted local servers and checks both what comes back and what
 * went out on the wire. Most tests build a client from a NameServer with One, block on its
 * Exchange through Await, and read the reply; several then look at the responder's record of
 * queries to see the transport, source port or EDNS options used. Tests about sockets shared on a
 * lane go through StartOnLane instead, which returns a future to be collected with Get. The race
 * tests hand a whole list of clients to Race, with servers or small local clients whose delays
 * decide who can win.
 */
#include "dns/clients.hpp"
#include "dns/https_client.hpp"
#include "dns/quic_client.hpp"
#include "dns/race.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/tls_client.hpp"
#include "dns/transform.hpp"
#include "dns/udp_client.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/holding_server.hpp"
#include "testing/log.hpp"

#include "common/lanes.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <ldns/ldns.h>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::DnsResponder;
using testsupport::LogCapture;

// The list and the query are taken by value, so they live in the coroutine's frame and temporaries
// passed by a test last until the race is over. The background context sets no deadline of its
// own.
awaitable<Result<RaceResult>> Race(ClientList clients, Msg q) {
  co_return co_await batchExchange(Context::Background(), clients, q);
}

// Goes through transform rather than a constructor, so wrappers chosen by the name server's Params
// are part of the client under test.
ClientPtr One(const NameServer& ns) {
  auto list = transform({ns}, nullptr);
  EXPECT_EQ(list.size(), 1u);
  // EXPECT_EQ does not leave the function, so an empty list still gets here and front() must not
  // be called on it.
  return list.empty() ? nullptr : list.front();
}

TEST(DnsClient, AddressForms) {
  struct Case {
    NameServer ns;
    const char* want;
  };
  // An empty Net means UDP, and a Net that merely begins with tcp, like the third case, is shown
  // as plain tcp. IPv6 addresses keep their brackets.
  const std::vector<Case> cases = {
      {{"", "192.0.2.53:53"}, "udp://192.0.2.53:53"},
      {{"tcp", "192.0.2.53:53"}, "tcp://192.0.2.53:53"},
      {{"tcp-tls-whatever", "192.0.2.53:53"}, "tcp://192.0.2.53:53"},
      {{"udp", "[2001:db8::53]:53"}, "udp://[2001:db8::53]:53"},
      {{"rcode", "refused"}, "rcode://refused"},
      {{"tailscale", "ts"}, "tailscale://ts"},
      {{"tls", "192.0.2.53:853"}, "tls://192.0.2.53:853"},
      {{"tls", "[2001:db8::53]:853"}, "tls://[2001:db8::53]:853"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.ns)->Address(), c.want) << c.ns.Net;
}

TEST(DnsClient, NameServerEquality) {
  NameServer a{"udp", "192.0.2.1:53", nullptr, "", {{"ecs", "192.0.2.0/24"}, {"disable-ipv6", "true"}}, false};
  NameServer b = a;
  // The same two pairs in another order: equality is about the content of Params. One more pair,
  // added below, is enough to break it.
  b.Params = {{"disable-ipv6", "true"}, {"ecs", "192.0.2.0/24"}};
  EXPECT_TRUE(a.Equal(b));
  b.Params["disable-ipv4"] = "true";
  EXPECT_FALSE(a.Equal(b));
}

TEST(DnsClient, UdpAndTcpExchangesAndTruncationFallsBackToTcp) {
  DnsResponder r;
  r.Set("a.example.", {.a = {"192.0.2.1"}});
  r.Set("big.example.", {.a = {"192.0.2.7"}, .truncate = true});
  r.Set("skip.example.", {.a = {"192.0.2.8"}, .wrongIdFirst = true});
  LogCapture logs;
  // The retry line counted further down is logged at DEBUG, so the level goes down before any
  // exchange runs.
  log::SetLevel(log::LogLevel::DEBUG);
  for (auto net : {"udp", "tcp"}) {
    auto got = Await(Exchange(One({net, r.Addr()}), Query("a.example.", TypeA)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(msgToIP(*got)[0].String(), "192.0.2.1");
  }
  auto big = Await(Exchange(One(UDP(r.Addr())), Query("big.example.", TypeA)));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  // The reply handed back is the one from the TCP retry, so the truncation flag of the UDP reply
  // is gone.
  EXPECT_FALSE(big->Truncated());
  ASSERT_EQ(msgToIP(*big).size(), 1u);
  auto qs = r.Queries();
  // The loop made queries 0 (UDP) and 1 (TCP), so 2 is the truncated UDP attempt and 3 its retry
  // over TCP. The assertion keeps both indexes in range.
  ASSERT_GE(qs.size(), 4u);
  EXPECT_FALSE(qs[2].tcp);
  EXPECT_TRUE(qs[3].tcp);
  // Exactly one line for the one truncated reply. The two numbers after the name are both 1, the
  // values of class IN and of type A.
  EXPECT_EQ(logs.Count("[DNS] Truncated reply from 127.0.0.1:" + std::to_string(r.Port()) +
                           " for big.example.\t1\t1 over UDP, retrying over TCP",
                       log::LogLevel::DEBUG),
            1);
  // Over UDP a reply of another id is skipped.
  auto skip = Await(Exchange(One(UDP(r.Addr())), Query("skip.example.", TypeA)));
  ASSERT_TRUE(skip.ok()) << skip.error().Message();
  EXPECT_EQ(msgToIP(*skip)[0].String(), "192.0.2.8");
  log::SetLevel(log::LogLevel::INFO);
}

// Starts op on a task of a lane, as the local server's queries run.
template <class T>
std::future<T> StartOnLane(awaitable<T> op, unsigned lane = 0) {
  // The promise is shared with the spawned task, which goes on after this function has returned.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // A new strand for each call keeps the steps of one operation in order without tying it to the
  // other operations on the lane.
  SpawnOn(asio::make_strand(runtime::LaneContext(lane)), testsupport::Deliver(std::move(op), p), "test");
  return f;
}

// One client's queries on every lane while resets come from another
// thread; the client is dropped off the lanes at the end, its sockets'
// readers still winding down there.
TEST(DnsClientStress, QueriesOnEveryLaneWhileResetsComeFromElsewhere) {
  const unsigned lanes = runtime::LaneCount();
  // With no lanes the i % lanes below would divide by zero.
  ASSERT_GT(lanes, 0u);
  DnsResponder r;
  r.Set("a.example.", {.a = {"192.0.2.1"}});
  auto c = One(UDP(r.Addr()));
  std::atomic<bool> stop{false};
  // The thread holds its own reference to the client, but sees stop by reference, so it has to be
  // joined before this frame ends.
  std::thread resetter([&stop, c] {
    while (!stop.load()) {
      // About one reset every millisecond, so resets can fall between a query and its reply. All
      // exchanges must still succeed: a reset may not fail one that is under way.
      c->ResetConnection();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::future<Result<Msg>>> pending;
  // Spreads the queries round robin: with 4 lanes, for example, each lane gets 40 of the 160.
  for (unsigned i = 0; i < 160; ++i) pending.push_back(StartOnLane(Exchange(c, Query("a.example.", TypeA)), i % lanes));
  for (auto& p : pending) {
    auto got = testsupport::Get(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(msgToIP(*got)[0].String(), "192.0.2.1");
  }
  stop.store(true);
  resetter.join();
  // The resetting thread's reference went when it ended, so this gives up the test's own one, from
  // a thread that is no lane.
  c.reset();
}

// On a lane, UDP exchanges share a few sockets: many queries at once, each
// answered with its own reply (also when a reply of another id comes first),
// from no more source ports than the lane keeps sockets.
TEST(DnsClient, UdpExchangesOnALaneShareAFewSockets) {
  // StartOnLane uses lane 0 by default, so at least one lane has to exist.
  ASSERT_GT(runtime::LaneCount(), 0u);
  DnsResponder r;
  r.Set("a.example.", {.a = {"192.0.2.1"}});
  r.Set("skip.example.", {.a = {"192.0.2.8"}, .wrongIdFirst = true});
  auto c = One(UDP(r.Addr()));
  // The second round starts once the first has been fully answered, so it also covers sockets that
  // have already been used.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<Result<Msg>>> pending;
    for (int i = 0; i < 40; ++i)
      pending.push_back(StartOnLane(Exchange(c, Query(i % 4 == 0 ? "skip.example." : "a.example.", TypeA))));
    // Futures are collected in the order they were started, so i still tells which name was asked:
    // 10 of the 40 in each round are skip.example.
    for (int i = 0; i < 40; ++i) {
      auto got = testsupport::Get(pending[i]);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(msgToIP(*got)[0].String(), i % 4 == 0 ? "192.0.2.8" : "192.0.2.1");
    }
  }
  std::set<uint16_t> ports;
  for (const auto& q : r.Queries()) ports.insert(q.fromPort);
  // 2 rounds of 40 queries make 80, one on the wire per exchange. The 20 that first got a reply of
  // another id waited on and did not send again.
  EXPECT_EQ(r.Queries().size(), 80u);
  EXPECT_GE(ports.size(), 1u);
  // All 80 queries came from one lane, so the number of distinct source ports is the number of
  // sockets that lane used.
  EXPECT_LE(ports.size(), 4u);
  // A reset gives the next queries new sockets.
  c->ResetConnection();
  auto next = StartOnLane(Exchange(c, Query("a.example.", TypeA)));
  auto got = testsupport::Get(next);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The set was filled before the reset and the last recorded query came after it, so a port found
  // in the set would mean an old socket was used again.
  EXPECT_FALSE(ports.contains(r.Queries().back().fromPort));
}

// A silent server on a lane: the context's end ends the shared wait.
TEST(DnsClient, ASilentServerOnALaneFailsWhenTheContextEnds) {
  DnsResponder r;
  r.Set("quiet.example.", {.silent = true});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto pending = StartOnLane(Exchange(One(UDP(r.Addr())), Query("quiet.example.", TypeA), ctx));
  auto got = testsupport::Get(pending);
  ASSERT_FALSE(got.ok());
  // The context's own error comes back, not the "i/o timeout" a read that runs out of time gives.
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  cancel(Error());
}

// Over TCP a reply of another id ends the exchange with an error, where over UDP it is skipped and
// the wait goes on.
TEST(DnsClient, WrongIdOverTcpAndAnUnsplittableAddress) {
  DnsResponder r;
  r.Set("id.example.", {.a = {"192.0.2.1"}, .wrongId = true});
  auto got = Await(Exchange(One(TCP(r.Addr())), Query("id.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "id mismatch");
  // The address has no port. One still builds a client from it, so the error shows up at the
  // exchange and not in transform.
  auto bad = Await(Exchange(One(UDP("192.0.2.53")), Query("id.example.", TypeA)));
  EXPECT_FALSE(bad.ok());
}

// The same limit as in the lane test, but with the exchange started through Await instead of on a
// chosen lane.
TEST(DnsClient, ASilentServerFailsWhenTheContextEnds) {
  DnsResponder r;
  r.Set("quiet.example.", {.silent = true});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto got = Await(Exchange(One(UDP(r.Addr())), Query("quiet.example.", TypeA), ctx));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  cancel(Error());
}

TEST(DnsClient, ASilentServerFailsAfterFiveSecondsOfReading) {
  DnsResponder r;
  r.Set("quiet.example.", {.silent = true});
  // No context is passed, so the client's own read limit has to end the wait. The time is not
  // measured; the test checks that the error is a timeout and carries the read's wording rather
  // than the context's.
  auto got = Await(Exchange(One(UDP(r.Addr())), Query("quiet.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Timeout()) << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with(": i/o timeout")) << got.error().Message();
}

TEST(DnsRace, TheFirstGoodReplyWinsAndTheOthersAreCancelled) {
  DnsResponder slow1, fast, slow2;
  slow1.Set("race.example.", {.a = {"192.0.2.1"}, .delay = std::chrono::milliseconds(1500)});
  fast.Set("race.example.", {.a = {"192.0.2.2"}});
  slow2.Set("race.example.", {.a = {"192.0.2.3"}, .delay = std::chrono::milliseconds(1500)});
  // The fast server stands in the middle, so neither first nor last place in the list can explain
  // its win.
  auto clients = transform({UDP(slow1.Addr()), UDP(fast.Addr()), UDP(slow2.Addr())}, nullptr);
  auto got = Await(Race(clients, Query("race.example.", TypeA)));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->cacheable);
  EXPECT_EQ(msgToIP(got->reply)[0].String(), "192.0.2.2");
}

// A client that answers (or fails) after a pause of its own, with no socket.
class TimedClient final : public dnsClient {
 public:
  TimedClient(std::chrono::milliseconds pause, bool fails) : pause_(pause), fails_(fails) {}
  std::string Address() const override { return "timed"; }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg& query) override {
    // A zero pause skips the co_await altogether, so such a client finishes in its first run
    // without suspending. That is what lets a failure arrive before the next client starts.
    if (pause_.count() > 0) co_await Sleep(pause_);
    if (fails_) co_return Error::New("refused at once");
    // The record is fixed, whatever name was asked, so a test using this client should ask for
    // quick.example.
    co_return Reply(query, {"quick.example. 60 IN A 192.0.2.9"});
  }
  void ResetConnection() override {}

 private:
  std::chrono::milliseconds pause_;
  bool fails_;
};

// A client that fails before the next one has even started must not end
// the race: the good reply that follows still wins.
TEST(DnsRace, AnEarlyFailureDoesNotEndTheRaceBeforeTheOthersStart) {
  ClientList clients;
  // Fails without suspending; the eight after it each need 2 ms to give a good reply.
  clients.push_back(std::make_shared<TimedClient>(std::chrono::milliseconds(0), true));
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_shared<TimedClient>(std::chrono::milliseconds(2), false));
  // How the starts interleave can differ from run to run, so the race is repeated. The clients
  // keep no state between exchanges and can be used again.
  for (int round = 0; round < 200; ++round) {
    auto got = Await(Race(clients, Query("quick.example.", TypeA)));
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Message();
    EXPECT_EQ(msgToIP(got->reply)[0].String(), "192.0.2.9");
  }
}

TEST(DnsRace, FailuresAndTheRcodeClient) {
  DnsResponder a, b;
  a.Set("sf.example.", {.rcode = RcodeServerFailure});
  b.Set("sf.example.", {.rcode = RcodeServerFailure});
  // A SERVFAIL reply counts as a failure in the race, so with two of them nobody wins and the
  // first error is added to the message.
  auto all = Await(Race(transform({UDP(a.Addr()), UDP(b.Addr())}, nullptr), Query("sf.example.", TypeA)));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
  // With no clients there is no first error, so the message ends without one.
  auto none = Await(Race({}, Query("sf.example.", TypeA)));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");

  // An rcode client third in the list answers although the others started.
  a.Set("rc.example.", {.a = {"192.0.2.1"}, .delay = std::chrono::milliseconds(500)});
  // Both servers hold their replies for 500 ms, which leaves the rcode client, needing no network,
  // to answer first.
  b.Set("rc.example.", {.a = {"192.0.2.2"}, .delay = std::chrono::milliseconds(500)});
  auto q = Query("rc.example.", TypeA);
  auto rc = Await(Race(transform({UDP(a.Addr()), UDP(b.Addr()), {"rcode", "refused"}}, nullptr), q));
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  // A reply made up by an rcode client is not marked cacheable, unlike the one a server gave in
  // the first race test.
  EXPECT_FALSE(rc->cacheable);
  EXPECT_EQ(rc->reply.Rcode(), RcodeRefused);
  EXPECT_TRUE(rc->reply.Response());
  EXPECT_EQ(rc->reply.Count(Section::Answer), 0u);
  // The query the race shared is unchanged.
  EXPECT_FALSE(q.Response());
  EXPECT_EQ(q.Rcode(), 0);
}

TEST(DnsWrappers, ClientSubnetForms) {
  DnsResponder r;
  r.Set("ecs.example.", {.a = {"192.0.2.1"}});
  struct Case {
    std::map<std::string, std::string> params;
    bool preset;  // the query already carries 198.51.100.0/24
    // The address family as the option carries it: 1 for IPv4 and 2 for IPv6.
    uint16_t family;
    uint8_t bits;
    // False when the ecs value does not parse: the client then comes back without the subnet
    // wrapper and a warning is logged.
    bool wrapped;
  };
  // A bare address counts as a full-length prefix, 32 bits for IPv4 and 128 for IPv6. A subnet
  // already in the query wins unless ecs-override is "true", in which case the /24 gives way to
  // the configured /8.
  const std::vector<Case> cases = {
      {{{"ecs", "192.0.2.0/24"}}, false, 1, 24, true},
      {{{"ecs", "2001:db8::1"}}, false, 2, 128, true},
      {{{"ecs", "192.0.2.1"}}, false, 1, 32, true},
      {{{"ecs", "192.0.2.0/24"}}, true, 1, 24, true},  // the query's own one stays (source 24 too)
      {{{"ecs", "10.0.0.0/8"}, {"ecs-override", "true"}}, true, 1, 8, true},
      {{{"ecs", "not-a-prefix"}}, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    NameServer ns = UDP(r.Addr());
    ns.Params = c.params;
    auto client = One(ns);
    // The map is sorted, so its first entry is "ecs" even when "ecs-override" is there, and the
    // failure message shows the prefix.
    EXPECT_EQ(!!std::dynamic_pointer_cast<clientWithEdns0Subnet>(client), c.wrapped) << c.params.begin()->second;
    if (!c.wrapped) {
      EXPECT_EQ(logs.Count("DNS [udp://" + r.Addr() + "] config with invalid ecs: not-a-prefix",
                           log::LogLevel::WARNING),
                1);
      continue;
    }
    auto q = Query("ecs.example.", TypeA);
    if (c.preset) setEdns0Subnet(q, *IpPrefix::Parse("198.51.100.0/24"), false);
    // The responder is shared by the cases and its record keeps growing, so the current size is
    // the index of the query about to be sent.
    size_t before = r.Queries().size();
    auto got = Await(Exchange(client, q));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto sent = r.Queries().at(before);
    ASSERT_TRUE(sent.subnet);
    EXPECT_EQ(sent.subnet->family, c.family);
    EXPECT_EQ(sent.subnet->sourceBits, c.bits);
    // One option also in the override case: the old subnet is replaced and no second one is put
    // beside it.
    EXPECT_EQ(sent.ednsOptions, 1u);
    // Preset and configured prefix are both /24, so the bit count cannot tell them apart. The
    // first octet can: 198 belongs to the preset and 192 to the configuration.
    if (c.preset && c.params.count("ecs-override") == 0) {
      EXPECT_EQ(sent.subnet->address[0], 198);
    }
    // The caller's query is never changed.
    EXPECT_EQ(edns0Subnet(q).has_value(), c.preset);
  }
}

TEST(DnsWrappers, OneOptRecordNextToOtherAdditionalRecords) {
  auto q = Query("opt.example.", TypeA);
  ASSERT_TRUE(q.AddRecord(Section::Additional, "extra.example. 60 IN A 192.0.2.9").ok());
  // ldns keeps EDNS data in fields of the packet and writes the OPT record itself when packing.
  // With the size set there is already one to write, and the subnet has to join it instead of
  // adding another.
  ldns_pkt_set_edns_udp_size(q.raw(), 1232);
  ASSERT_TRUE(setEdns0Subnet(q, *IpPrefix::Parse("192.0.2.0/24"), false));
  auto wire = q.Pack();
  ASSERT_TRUE(wire.ok());
  // On the wire: the A record and exactly one OPT record.
  uint16_t arcount = uint16_t((*wire)[10] << 8 | (*wire)[11]);
  // Header bytes 10 and 11 are the big-endian count of additional records.
  EXPECT_EQ(arcount, 2u);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back.ok());
  // When unpacking, ldns takes the OPT record out of the additional section and into the packet's
  // EDNS fields, which leaves just the A record to count.
  EXPECT_EQ(back->Count(Section::Additional), 1u);
  EXPECT_EQ(ednsOptionCount(*back), 1u);
  EXPECT_EQ(ldns_pkt_edns_udp_size(back->raw()), 1232);
  // With false as the last argument an existing subnet is left alone and the call returns false,
  // so the source length below is still 24 and not 8.
  EXPECT_FALSE(setEdns0Subnet(*back, *IpPrefix::Parse("10.0.0.0/8"), false));
  EXPECT_EQ(edns0Subnet(*back)->sourceBits, 24);
}

TEST(DnsWrappers, DisabledTypesAreAnsweredEmptyAndStripped) {
  DnsResponder r;
  r.Set("v6.example.", {.a = {"192.0.2.1"}, .aaaa = {"2001:db8::1"}});
  r.Set("https.example.", {.a = {"192.0.2.1"}});
  struct Case {
    std::map<std::string, std::string> params;
    uint16_t qtype;
    bool empty;  // answered without the network
  };
  // Type 65 is HTTPS. The value must be exactly "true", and the suffix must be a number that fits
  // a 16-bit type, so "yes", "x" and 70000 disable nothing and the query goes out.
  const std::vector<Case> cases = {
      {{{"disable-ipv6", "true"}}, TypeAAAA, true},
      {{{"disable-ipv6", "true"}}, TypeA, false},
      {{{"disable-ipv4", "true"}}, TypeA, true},
      {{{"disable-qtype-65", "true"}}, TypeHTTPS, true},
      {{{"disable-qtype-65", "yes"}}, TypeHTTPS, false},
      {{{"disable-qtype-x", "true"}}, TypeHTTPS, false},
      {{{"disable-qtype-70000", "true"}}, TypeHTTPS, false},
  };
  for (const auto& c : cases) {
    NameServer ns = UDP(r.Addr());
    ns.Params = c.params;
    auto client = One(ns);
    std::string name = c.qtype == TypeHTTPS ? "https.example." : "v6.example.";
    // Several cases ask for the same name, so the check is on how far the count moves and not on
    // its value.
    size_t before = r.Count(name);
    auto got = Await(Exchange(client, Query(name, c.qtype)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (c.empty) {
      EXPECT_EQ(got->Rcode(), RcodeSuccess);
      EXPECT_EQ(got->Count(Section::Answer), 0u);
      EXPECT_EQ(r.Count(name), before) << "no query on the wire";
    } else {
      EXPECT_EQ(r.Count(name), before + 1);
    }
  }
}

TEST(DnsWrappers, DisabledTypesAreRemovedFromReplies) {
  // Wrapped directly instead of through transform, so the inner client can return a reply with
  // chosen records.
  struct Fixed final : dnsClient {
    std::string Address() const override { return "fixed"; }
    awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg& q) override {
      // The question is for type A, which is allowed, so the reply gets as far as the filter. The
      // AAAA record sits in the additional section, showing that filtering is not limited to
      // answers.
      co_return Reply(q, {"s.example. 60 IN A 192.0.2.1"}, {}, {"s.example. 60 IN AAAA 2001:db8::1",
                                                                "s.example. 60 IN A 192.0.2.2"});
    }
    void ResetConnection() override {}
  };
  auto client = warpClientWithDisableTypes(std::make_shared<Fixed>(), {{"disable-ipv6", "true"}});
  auto got = Await(Exchange(client, Query("s.example.", TypeA)));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Count(Section::Additional), 1u);
  EXPECT_EQ(got->RecordType(Section::Additional, 0), TypeA);
}

TEST(DnsOverHttps, Base64UrlWithoutPaddingAndBodyPreview) {
  struct Case {
    std::string in, out;
  };
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, where the URL alphabet has "-"
  // and "_". A lone trailing byte gives two characters and a pair gives three, with no "=" added.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
                                         {"\xfb\xff\xbf", "-_-_"}, {"\xfb\xff", "-_8"}}) {
    auto b = std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64URL(b), c.out) << c.in;
  }
  // Six bytes and then 100 of "z". The preview below shows 6 + 58 = 64 bytes of the body: the
  // limit counts body bytes, not the longer escaped text, and the dots after the closing quote
  // mark the cut.
  std::string body = "a\"b\\c\n" + std::string(100, 'z');
  auto preview = bodyPreview(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_EQ(preview, "\"a\\\"b\\\\c\\x0a" + std::string(58, 'z') + "\"...");
  EXPECT_EQ(bodyPreview(std::span<const uint8_t>()), "\"\"");
}

// The first argument adds h3 to the usual two, while the parameter h3 set to "true" leaves h3
// alone in the list whatever the argument is. Another value such as "yes" is ignored.
TEST(DnsOverHttps, OfferedProtocols) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dohVersions(false, {}), (V{"http/1.1", "h2"}));
  EXPECT_EQ(dohVersions(true, {}), (V{"http/1.1", "h2", "h3"}));
  EXPECT_EQ(dohVersions(true, {{"h3", "true"}}), (V{"h3"}));
  EXPECT_EQ(dohVersions(false, {{"h3", "true"}}), (V{"h3"}));
  EXPECT_EQ(dohVersions(false, {{"h3", "yes"}}), (V{"http/1.1", "h2"}));
  auto c = One({"https", "https://dns.example/dns-query?x=1", nullptr, "", {}, false});
  EXPECT_EQ(c->Address(), "https://dns.example/dns-query?x=1");
}

// A server that accepts and never answers: the caller's context ends the
// wait, its error comes back, and the HTTPS client is kept.
TEST(DnsEncryptedClients, AnEndedContextEndsTheWait) {
  testsupport::HoldingServer silent;
  const std::string addr = "127.0.0.1:" + std::to_string(silent.Port());
  struct Case {
    NameServer ns;
  };
  for (const auto& c : std::vector<Case>{{{"tls", addr}}, {{"https", "https://" + addr + "/dns-query"}}}) {
    auto client = One(c.ns);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto got = Await(Exchange(client, Query("a.example.", TypeA), ctx));
    cancel(Error());
    ASSERT_FALSE(got.ok()) << c.ns.Net;
    // Either kind is accepted, since the end of the context may surface as a timeout or as a
    // cancellation.
    EXPECT_TRUE(got.error().Is(ErrorKind::Timeout) || got.error().Is(ErrorKind::Canceled))
        << c.ns.Net << ": " << got.error().Message();
    // One client was created and no second one after the failure, so an ended context does not
    // count as a reason to replace it.
    if (auto doh = std::dynamic_pointer_cast<dnsOverHTTPS>(client)) EXPECT_EQ(doh->ClientsCreated(), 1);
    // The connection whose exchange failed is not put back among the idle ones, where a later
    // query could pick it up.
    if (auto dot = std::dynamic_pointer_cast<dnsOverTLS>(client)) EXPECT_EQ(dot->IdleConnections(), 0u);
  }
  // Nothing answers over UDP there: the QUIC handshake never ends either.
  auto doq = One({"quic", addr});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto got = Await(Exchange(doq, Query("a.example.", TypeA), ctx));
  cancel(Error());
  ASSERT_FALSE(got.ok());
  // The count stays at zero because the handshake was never completed.
  EXPECT_EQ(std::dynamic_pointer_cast<dnsOverQUIC>(doq)->ConnectionsOpened(), 0);
}

TEST(DnsClients, RcodeTailscaleAndPlaceholders) {
  struct Case {
    const char* name;
    int rcode;
  };
  for (auto c : std::vector<Case>{{"success", 0}, {"format_error", 1}, {"server_failure", 2},
                                  {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}}) {
    auto client = newRCodeClient(c.name);
    ASSERT_TRUE(client.ok());
    auto q = Query("x.example.", TypeA);
    auto got = Await(Exchange(*client, q));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Rcode(), c.rcode);
    // The reply takes over the query's id, although no server was involved.
    EXPECT_EQ(got->Id(), q.Id());
  }
  // An unknown name is refused when the client is made, before any exchange.
  auto bad = newRCodeClient("teapot");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported RCode type: teapot");

  // The same client object is used before, during and after the registrations below, which shows
  // that it looks the name up at each exchange and not once when it is built.
  auto ts = One({"tailscale", "ts"});
  auto none = Await(Exchange(ts, Query("x.example.", TypeA)));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "proxy \"ts\" does not provide Tailscale DNS");
  auto first = RegisterTailscaleDnsClient("ts", *newRCodeClient("name_error"));
  // The second registration under the same name takes the place of the first. Each call returns a
  // function that undoes its own registration.
  auto second = RegisterTailscaleDnsClient("ts", *newRCodeClient("refused"));
  first();  // the older registration removes nothing
  auto got = Await(Exchange(ts, Query("x.example.", TypeA)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Rcode(), RcodeRefused);
  second();
  // Removing the newer registration does not bring the older one back, so the name has no client
  // again.
  EXPECT_FALSE(Await(Exchange(ts, Query("x.example.", TypeA))).ok());
}

}  // namespace
}  // namespace krav::dns
