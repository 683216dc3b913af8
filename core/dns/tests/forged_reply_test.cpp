// Replies a forger could send: an answer to another question, records of
// another owner, and the query ids the server sees.
#include "component/ca/ca.hpp"
#include "dns/quic_client.hpp"
#include "dns/race.hpp"
#include "dns/resolver.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/doq_server.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <set>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::DnsResponder;

// Hands transform a single server and takes the first client from the result.
ClientPtr OnlyClient(const NameServer& ns) { return transform({ns}, nullptr).front(); }

// The answer records in presentation form, in order.
std::vector<std::string> Answers(const Msg& m) {
  std::vector<std::string> out;
  // The list still belongs to the packet and must not be freed here.
  ldns_rr_list* list = ldns_pkt_answer(m.raw());
  for (size_t i = 0; i < m.Count(Section::Answer); ++i) {
    // ldns allocates the text with malloc, so it is copied into a string and freed. It ends in a
    // newline, which is stripped to keep the expected strings simple.
    char* text = ldns_rr2str(ldns_rr_list_rr(list, i));
    std::string line(text);
    free(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(DnsForgery, AReplyAnswersTheQuestionAskedOnly) {
  auto q = Query("victim.test.", TypeA);
  struct Case {
    const char* name;
    Msg reply;
    bool same;
  };
  // DNS names compare without regard to case, so a server may echo the name in other letters.
  Msg upper = Reply(q, {});
  ASSERT_TRUE(upper.SetQuestionName("ViCtIm.TeSt.").ok());
  Msg other = Reply(q, {});
  ASSERT_TRUE(other.SetQuestionName("evil.test.").ok());
  // The asked name is the beginning of this one, so a comparison by prefix would wrongly accept
  // it.
  Msg longer = Reply(q, {});
  ASSERT_TRUE(longer.SetQuestionName("victim.test.evil.").ok());
  Msg none;
  none.SetReply(q);
  // The ldns setter neither frees the old list nor updates the header count, so the three steps
  // belong together: free, put in an empty list, set the count to 0.
  ldns_rr_list_deep_free(ldns_pkt_question(none.raw()));
  ldns_pkt_set_question(none.raw(), ldns_rr_list_new());
  ldns_pkt_set_qdcount(none.raw(), 0);
  const Case cases[] = {
      {"the same question", Reply(q, {}), true},
      {"the name in other letters", std::move(upper), true},
      {"another name", std::move(other), false},
      {"a longer name", std::move(longer), false},
      {"another type", Reply(Query("victim.test.", TypeAAAA), {}), false},
      {"no question", std::move(none), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameQuestion(q, c.reply), c.same) << c.name;
  Msg chaos = Reply(q, {});
  // Name and type still match; the class alone makes this a different question.
  ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(chaos.raw()), 0), LDNS_RR_CLASS_CH);
  EXPECT_FALSE(sameQuestion(q, chaos)) << "another class";
}

// Filters replies that mix right and foreign records, then packs them to prove that the message is
// still well formed.
TEST(DnsForgery, OnlyTheNameAskedAndItsCnameChainStayInTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::vector<std::string> kept;
  };
  // The backwards case needs more than one pass in order: victim.test. leads to a.test. and that
  // to b.test., yet the A record of b.test. comes first. The kept records stay in their original
  // order. In the DNAME case the owner test. is a parent of the name asked, and the synthesised
  // CNAME carries the chain on to victim.example.
  const Case cases[] = {
      {"all of the name asked", {"victim.test. 60 IN A 192.0.2.1", "VICTIM.test. 60 IN A 192.0.2.2"},
       {"victim.test.\t60\tIN\tA\t192.0.2.1", "VICTIM.test.\t60\tIN\tA\t192.0.2.2"}},
      {"a record of another owner", {"evil.test. 60 IN A 192.0.2.66"}, {}},
      {"another owner among the right ones",
       {"victim.test. 60 IN A 192.0.2.1", "evil.test. 60 IN A 192.0.2.66", "sub.victim.test. 60 IN A 192.0.2.67"},
       {"victim.test.\t60\tIN\tA\t192.0.2.1"}},
      {"a CNAME chain written backwards",
       {"b.test. 60 IN A 192.0.2.3", "evil.test. 60 IN A 192.0.2.66", "a.test. 60 IN CNAME b.test.",
        "victim.test. 60 IN CNAME a.test."},
       {"b.test.\t60\tIN\tA\t192.0.2.3", "a.test.\t60\tIN\tCNAME\tb.test.", "victim.test.\t60\tIN\tCNAME\ta.test."}},
      {"a CNAME of another owner", {"evil.test. 60 IN CNAME victim.test.", "victim.test. 60 IN A 192.0.2.1"},
       {"victim.test.\t60\tIN\tA\t192.0.2.1"}},
      {"a DNAME above the name and its synthesised CNAME",
       {"test. 60 IN DNAME example.", "victim.test. 60 IN CNAME victim.example.",
        "victim.example. 60 IN A 192.0.2.4", "other.example. 60 IN A 192.0.2.66"},
       {"test.\t60\tIN\tDNAME\texample.", "victim.test.\t60\tIN\tCNAME\tvictim.example.",
        "victim.example.\t60\tIN\tA\t192.0.2.4"}},
  };
  auto q = Query("victim.test.", TypeA);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg reply = Reply(q, c.answer, {"test. 60 IN SOA ns.test. host.test. 1 2 3 4 5"});
    // The return value is the number of records removed: with another owner among the right ones
    // it is 3 - 1 = 2.
    EXPECT_EQ(keepAskedRecords(reply, q), c.answer.size() - c.kept.size());
    EXPECT_EQ(Answers(reply), c.kept);
    // The SOA has another owner too, but the filter works on the answer section and leaves the
    // authority section alone.
    EXPECT_EQ(reply.Count(Section::Authority), 1u);
    // A header count left at the old value would show here, when the shorter message is read back.
    auto packed = reply.Pack();
    ASSERT_TRUE(packed.ok());
    auto again = Msg::Unpack(*packed);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Count(Section::Answer), c.kept.size());
  }
}

TEST(DnsForgery, UdpWaitsPastAReplyToAnotherQuestionAndStreamsFail) {
  DnsResponder r;
  // The two address sets differ, so the result tells which reply was taken: .1 for the right one,
  // .66 for the forged one.
  r.Set("victim.test.", {.a = {"192.0.2.1"}, .foreignQuestion = "evil.test.", .forgedA = {"192.0.2.66"}});
  // Anyone can send a datagram to a UDP port, so a mismatch there is passed over and the client
  // keeps waiting for the right reply.
  auto udp = Await(Exchange(OnlyClient(UDP(r.Addr())), Query("victim.test.", TypeA)));
  EXPECT_EQ(First(udp), "192.0.2.1");
  // On a stream the mismatch comes from the server itself, so the exchange ends with an error.
  auto tcp = Await(Exchange(OnlyClient(TCP(r.Addr())), Query("victim.test.", TypeA)));
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().Message(), "question mismatch");
}

TEST(DnsForgery, EveryUpstreamQueryHasAnIdOfItsOwnAndTheReplyTheAskersId) {
  DnsResponder r;
  r.Set("id.test.", {.a = {"192.0.2.1"}});
  constexpr int kQueries = 32;
  for (auto ns : {UDP(r.Addr()), TCP(r.Addr())}) {
    auto c = OnlyClient(ns);
    for (int i = 0; i < kQueries; ++i) {
      auto q = Query("id.test.", TypeA);
      // The asker uses the same id for all 64 queries, so the variety counted below can only come
      // from the client. Each reply must still carry this id.
      q.SetId(4660);
      auto got = Await(Exchange(c, q));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Id(), 4660);
    }
  }
  // The ids as the server saw them. 2 * 32 - 4 = 60 different values are required, which leaves
  // room for chance repeats.
  std::set<uint16_t> ids;
  for (const auto& q : r.Queries()) ids.insert(q.id);
  // 64 draws of 16 bits: a few repeats at most.
  EXPECT_GE(ids.size(), size_t(2 * kQueries - 4));
  // The asker's own id must not reach the server.
  EXPECT_EQ(ids.count(4660), 0u);
}

// Answers every query with its question and the given records.
class ScriptedClient final : public dnsClient {
 public:
  explicit ScriptedClient(std::vector<std::string> records) : records_(std::move(records)) {}
  std::string Address() const override { return "scripted"; }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg& query) override {
    // Counts the queries that got as far as this client; an answer from the cache leaves it
    // unchanged.
    ++asked;
    co_return Reply(query, records_);
  }
  void ResetConnection() override {}
  std::atomic<int> asked{0};

 private:
  std::vector<std::string> records_;
};

TEST(DnsForgery, TheResolverCachesAndDialsOnlyTheRecordsOfTheNameAsked) {
  auto client = std::make_shared<ScriptedClient>(std::vector<std::string>{
      "evil.test. 60 IN A 192.0.2.66", "victim.test. 60 IN A 192.0.2.1", "evil.test. 60 IN AAAA 2001:db8::66"});
  FakeClock clock;  // the cached TTL stays 60
  auto set = NewResolver({}, {.now = clock.Func()});
  // Puts the scripted client straight into the main group, so no server configuration or network
  // is involved.
  set->Main->main = {client};
  // The first round goes through the client and the second through the cache. Both must give the
  // filtered answer, so the foreign records must not be in the cached copy either.
  for (int round = 0; round < 2; ++round) {
    auto got = Await(Ask(set, Query("victim.test.", TypeA)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Answers(*got), std::vector<std::string>{"victim.test.\t60\tIN\tA\t192.0.2.1"}) << round;
  }
  EXPECT_EQ(client->asked.load(), 1) << "the second answer came from the cache";
  // The address lookup is a separate path to the same records: it takes the name without its
  // trailing dot and returns addresses to connect to.
  auto ips = Await(set->LookupIPv4(Context::Background(), "victim.test"));
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.1");

  // With only a foreign record there is nothing to dial.
  set->Main->main = {std::make_shared<ScriptedClient>(std::vector<std::string>{"evil.test. 60 IN A 192.0.2.66"})};
  // A name not asked before, so no cached answer can hide the result.
  auto none = Await(set->LookupIPv4(Context::Background(), "owner.test"));
  // Accepts an error as well as an empty list; what must not happen is a success that carries an
  // address.
  EXPECT_FALSE(none.ok() && !none->empty());
}

TEST(DnsForgery, ARaceOverAForgerAndARightServerGivesTheRightReply) {
  DnsResponder forger, right;
  // Both address sets hold .66, so a win by this server would show whichever reply was used. Over
  // TCP its mismatch is an immediate failure.
  forger.Set("mixed.test.", {.a = {"192.0.2.66"}, .foreignQuestion = "evil.test.", .forgedA = {"192.0.2.66"}});
  // The delay lets the forger finish first, so the race has to go on after a failed entrant
  // instead of returning its error.
  right.Set("mixed.test.", {.a = {"192.0.2.1"}, .delay = std::chrono::milliseconds(50)});
  auto race = Await(batchExchange(Context::Background(), transform({TCP(forger.Addr()), UDP(right.Addr())}, nullptr),
                                  Query("mixed.test.", TypeA)));
  ASSERT_TRUE(race.ok()) << race.error().Message();
  ASSERT_EQ(msgToIP(race->reply).size(), 1u);
  EXPECT_EQ(msgToIP(race->reply)[0].String(), "192.0.2.1");
}

TEST(DnsForgery, DoqFailsOnAReplyToAnotherQuestion) {
  testsupport::DoqServer server;
  server.answers = {{"victim.test.", "192.0.2.66"}};
  server.foreignQuestion = "evil.test.";
  ASSERT_TRUE(server.Start());
  // The added certificates are shared by the whole process. The store is emptied before the test
  // authority goes in and again right after the exchange, ahead of the assertions, which would
  // leave the test early on failure.
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  auto got = Await(Exchange(OnlyClient({"quic", server.Addr(), nullptr, "", {}, false}), Query("victim.test.", TypeA)));
  component::ca::ResetCertificate();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "question mismatch");
}

}  // namespace
}  // namespace krav::dns
