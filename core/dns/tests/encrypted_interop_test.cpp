// The encrypted name server clients against unbound (TLS on tls-port,
// HTTP/2 on https-port) and nginx (HTTP/1.1 with a canned reply).
#include "component/ca/ca.hpp"
#include "component/ech/echparser.hpp"
#include "component/resolver/ech_lookup.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/https_client.hpp"
#include "dns/facade.hpp"
#include "dns/resolver.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/tls_client.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/nginx.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/unbound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::TcpRelay;
using testsupport::Unbound;

// Runs the DNS over TLS and DNS over HTTPS clients against real servers and checks the connections
// they use as well as their answers. Pool sizes and client counts come from the concrete client
// classes, while a TcpRelay in front of unbound counts from outside what was opened and closed.
// nginx serves fixed files, and its access log shows what a request looked like on the wire. The
// trusted certificates are process-wide, so tests that add a CA reset the store before and after.
// The last test follows an ECH list from an HTTPS record to the ECH look-up.
bool HaveUnbound() { return testsupport::HaveProgram(testsupport::kUnbound); }

const std::vector<std::string> kData = {"a.example. 60 IN A 192.0.2.1", "b.example. 60 IN A 192.0.2.2"};

NameServer TLS(const std::string& addr, std::map<std::string, std::string> params = {}) {
  return {"tls", addr, nullptr, "", std::move(params), false};
}

// The TLS client, unwrapped, for its pool.
std::shared_ptr<dnsOverTLS> DoT(const NameServer& ns) {
  // The cast gives null if transform returns another class for this record, for instance a wrapper
  // around the client.
  return std::dynamic_pointer_cast<dnsOverTLS>(transform({ns}, nullptr).front());
}

// One unbound per test, with its own CA trusted for the length of the test. The same process also
// serves HTTP/2 on another port, which UnboundHttps uses.
class UnboundTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveUnbound()) GTEST_SKIP() << "needs unbound (apt-get install unbound)";
    ASSERT_TRUE(server.Run(kData)) << server.Output();
    // Drops whatever was added to the store before, so that trust in this server rests on the CA
    // added next.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  Unbound server;
};

TEST_F(UnboundTls, SequentialQueriesShareOneConnection) {
  // The client dials the relay and not unbound, so Accepted is the number of TCP connections the
  // client opened.
  TcpRelay relay(server.tlsPort);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), fmt::format("tls://127.0.0.1:{}", relay.Port()));
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  // The connection is back in the pool by the time the answer is delivered, which is what lets the
  // next query find it.
  EXPECT_EQ(c->IdleConnections(), 1u);
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(c->IdleConnections(), 1u);
  EXPECT_EQ(relay.Accepted(), 1);
  c->ResetConnection();
  EXPECT_EQ(c->IdleConnections(), 0u);
  EXPECT_TRUE(relay.WaitClosedByClient(1));
}

TEST_F(UnboundTls, NineAtOnceKeepEightAndCloseTheOldest) {
  TcpRelay relay(server.tlsPort);
  // Nothing may be answered before nine connections exist. Otherwise an early query could return
  // its connection to the pool, a later one would take it, and fewer than nine would be opened.
  relay.HoldUntil(9);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 9; ++i) all.push_back(testsupport::Start(Exchange(c, Query("a.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), "192.0.2.1");
  EXPECT_EQ(relay.Accepted(), 9);
  // The pool holds eight: of nine connections coming back, one has to go, and the relay sees
  // exactly one closed by the client.
  EXPECT_EQ(c->IdleConnections(), 8u);
  EXPECT_TRUE(relay.WaitClosedByClient(1));
  EXPECT_EQ(relay.ClosedByClient(), 1);
}

TEST_F(UnboundTls, AnIdleConnectionTheServerClosedIsRetriedUnseen) {
  TcpRelay relay(server.tlsPort);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  // The pooled connection is now dead, though the client has not used it since. The next query
  // must fail on it and go again on a new one without the caller seeing an error.
  relay.DropAll();
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  // One connection was dropped and one opened for the retry; the dead one must not be left in the
  // pool.
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_EQ(c->IdleConnections(), 1u);
}

TEST_F(UnboundTls, DisableReuseOpensAndClosesOnePerQuery) {
  TcpRelay relay(server.tlsPort);
  // With reuse off each query closes its connection, so the pool stays empty and two queries cost
  // two connections, both closed from the client's side.
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port()), {{"disable-reuse", "true"}}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(c->IdleConnections(), 0u);
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_TRUE(relay.WaitClosedByClient(2));
  // Any other value keeps reuse on.
  auto kept = DoT(TLS(server.TlsAddr(), {{"disable-reuse", "yes"}}));
  ASSERT_EQ(First(Await(Exchange(kept, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(kept->IdleConnections(), 1u);
}

TEST_F(UnboundTls, CertificatesAreVerifiedUnlessSkipIsExactlyTrue) {
  component::ca::ResetCertificate();  // the test CA is not trusted now
  struct Case {
    std::string value;
    bool ok;
  };
  // An empty value stands for a parameter that is not set at all. The other values check that the
  // comparison is with the exact word true, so yes and 1 leave verification on.
  for (const Case& k : {Case{"", false}, Case{"yes", false}, Case{"1", false}, Case{"true", true}}) {
    std::map<std::string, std::string> params;
    if (!k.value.empty()) params["skip-cert-verify"] = k.value;
    auto got = Await(Exchange(transform({TLS(server.TlsAddr(), params)}, nullptr).front(), Query("a.example.", TypeA)));
    EXPECT_EQ(got.ok(), k.ok) << k.value << ": " << First(got);
  }
}

TEST_F(UnboundTls, TheResolverAsksOverTls) {
  Config cfg;
  cfg.DefaultNameserver = {TLS(server.TlsAddr())};
  cfg.NameServer = {TLS(server.TlsAddr())};
  auto set = NewResolver(cfg);
  // The look-up takes the name without its final dot, unlike the queries built by hand in the
  // other tests.
  auto ips = Await(set->LookupIPv4(Context::Background(), "a.example"));
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->front().String(), "192.0.2.1");
}

TEST(UnboundTlsName, AnIpServerIsCheckedAgainstTheCertificatesIpEntries) {
  if (!HaveUnbound()) GTEST_SKIP() << "needs unbound";
  Unbound server;
  ASSERT_TRUE(server.Run(kData, "DNS:localhost")) << server.Output();
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  auto got = Await(Exchange(transform({TLS(server.TlsAddr())}, nullptr).front(), Query("a.example.", TypeA)));
  // Comes before the first assertion on the result, because a failed ASSERT returns at once and
  // this test has no TearDown to clean the store.
  component::ca::ResetCertificate();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("127.0.0.1"), std::string::npos) << got.error().Message();
}

NameServer HTTPS(const std::string& url, std::map<std::string, std::string> params = {}, bool preferH3 = false) {
  return {"https", url, nullptr, "", std::move(params), preferH3};
}

// Gives the concrete class, whose HTTP versions and count of created clients the tests read; null
// if transform returns something else.
std::shared_ptr<dnsOverHTTPS> DoH(const NameServer& ns) {
  return std::dynamic_pointer_cast<dnsOverHTTPS>(transform({ns}, nullptr).front());
}

class UnboundHttps : public UnboundTls {};

TEST_F(UnboundHttps, AnswersOverHttp2OnOneConnectionWithTheIdRestored) {
  TcpRelay relay(server.httpsPort);
  auto c = DoH(HTTPS(fmt::format("https://127.0.0.1:{}/dns-query", relay.Port())));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), fmt::format("https://127.0.0.1:{}/dns-query", relay.Port()));
  auto q = Query("a.example.", TypeA);
  // Any id other than 0 will do: the client sends 0 on the wire, so getting 4660 back proves that
  // it put the caller's id into the reply.
  q.SetId(4660);
  auto got = Await(Exchange(c, q));
  ASSERT_TRUE(got.ok()) << got.error().Message() << server.Output();
  EXPECT_EQ(got->Id(), 4660);
  EXPECT_EQ(First(got), "192.0.2.1");
  std::vector<std::future<Result<Msg>>> all;
  // Twenty requests at once must share the session the first query opened, as streams of one
  // HTTP/2 connection.
  for (int i = 0; i < 20; ++i) all.push_back(testsupport::Start(Exchange(c, Query("b.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), "192.0.2.2");
  // unbound speaks only HTTP/2 there: one session carried every request.
  EXPECT_EQ(relay.Accepted(), 1);
  EXPECT_EQ(c->ClientsCreated(), 1);
  // Close ends the connections; the same client dials again.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  // After Close the relay sees a second connection while the number of clients stays at 1; only
  // the connections were given up.
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_EQ(c->ClientsCreated(), 1);
  // ResetConnection drops the client: the next query makes a new one.
  c->ResetConnection();
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(c->ClientsCreated(), 2);
}

TEST_F(UnboundHttps, PreferH3WithoutQuicStaysOnHttp2) {
  auto preferred = DoH(HTTPS(server.HttpsUrl(), {}, true));
  // Preferring HTTP/3 adds h3 to the versions and keeps the other two, so the query can still be
  // answered over TCP when there is no QUIC server.
  EXPECT_EQ(preferred->httpVersions, (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  EXPECT_EQ(First(Await(Exchange(preferred, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_FALSE(preferred->UsesHTTP3());
  auto only = DoH(HTTPS(server.HttpsUrl(), {{"h3", "true"}}, true));
  // The h3 parameter wins over the preference and leaves no other version to use.
  EXPECT_EQ(only->httpVersions, (std::vector<std::string>{"h3"}));
}

TEST_F(UnboundHttps, AnUntrustedServerFailsUnlessSkipIsTrue) {
  component::ca::ResetCertificate();
  // The CA was removed just above, and yes does not count as true, so verification stays on and
  // the exchange fails.
  auto strict = Await(Exchange(DoH(HTTPS(server.HttpsUrl(), {{"skip-cert-verify", "yes"}})), Query("a.example.", TypeA)));
  EXPECT_FALSE(strict.ok());
  auto skipped = Await(Exchange(DoH(HTTPS(server.HttpsUrl(), {{"skip-cert-verify", "true"}})), Query("a.example.", TypeA)));
  EXPECT_EQ(First(skipped), "192.0.2.1");
}

// nginx answers every /dns-query with one canned reply (id 0) and logs
// what each request carried.
class NginxDoH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "needs nginx";
    auto canned = Reply(Query("a.example.", TypeA), {"a.example. 60 IN A 192.0.2.7"});
    // The file is served as it is for any question, so its id has to be the 0 that the client
    // sends.
    canned.SetId(0);
    reply = *canned.Pack();
  }
  // tls: serve HTTPS with a certificate for 127.0.0.1 from a test CA.
  bool Start(bool tls) {
    // The port is not known yet; the placeholder stays in the text until nginx is started.
    std::string listen = "listen 127.0.0.1:{port};";
    std::string certs;
    if (tls) {
      caCert = testsupport::MakeCert("krav test ca", "", true, nullptr);
      auto leaf = testsupport::MakeCert("localhost", "IP:127.0.0.1", false, &caCert);
      testsupport::WriteFile(dir / "cert.pem", leaf.certPem);
      testsupport::WriteFile(dir / "key.pem", leaf.keyPem);
      listen = "listen 127.0.0.1:{port} ssl;";
      certs = fmt::format("ssl_certificate {0}/cert.pem; ssl_certificate_key {0}/key.pem;", dir.path().string());
      // Start can run more than once in a test, each time with a new CA, so the one before is
      // dropped first.
      component::ca::ResetCertificate();
      if (!component::ca::AddCertificate(caCert.certPem)) return false;
    }
    std::filesystem::create_directories(dir / "www");
    // One byte more than the largest body the client accepts, the smallest size that must be
    // refused.
    testsupport::WriteFile(dir / "www" / "big.bin", std::string(kMaxDoHBody + 1, 'x'));
    // The control byte shows how unprintable bytes are quoted, and the closing tag marks an end
    // that a shortened quote must not reach.
    testsupport::WriteFile(dir / "www" / "junk.bin", "<html>\x01" + std::string(200, 'j') + "</html>");
    // The length is passed along because a DNS message contains zero bytes, the id first of all,
    // and a plain C string would stop there.
    testsupport::WriteFile(dir / "www" / "reply.bin",
                           std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    // The braces are doubled because the text is still to be formatted with the port and the root.
    // The log goes one directory above the root, where Lines looks for it, and its five fields are
    // split by Fields in this order: request, Accept, User-Agent, connection number, protocol.
    const std::string servers =
        "log_format doh '$request|$http_accept|$http_user_agent|$connection|$server_protocol';\n"
        "server {{ " + listen + " " + certs +
        " root {root}; access_log {root}/../doh.log doh;"
        " location = /dns-query {{ default_type application/dns-message; try_files /reply.bin =404; }}"
        " location = /big {{ default_type application/dns-message; try_files /big.bin =404; }}"
        " location = /junk {{ default_type application/dns-message; try_files /junk.bin =404; }} }}";
    nginx = std::make_unique<testsupport::Nginx>();
    return nginx->Start(dir.path(), servers);
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  // Valid only after Start, since the port comes from the running nginx.
  std::string Url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, nginx->Port(), path);
  }
  // The log lines, waiting (bounded) for at least n.
  std::vector<std::string> Lines(size_t n) const {
    std::vector<std::string> out;
    // nginx may write a line after the client already has its reply. The file is read afresh up to
    // 250 times, 20 ms apart, about 5 seconds in all. The result may still be shorter than n, or
    // longer, so callers check its size.
    for (int i = 0; i < 250; ++i) {
      out.clear();
      std::istringstream in(testsupport::ReadFile(dir / "doh.log"));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  // Cuts at each bar. nginx logs a dash for a header that was not sent, so a missing header does
  // not shift the fields after it.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '|');) f.push_back(x);
    return f;
  }

  testsupport::TempDir dir{"krav-doh-nginx"};
  std::unique_ptr<testsupport::Nginx> nginx;
  testsupport::MadeCert caCert;
  std::vector<uint8_t> reply;
  std::string scheme = "http";
};

TEST_F(NginxDoH, TheRequestIsAGetWithTheMessageAloneOverHttp11) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ASSERT_TRUE(Start(tls));
    scheme = tls ? "https" : "http";
    // The query string in the configured URL must not reach the server; the request checked below
    // carries the dns parameter alone.
    auto c = DoH(HTTPS(Url("/dns-query?ct=application/dns-message&x=1")));
    auto q = Query("a.example.", TypeA);
    q.SetId(4660);
    auto got = Await(Exchange(c, q));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Id(), 4660);
    EXPECT_EQ(First(got), "192.0.2.7");
    EXPECT_EQ(q.Id(), 4660);  // the caller's query stays as it was
    auto second = Await(Exchange(c, Query("a.example.", TypeA)));
    ASSERT_TRUE(second.ok()) << second.error().Message();

    auto lines = Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    auto f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 5u) << lines[0];
    // The expected request is built from a copy of the query with id 0, since that is the message
    // the client encodes.
    Msg zero(q);
    zero.SetId(0);
    EXPECT_EQ(f[0], "GET /dns-query?dns=" + base64URL(*zero.Pack()) + " HTTP/1.1");
    EXPECT_EQ(f[1], "application/dns-message");
    EXPECT_EQ(f[2], "-");  // no User-Agent
    EXPECT_EQ(f[4], "HTTP/1.1");
    // Kept alive: both requests on one connection.
    EXPECT_EQ(Fields(lines[1])[3], f[3]);
    // The server stops before its log is removed, so the TLS round starts with an empty log.
    // Otherwise its two requests would come after the two of the first round and the size check
    // would fail.
    nginx.reset();
    std::filesystem::remove(dir / "doh.log");
  }
}

// The canned reply answers a.example.: asked for another name, it is a
// forgery and the client is made anew.
TEST_F(NginxDoH, AReplyToAnotherQuestionIsRefused) {
  ASSERT_TRUE(Start(false));
  auto c = DoH(HTTPS(Url("/dns-query")));
  auto got = Await(Exchange(c, Query("b.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().substr(0, 17), "question mismatch") << got.error().Message();
  // One client was made for the exchange and another took its place when the reply was refused.
  EXPECT_EQ(c->ClientsCreated(), 2);
}

// stunnel in front of a forging responder: over TLS a reply to another
// question fails the exchange as a wrong id does.
TEST(ForgingTls, AReplyToAnotherQuestionFailsTheExchange) {
  if (!testsupport::HaveProgram(testsupport::kStunnel)) GTEST_SKIP() << "needs stunnel4";
  testsupport::DnsResponder r;
  r.Set("victim.example.", {.a = {"192.0.2.1"}, .foreignQuestion = "evil.example.", .forgedA = {"192.0.2.66"}});
  r.Set("right.example.", {.a = {"192.0.2.1"}});
  testsupport::ProxyPeer tls;
  ASSERT_TRUE(tls.RunStunnel(r.Port())) << tls.Log();
  // Verification is skipped because no CA for stunnel's certificate is added here. The test is
  // about the message inside the TLS stream.
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", tls.port), {{"skip-cert-verify", "true"}}));
  auto got = Await(Exchange(c, Query("victim.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "question mismatch");
  EXPECT_EQ(c->IdleConnections(), 0u) << "the connection that carried the forgery went back to the pool";
  // The refused reply does not spoil the client: with the pool empty it dials again and gets a
  // proper answer.
  EXPECT_EQ(First(Await(Exchange(c, Query("right.example.", TypeA)))), "192.0.2.1");
}

TEST_F(NginxDoH, A404NamesTheStatusAndMakesANewClient) {
  ASSERT_TRUE(Start(false));
  auto c = DoH(HTTPS(Url("/missing")));
  auto got = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  const std::string want = "expected status 200, got 404 from " + Url("/missing");
  // Only the beginning is compared, so the client may add further detail after the URL.
  EXPECT_EQ(got.error().Message().substr(0, want.size()), want) << got.error().Message();
  EXPECT_EQ(c->ClientsCreated(), 2);
  (void)Await(Exchange(c, Query("a.example.", TypeA)));
  auto lines = Lines(2);
  // Two exchanges left two lines, so the failed request was not sent again even though a new
  // client was made for later use.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(Fields(lines[0])[3], Fields(lines[1])[3]);  // the new client opened a new connection
}

TEST_F(NginxDoH, ABodyIsReadUpToTheLargestMessageAndQuotedShortly) {
  ASSERT_TRUE(Start(false));
  auto big = Await(Exchange(DoH(HTTPS(Url("/big"))), Query("a.example.", TypeA)));
  ASSERT_FALSE(big.ok());
  // The served file has 65536 bytes, one more than the limit named in the message.
  const std::string tooLong = "reading " + Url("/big") + ": response body longer than 65535 bytes";
  EXPECT_EQ(big.error().Message().substr(0, tooLong.size()), tooLong) << big.error().Message();
  auto junk = Await(Exchange(DoH(HTTPS(Url("/junk"))), Query("a.example.", TypeA)));
  ASSERT_FALSE(junk.ok());
  // The quote covers the first 64 bytes of the body: 6 for the tag, 1 for the control byte and 57
  // of the 200 letters. The control byte is written as an escape, and the dots after the quote
  // show that the body went on.
  const std::string quoted = "unpacking response from " + Url("/junk") + ": body is \"<html>\\x01" +
                             std::string(57, 'j') + "\"...: ";
  EXPECT_EQ(junk.error().Message().substr(0, quoted.size()), quoted) << junk.error().Message();
  EXPECT_EQ(junk.error().Message().find("</html>"), std::string::npos);
}

// The ECH options' look-up through a resolver over unbound's HTTPS
// records.
TEST(UnboundEch, TheListOfTheHttpsRecordReachesTheEchOptions) {
  if (!HaveUnbound()) GTEST_SKIP() << "needs unbound";
  // One entry, public name public.example.
  const std::string ech =
      "AEH+DQA9BwAgACCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqwAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA==";
  Unbound server;
  ASSERT_TRUE(server.Run({"ech.example. 60 IN HTTPS 1 . alpn=\"h2,h3\" ipv4hint=192.0.2.1 ech=" + ech,
                          "noech.example. 60 IN HTTPS 1 . alpn=\"h2\""}))
      << server.Output();
  Config cfg;
  cfg.NameServer = {UDP(server.Addr())};
  auto set = NewResolver(cfg);
  auto list = Await(component::resolver::ResolveECHWithResolver(Context::Background(), "ech.example", set));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // 0x43 is 67 bytes: the two-byte length at the front, which says 0x41 or 65, and the 65 bytes it
  // counts. The look-up hands on the list with that prefix, and the parser expects it.
  ASSERT_EQ(list->size(), 0x43u);
  EXPECT_EQ((*list)[0], 0x00);
  EXPECT_EQ((*list)[1], 0x41);
  auto parsed = component::ech::ParseECHConfigList(*list);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(std::string(parsed->front().PublicName.begin(), parsed->front().PublicName.end()), "public.example");
  auto reply = Await(Ask(set, Query("ech.example.", TypeHTTPS)));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(msgToLogString(*reply), "[alpn:h2,h3;pn:public.example;ipv4hint] HTTPS");

  // A record without an ech parameter gives a distinct error that callers can compare with, not an
  // empty list. The final dot here shows that both spellings of a name are taken.
  auto none = Await(component::resolver::ResolveECHWithResolver(Context::Background(), "noech.example.", set));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no ECH config found in DNS records");
  EXPECT_TRUE(none.error() == component::resolver::ErrNoECHConfig());

  // Without a usable resolver the installed system resolver answers.
  auto before = component::resolver::SystemResolver();
  // The system resolver and the ECH look-up are process-wide and Install replaces them. Both are
  // saved here and put back before the next ASSERT, so that a failure cannot leave this test's
  // resolver in place for others.
  auto beforeLookup = component::resolver::SystemECHConfigLookup();
  Install(NewResolver(cfg));
  // The null resolver is what sends the question to the installed one; the list must be the same
  // as the one fetched directly.
  auto viaSystem = Await(component::resolver::ResolveECHWithResolver(Context::Background(), "ech.example", nullptr));
  component::resolver::SetSystemResolver(before);
  component::resolver::SetSystemECHConfigLookup(beforeLookup);
  ASSERT_TRUE(viaSystem.ok()) << viaSystem.error().Message();
  EXPECT_EQ(*viaSystem, *list);
}

}  // namespace
}  // namespace krav::dns
