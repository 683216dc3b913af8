// The REST controller of a KravCore started through the caller: DNS and DNS
// over HTTPS through the core's DNS to dnsmasq, groups over microsocks and
// dante, a provider from nginx, and a selection kept across a restart.
#include "core_session.hpp"

#include "dns/msg.hpp"
#include "testing/certs.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/http_server.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace krav::bridge::testing_session {
namespace {

using namespace std::chrono_literals;

// Wraps s in single quotes so the shell passes it on as one literal word; the URLs here hold & and
// ?, the JSON bodies double quotes. A single quote can't be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard error is merged into the returned text and the exit status is dropped, so a curl error
// shows up in the string the tests compare. The default of 30 seconds leaves room for curl's own
// limit of 20 in Api.
std::string Sh(const std::string& cmd, int seconds = 30) { return testsupport::RunCommand(cmd + " 2>&1", seconds).out; }

// Adds the controller's ports and certificates to the session. A test calls Apply before Api,
// since the core opens these listeners only from the configuration Apply writes.
class ControllerE2E : public CoreSession {
 protected:
  void SetUp() override {
    // Skipping comes before the core is started. TearDown still runs after a skip and copes
    // because core_ is null then.
    for (const char* p : {"/usr/bin/curl", "/usr/bin/kdig", testsupport::kDnsmasq, testsupport::kMicrosocks,
                          testsupport::kDanted})
      if (!testsupport::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    CoreSession::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so the failure has to be
    // checked for here.
    if (HasFatalFailure()) return;
    // Chosen once per test and kept in the fixture, so a second Apply or a restarted core listens
    // at the same addresses and the URL helpers stay valid.
    api_ = testsupport::FreeLoopbackPort();
    tls_ = testsupport::FreeLoopbackPort();
    auto ca = testsupport::MakeCert("E2E CA", "", true, nullptr);
    auto srv = testsupport::MakeCert("controller", "IP:127.0.0.1,DNS:localhost", false, &ca);
    testsupport::WriteFile(home_ / "ca.pem", ca.certPem);
    testsupport::WriteFile(home_ / "api.pem", srv.certPem);
    testsupport::WriteFile(home_ / "api.key", srv.keyPem);
  }

  // The controller part of every configuration. The socket path is relative and the tests find it
  // in the home folder; the secret must match the header Api sends. Doubled braces are fmt's
  // escape for the literal braces of the YAML mapping.
  std::string Controller() const {
    return fmt::format(
        "external-controller: 127.0.0.1:{}\nexternal-controller-tls: 127.0.0.1:{}\n"
        "external-controller-unix: api.sock\nsecret: e2e-secret\nexternal-doh-server: /dns-query\n"
        "tls: {{certificate: {}, private-key: {}}}\n",
        api_, tls_, (home_ / "api.pem").string(), (home_ / "api.key").string());
  }

  // Appends rest to the controller settings, so rest must begin with a top-level YAML key. An
  // empty reply from Setup means the configuration was accepted. Each wait polls for at most 200 *
  // 25 ms, 5 seconds. The ASSERTs leave only Apply, not the test that called it.
  void Apply(const std::string& rest) {
    ASSERT_EQ(Setup("log-level: info\n" + Controller() + rest), "");
    for (int i = 0; i < 200 && !testsupport::LoopbackPortOpen(api_); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(testsupport::LoopbackPortOpen(api_));
    for (int i = 0; i < 200 && !testsupport::LoopbackPortOpen(tls_); ++i) std::this_thread::sleep_for(25ms);
  }

  // Pastes args into the command unquoted, so callers quote what the shell could alter. Without
  // curl's fail option an HTTP error still yields its body, which lets the tests compare error
  // messages.
  std::string Api(const std::string& args) {
    return Sh(fmt::format("curl -sS --max-time 20 -H 'Authorization: Bearer e2e-secret' {} ", args));
  }
  std::string Url(const std::string& path) const { return Q(fmt::format("http://127.0.0.1:{}{}", api_, path)); }
  std::string TlsUrl(const std::string& path) const { return Q(fmt::format("https://127.0.0.1:{}{}", tls_, path)); }
  // The trailing space separates the option from the URL appended to it.
  std::string Ca() const { return "--cacert " + (home_ / "ca.pem").string() + " "; }

  uint16_t api_ = 0, tls_ = 0;
};

// Packs a query with a fixed id instead of an arbitrary one, so a test can look for the same two
// bytes at the start of the reply.
std::vector<uint8_t> Query(const std::string& name, uint16_t type, uint16_t id) {
  auto q = dns::Msg::NewQuery(name, type);
  EXPECT_TRUE(q.ok());
  q->SetId(id);
  auto wire = q->Pack();
  EXPECT_TRUE(wire.ok());
  return *wire;
}

// A file that is missing gives an empty string, which the callers' size assertions catch before
// they index into it.
std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(ControllerE2E, DNSQueriesAndDNSOverHTTPSThroughTheCore) {
  testsupport::Dnsmasq dnsmasq;
  // Twelve strings of 200 characters, each with a length byte, make 12 * 201 = 2412 bytes of
  // record data: more than the 2048 the reply may have. Each string stays under the 255 bytes DNS
  // allows for one.
  std::string txt = "--txt-record=big.example";
  for (int i = 0; i < 12; ++i) txt += "," + std::string(200, static_cast<char>('a' + i));
  ASSERT_TRUE(dnsmasq.Run({"--address=/a.example/192.0.2.1", "--address=/web.example/127.0.0.1", txt}));
  // The core asks dnsmasq over TCP, where no datagram size limit applies to the large TXT answer.
  Apply(fmt::format("dns: {{enable: true, ipv6: false, nameserver: ['tcp://{}']}}\n", dnsmasq.Addr()));

  // The same tree on the TCP port and the Unix socket.
  EXPECT_EQ(Api(Url("/version")), "{\"yuld\":true,\"version\":\"1.10.0\"}\n");
  // The host in the URL only fills the Host header; curl connects to the socket file.
  EXPECT_EQ(Api("--unix-socket " + (home_ / "api.sock").string() + " http://localhost/version"),
            "{\"yuld\":true,\"version\":\"1.10.0\"}\n");

  auto a = Api(Url("/dns/query?name=a.example"));
  EXPECT_NE(a.find("\"Answer\":[{\"name\":\"a.example.\",\"type\":1,"), std::string::npos) << a;
  EXPECT_NE(a.find("\"data\":\"192.0.2.1\""), std::string::npos) << a;
  EXPECT_NE(a.find("\"Question\":[{\"Name\":\"a.example.\",\"Qtype\":1,\"Qclass\":1}]"), std::string::npos) << a;
  EXPECT_EQ(a.find("\"Additional\""), std::string::npos) << a;
  // A search with rfind from position 0 matches only at the start, so this is a prefix test: AD
  // has to be the first key.
  EXPECT_EQ(a.rfind("{\"AD\":", 0), 0u) << a;
  // The type name is case-sensitive: aaaa is refused before any lookup result could appear.
  EXPECT_EQ(Api(Url("/dns/query?name=a.example&type=aaaa")), "{\"message\":\"invalid query type\"}\n");

  // kdig and curl as DoH clients of the TLS server.
  auto kdig = Sh(fmt::format("kdig @127.0.0.1 -p {} +https=/dns-query +tls-ca={} +tls-hostname=localhost "
                             "+timeout=10 a.example A",
                             tls_, (home_ / "ca.pem").string()));
  EXPECT_NE(kdig.find("192.0.2.1"), std::string::npos) << kdig;
  auto viaDoh = Sh(fmt::format("curl -sS --max-time 20 --doh-insecure --doh-url https://127.0.0.1:{}/dns-query "
                               "-H 'Authorization: Bearer e2e-secret' http://web.example:{}/version",
                               tls_, api_));
  EXPECT_EQ(viaDoh, "{\"yuld\":true,\"version\":\"1.10.0\"}\n");

  // Refusals, as plain text.
  EXPECT_EQ(Sh("curl -sS " + Ca() + TlsUrl("/dns-query?dns=AAAA=")), "illegal base64 data at input byte 4");
  // Unlike the requests of Api, those to /dns-query carry no Authorization header: the route
  // answers without the secret.
  EXPECT_EQ(Sh("curl -sS -X PUT " + Ca() + TlsUrl("/dns-query")), "method not allowed");
  // The media type itself is right; the parameter after it is enough for the refusal.
  EXPECT_EQ(Sh("curl -sS -X POST -H 'Content-Type: application/dns-message; x=1' --data-binary x " + Ca() +
               TlsUrl("/dns-query")),
            "invalid content-type");

  // A large answer is cut to 2048 bytes and keeps the query's id.
  auto q = Query("big.example", dns::TypeTXT, 0x4242);
  // The query goes through a file because its wire form contains zero bytes, which a command-line
  // argument can't carry.
  testsupport::WriteFile(home_ / "q.bin", std::string(q.begin(), q.end()));
  Sh("curl -sS -X POST -H 'Content-Type: application/dns-message' --data-binary @" + (home_ / "q.bin").string() +
     " -o " + (home_ / "a.bin").string() + " " + Ca() + TlsUrl("/dns-query"));
  std::string big = ReadBytes(home_ / "a.bin");
  // A DNS header is 12 bytes; the checks below index into it.
  ASSERT_GE(big.size(), 12u);
  EXPECT_LE(big.size(), 2048u);
  EXPECT_EQ(static_cast<uint8_t>(big[0]), 0x42);
  EXPECT_EQ(static_cast<uint8_t>(big[1]), 0x42);
  // Byte 2 holds the first half of the DNS flags, where 0x02 is the TC bit.
  EXPECT_TRUE(static_cast<uint8_t>(big[2]) & 0x02) << "truncation flag";

  // A DNS that cannot answer: HTTP 200 with a server failure under the id.
  auto closed = testsupport::FreeLoopbackPort();
  Apply(fmt::format("dns: {{enable: true, ipv6: false, nameserver: ['tcp://127.0.0.1:{}']}}\n", closed));
  auto f = Query("a.example", dns::TypeA, 0x1357);
  testsupport::WriteFile(home_ / "f.bin", std::string(f.begin(), f.end()));
  // The body goes to g.bin, so the command's output is the status code alone.
  auto code = Sh("curl -sS -X POST -H 'Content-Type: application/dns-message' --data-binary @" +
                 (home_ / "f.bin").string() + " -o " + (home_ / "g.bin").string() + " -w '%{http_code}' " + Ca() +
                 TlsUrl("/dns-query"));
  EXPECT_EQ(code, "200");
  std::string fail = ReadBytes(home_ / "g.bin");
  ASSERT_GE(fail.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(fail[0]), 0x13);
  EXPECT_EQ(static_cast<uint8_t>(fail[1]), 0x57);
  // The low four bits of byte 3 are the response code, and 2 is SERVFAIL. The mask drops the other
  // flags, such as recursion available.
  EXPECT_EQ(static_cast<uint8_t>(fail[3]) & 0x0f, 2);
  // Without a DNS section.
  Apply("dns: {enable: false}\n");
  EXPECT_EQ(Api(Url("/dns/query?name=a.example")), "{\"message\":\"DNS section is disabled\"}\n");
}

TEST_F(ControllerE2E, GroupsProvidersAndRulesOnRealPeers) {
  testsupport::ProxyPeer micro, dante;
  ASSERT_TRUE(micro.RunMicrosocks());
  ASSERT_TRUE(dante.RunDante());
  testsupport::Nginx nginx;
  testsupport::TempDir web("krav-ctl-nginx");
  ASSERT_TRUE(nginx.Start(web.path()));
  // The provider's proxy points at microsocks, so from-nginx is a working proxy under a name the
  // configuration itself doesn't define.
  testsupport::WriteFile(nginx.Www() / "list.yaml",
                         fmt::format("proxies:\n  - {{name: from-nginx, type: socks5, server: 127.0.0.1, port: {}}}\n",
                                     micro.port));
  // Nothing listens on this port, which gives the proxy named dead a connection that fails.
  const auto dead = testsupport::FreeLoopbackPort();
  // Kept in a variable because the same configuration is applied again after the restart. LB
  // exists to be a group that is not a selector, and the DOMAIN rule comes first so that it has
  // index 0.
  const std::string rest = fmt::format(
      "proxies:\n"
      "  - {{name: micro, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: dead, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "proxy-providers:\n"
      "  web: {{type: http, url: '{}', path: ./providers/web.yaml, interval: 3600}}\n"
      "proxy-groups:\n"
      "  - {{name: G, type: select, proxies: [micro, dante, dead]}}\n"
      "  - {{name: LB, type: load-balance, proxies: [micro, dante], url: 'http://127.0.0.1:{}/'}}\n"
      "rules:\n  - DOMAIN,example.com,DIRECT\n  - MATCH,G\n",
      micro.port, dante.port, dead, nginx.Url("list.yaml"), nginx.Port());
  Apply(rest);
  // Quoted apart from the API URL it follows. The shell joins two adjacent quoted strings into one
  // word, so the target becomes the value of the url parameter.
  const std::string target = Q(fmt::format("http://127.0.0.1:{}/", nginx.Port()));
  for (const char* name : {"micro", "dante"}) {
    auto d = Api(Url(std::string("/proxies/") + name + "/delay?timeout=5000&url=") + target);
    EXPECT_EQ(d.rfind("{\"delay\":", 0), 0u) << name << ": " << d;
  }
  EXPECT_EQ(Api(Url("/proxies/dead/delay?timeout=5000&url=") + target),
            "{\"message\":\"An error occurred in the delay test\"}\n");
  // micro works, as the loop above showed, so only the zero timeout can cause this error; its
  // message differs from that of a failed connection.
  EXPECT_EQ(Api(Url("/proxies/micro/delay?timeout=0&url=") + target), "{\"message\":\"Timeout\"}\n");
  EXPECT_EQ(Api("-X PUT --data-binary '{\"name\":\"micro\"}' " + Url("/proxies/LB")),
            "{\"message\":\"Must be a Selector\"}\n");
  // The group holds dead as well; one failing member must not cost the others their results.
  auto group = Api(Url("/group/G/delay?timeout=5000&url=") + target);
  EXPECT_NE(group.find("\"micro\":"), std::string::npos) << group;
  EXPECT_NE(group.find("\"dante\":"), std::string::npos) << group;

  // The provider from nginx, updated on demand.
  EXPECT_EQ(Api("-X PUT -w '%{http_code}' " + Url("/providers/proxies/web")), "204");
  EXPECT_NE(Api(Url("/providers/proxies/web")).find("from-nginx"), std::string::npos);
  // A provider's proxy can also be looked up by name among the ordinary proxies.
  EXPECT_NE(Api(Url("/proxies/from-nginx")).find("\"name\":\"from-nginx\""), std::string::npos);
  EXPECT_EQ(Api(Url("/providers/proxies/web/from-nginx/healthcheck?timeout=5000&url=") + target).rfind("{\"delay\":", 0),
            0u);
  // The check of a whole provider returns no delays, only an empty success, unlike the check of
  // one proxy above.
  EXPECT_EQ(Api("-w '%{http_code}' " + Url("/providers/proxies/web/healthcheck")), "204");

  // Rules: a disabled rule shows so.
  EXPECT_EQ(Api("-X PATCH --data-binary '{\"0\":true,\"7\":true}' -w '%{http_code}' " + Url("/rules/disable")), "204");
  // The request above also named index 7, although only rules 0 and 1 exist: an index out of range
  // is not an error.
  auto rules = Api(Url("/rules"));
  EXPECT_NE(rules.find("{\"index\":0,\"type\":\"Domain\",\"payload\":\"example.com\",\"proxy\":\"DIRECT\",\"size\":-1"),
            std::string::npos)
      << rules;
  if (rules.find("\"extra\"") != std::string::npos)
    EXPECT_NE(rules.find("\"disabled\":true"), std::string::npos) << rules;

  // A selection survives a restart of the core.
  EXPECT_EQ(Api("-X PUT --data-binary '{\"name\":\"dante\"}' -w '%{http_code}' " + Url("/proxies/G")), "204");
  // Confirms the selection before the restart, so the final check compares with a known state.
  // dante is not G's first member, so falling back to the first one would not pass.
  EXPECT_NE(Api(Url("/proxies/G")).find("\"now\":\"dante\""), std::string::npos);
  // An exit status of 0 is required here as in TearDown, which will see only the second core.
  ASSERT_EQ(core_->Stop(std::chrono::seconds(10)), 0);
  core_.reset();
  // The base SetUp is called on purpose: the fixture's own would pick new ports and certificates.
  // home_ belongs to the fixture and outlives the first core, so the second one starts in the same
  // folder with what was stored there.
  CoreSession::SetUp();
  ASSERT_FALSE(HasFatalFailure());
  Apply(rest);
  EXPECT_NE(Api(Url("/proxies/G")).find("\"now\":\"dante\""), std::string::npos) << Api(Url("/proxies/G"));
}

// /restart replaces the process image after the shutdown: the process id
// stays, so the app (or the helper) keeps its child.
TEST_F(ControllerE2E, RestartReplacesTheProcessImage) {
  Apply("");
  const pid_t pid = core_->Pid();
  EXPECT_EQ(Api("-X POST " + Url("/restart")), "{\"status\":\"ok\"}\n");
  std::string log;
  // Waits at most 400 * 25 ms, 10 seconds, for both signs: the log line and the lost connection.
  // Either one may come first.
  for (int i = 0; i < 400; ++i) {
    log = testsupport::ReadFile(out_ / "core.log");
    if (log.find("restarting: ") != std::string::npos && !core_->Connected()) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_NE(log.find("Pardex shutting down"), std::string::npos) << log;
  // The log is expected to hold the path between quotes that are themselves preceded by
  // backslashes, hence the double escaping in this literal.
  EXPECT_NE(log.find(fmt::format("restarting: \\\"{}\\\"", KRAV_CORE_PATH)), std::string::npos) << log;
  EXPECT_FALSE(core_->Connected());
  // The same process, now running the new image (or ended after it found
  // no app to talk to): never a second process.
  EXPECT_EQ(core_->Pid(), pid);
  // The exit status is not checked, as the connection is already gone. Resetting core_ afterwards
  // keeps TearDown from stopping the core again and expecting 0.
  core_->Stop(std::chrono::seconds(3));
  core_.reset();
}

// Every route of the tree answers through the core's TCP port and its Unix
// socket alike.
TEST_F(ControllerE2E, EveryRouteOverTCPAndTheUnixSocket) {
  // G is a selector and U is not, so the rows can reach both kinds of group. No dns section is
  // given, which is why the DNS rows expect 500.
  Apply("proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n"
        "  - {name: U, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:9/'}\n"
        "rules:\n  - MATCH,G\n");
  // The rows run in order against one core, so order matters: /storage/k is written, read, then
  // deleted. Each row is sent twice, first over TCP and then over the socket, so its status must
  // hold on repetition; the second DELETE of /storage/k still expects 204 with the key already
  // gone.
  struct Row {
    const char* method;
    const char* path;
    int status;
    // The request body, or null to send none.
    const char* data;
  } rows[] = {
      {"GET", "/", 200, nullptr},
      {"GET", "/version", 200, nullptr},
      {"GET", "/configs", 200, nullptr},
      {"PATCH", "/configs", 204, "{}"},
      {"PUT", "/configs", 400, "{\"path\":\"x.yaml\"}"},
      {"POST", "/configs/geo", 204, nullptr},  // no geo database in use
      {"POST", "/upgrade/ui", 500, nullptr},   // no dashboard location
      {"POST", "/upgrade/geo", 204, nullptr},
      {"GET", "/proxies", 200, nullptr},
      {"GET", "/proxies/G", 200, nullptr},
      {"GET", "/proxies/G/delay?timeout=0&url=http://127.0.0.1:9/", 504, nullptr},
      {"PUT", "/proxies/G", 204, "{\"name\":\"DIRECT\"}"},
      {"DELETE", "/proxies/U", 204, nullptr},
      {"GET", "/group", 200, nullptr},
      {"GET", "/group/G", 200, nullptr},
      {"GET", "/group/U/delay?timeout=x", 400, nullptr},
      {"GET", "/providers/proxies", 200, nullptr},
      {"GET", "/providers/proxies/none", 404, nullptr},
      {"PUT", "/providers/proxies/none", 404, nullptr},
      {"GET", "/providers/proxies/none/healthcheck", 404, nullptr},
      {"GET", "/providers/proxies/none/x", 404, nullptr},
      {"GET", "/providers/proxies/none/x/healthcheck", 404, nullptr},
      {"GET", "/providers/rules", 200, nullptr},
      {"PUT", "/providers/rules/none", 404, nullptr},
      {"GET", "/rules", 200, nullptr},
      {"PATCH", "/rules/disable", 204, "{\"0\":false}"},
      {"GET", "/connections", 200, nullptr},
      {"DELETE", "/connections", 204, nullptr},
      {"DELETE", "/connections/none", 204, nullptr},
      {"POST", "/cache/fakeip/flush", 204, nullptr},
      {"POST", "/cache/dns/flush", 204, nullptr},
      {"GET", "/dns/query?name=a.example", 500, nullptr},
      {"PUT", "/storage/k", 204, "[1,2]"},
      {"GET", "/storage/k", 200, nullptr},
      {"DELETE", "/storage/k", 204, nullptr},
      {"GET", "/dns-query?dns=AAAA", 500, nullptr},
      {"GET", "/missing", 404, nullptr},
      {"DELETE", "/version", 405, nullptr},
  };
  const std::string sock = "--unix-socket " + (home_ / "api.sock").string() + " ";
  for (const auto& row : rows) {
    // Discards the body and prints only the status code. The doubled braces leave curl's own
    // %{http_code} after formatting, and the trailing space keeps the next argument apart.
    std::string args = fmt::format("-o /dev/null -w '%{{http_code}}' -X {} ", row.method);
    if (row.data) args += "--data-binary " + Q(row.data) + " ";
    EXPECT_EQ(Api(args + Url(row.path)), std::to_string(row.status)) << row.method << " " << row.path;
    // The same arguments as over TCP, with the socket option in front, so a difference between the
    // two results can only come from the transport or from the repetition.
    EXPECT_EQ(Api(sock + args + Q(std::string("http://localhost") + row.path)), std::to_string(row.status))
        << "unix " << row.method << " " << row.path;
  }
}

}  // namespace
}  // namespace krav::bridge::testing_session
