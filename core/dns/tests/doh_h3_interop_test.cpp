// DNS over HTTPS on HTTP/3 against ngtcp2's example server (gtlsserver),
// with nginx on the same port over TLS/TCP for the prefer-h3 race. Each
// side serves its own canned reply: 192.0.2.7 over HTTP/3, 192.0.2.8 over
// HTTP/2.
#include "component/ca/ca.hpp"
#include "dns/https_client.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/doh_pair.hpp"
#include "transport/quic/quic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;

constexpr const char* kOverH3 = "192.0.2.7";
constexpr const char* kOverH2 = "192.0.2.8";

std::string Canned(const char* ip) {
  auto r = Reply(Query("a.example.", TypeA), {std::string("a.example. 60 IN A ") + ip});
  r.SetId(0);
  auto wire = *r.Pack();
  return std::string(wire.begin(), wire.end());
}

class DohH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::DohPair::Available()) GTEST_SKIP() << "needs gtlsserver (ngtcp2-server) and nginx";
    pair = std::make_unique<testsupport::DohPair>(dir.path(), Canned(kOverH3), Canned(kOverH2));
    ASSERT_NE(pair->Port(), 0);
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pair->ca.certPem));
  }
  void TearDown() override {
    pair.reset();
    component::ca::ResetCertificate();
  }
  std::shared_ptr<dnsOverHTTPS> Client(std::map<std::string, std::string> params, bool preferH3,
                                       std::string_view path = "/dns-query") {
    NameServer ns{"https", pair->Url(path), nullptr, "", std::move(params), preferH3};
    return std::dynamic_pointer_cast<dnsOverHTTPS>(transform({ns}, nullptr).front());
  }

  testsupport::TempDir dir{"krav-doh-h3"};
  std::unique_ptr<testsupport::DohPair> pair;
};

TEST_F(DohH3, H3AloneAsksOverHttp3WithTheIdRestoredAndTheQueryStringIgnored) {
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto c = Client({{"h3", "true"}}, false, "/dns-query?ct=application/dns-message");
  auto q = Query("a.example.", TypeA);
  q.SetId(4660);
  auto got = Await(Exchange(c, q));
  ASSERT_TRUE(got.ok()) << got.error().Message() << pair->QuicLog();
  EXPECT_EQ(got->Id(), 4660);
  EXPECT_EQ(First(got), kOverH3);
  EXPECT_TRUE(c->UsesHTTP3());
  // Concurrent queries share the kept connection and client, more of them
  // than the server's 100 streams at a time.
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 150; ++i) all.push_back(testsupport::Start(Exchange(c, Query("a.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), kOverH3);
  EXPECT_EQ(c->ClientsCreated(), 1);
  // A closed HTTP/3 client refuses the next request and is made anew.
  EXPECT_FALSE(c->Close());
  auto closed = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().Message().find("use of closed network connection"), std::string::npos)
      << closed.error().Message();
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), kOverH3);
  EXPECT_EQ(c->ClientsCreated(), 2);
}

TEST_F(DohH3, TheNextConnectionSendsItsRequestAsEarlyData) {
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto c = Client({{"h3", "true"}}, false);
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), kOverH3);
  EXPECT_EQ(c->EarlyDataAccepted(), 0);
  // The server's NEW_TOKEN went to the token store (the next dial takes it).
  auto tokens = c->QUICTokens();
  ASSERT_TRUE(tokens);
  auto token = tokens->Pop(fmt::format("127.0.0.1:{}", pair->Port()));
  EXPECT_FALSE(token.empty());
  tokens->Put(fmt::format("127.0.0.1:{}", pair->Port()), token);
  c->ResetConnection();
  // Queries at once on the new client: one connection, all early.
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 10; ++i) all.push_back(testsupport::Start(Exchange(c, Query("a.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), kOverH3);
  EXPECT_EQ(c->EarlyDataAccepted(), 1);
  EXPECT_EQ(c->ClientsCreated(), 2);
}

TEST_F(DohH3, ARejectedEarlyRequestIsSentAgainUnseen) {
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto c = Client({{"h3", "true"}}, false);
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), kOverH3);
  c->ResetConnection();
  // A new server run knows nothing of the old session's ticket.
  pair->StopQuic();
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto got = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(First(got), kOverH3);
  EXPECT_EQ(c->EarlyDataAccepted(), 0);
  EXPECT_EQ(c->ClientsCreated(), 2);
}

TEST_F(DohH3, ABodyOverTheLargestMessageFails) {
  pair->ServeOverQuic("big", std::string(kMaxDoHBody + 1, 'x'));
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto got = Await(Exchange(Client({{"h3", "true"}}, false, "/big"), Query("a.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  const std::string want = "reading " + pair->Url("/big") + ": response body longer than 65535 bytes";
  EXPECT_EQ(got.error().Message().substr(0, want.size()), want) << got.error().Message();
}

TEST_F(DohH3, AnUntrustedServerFailsUnlessSkipIsTrue) {
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  component::ca::ResetCertificate();
  auto strict = Await(Exchange(Client({{"h3", "true"}}, false), Query("a.example.", TypeA)));
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().Message().find("x509"), std::string::npos) << strict.error().Message();
  auto skipped = Await(Exchange(Client({{"h3", "true"}, {"skip-cert-verify", "true"}}, false), Query("a.example.", TypeA)));
  EXPECT_EQ(First(skipped), kOverH3);
}

TEST_F(DohH3, ACachedClientWhoseServerRestartedRetriesOnANewOne) {
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto c = Client({{"h3", "true"}}, false);
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), kOverH3);
  // The new run knows nothing of the connection and says nothing the
  // client could trust: the request times out, and the query goes again
  // on a new client.
  pair->StopQuic();
  ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
  auto got = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(First(got), kOverH3);
  // At least one retry; a loaded machine may need the second one.
  EXPECT_GE(c->ClientsCreated(), 2);
}

TEST_F(DohH3, H3AloneNeverFallsBackToTls) {
  ASSERT_TRUE(pair->StartTls());
  auto c = Client({{"h3", "true"}}, true);
  // The QUIC dial finds no one: the caller's time runs out (a second here,
  // not the request's five).
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto got = Await(Exchange(c, Query("a.example.", TypeA), ctx));
  cancel(Error());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("requesting " + pair->Url()), std::string::npos) << got.error().Message();
  EXPECT_TRUE(pair->TlsLog().empty()) << pair->TlsLog();
  EXPECT_TRUE(c->UsesHTTP3());
}

TEST_F(DohH3, PreferH3TakesWhatIsUp) {
  struct Case {
    bool quic, tls;
    const char* want;  // nullptr: either
    bool h3;
  };
  for (const Case& k : {Case{false, true, kOverH2, false}, Case{true, false, kOverH3, true},
                        Case{true, true, nullptr, false}}) {
    SCOPED_TRACE(fmt::format("quic {} tls {}", k.quic, k.tls));
    if (k.quic) ASSERT_TRUE(pair->StartQuic()) << pair->QuicLog();
    if (k.tls) ASSERT_TRUE(pair->StartTls());
    auto c = Client({}, true);
    auto got = Await(Exchange(c, Query("a.example.", TypeA)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (k.want) {
      EXPECT_EQ(First(got), k.want);
      EXPECT_EQ(c->UsesHTTP3(), k.h3);
    } else {
      EXPECT_EQ(First(got), c->UsesHTTP3() ? kOverH3 : kOverH2);
    }
    pair->StopQuic();
    pair->StopTls();
  }
}

}  // namespace
}  // namespace krav::dns
