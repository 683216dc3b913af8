// The Hysteria2 listener against the core's own hysteria2 adapter, plain,
// with Salamander and with Gecko, on two addresses (curl through a mixed
// port to nginx, DNS to dnsmasq); the bandwidth texts, the obfs, masquerade
// and realm refusals; the file and site masquerades.
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/path.hpp"
#include "common/structure/structure.hpp"
#include "common/utils/bps.hpp"
#include "component/ca/ca.hpp"
#include "listener/hysteria2/hysteria2.hpp"
#include "listener/hysteria2/masquerade.hpp"
#include "listener/inbound/inbound.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace krav::listener::hysteria2 {
namespace {

using namespace testsupport;

// The body nginx serves in these tests. It is compared as a whole string, trailing newline
// included, so a shortened or altered answer fails.
const std::string kHyBody = "hysteria2 listener body\n";

// Settings the listener accepts as they stand; each test changes fields of its own copy. Port 0
// lets the system choose, so the real ports have to be read from AddrList afterwards. A test that
// needs a single address overwrites Listen before creating the listener.
config::Hysteria2Server hySettings(const TestPKI& pki) {
  config::Hysteria2Server s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  s.Users = {{"alice", "hy pw"}};
  // The leaf goes before the CA: a TLS chain starts with the server's own certificate, and the
  // private key below belongs to that leaf.
  s.Certificate = pki.leaf.certPem + pki.ca.certPem;
  s.PrivateKey = pki.leaf.keyPem;
  return s;
}

// Takes the settings by value, so a caller may change its copy and pass it again, as Refusals
// does. Refused settings come back as the error of the Result, which lets a test read the message.
Result<ListenerPtr> hyNew(config::Hysteria2Server s) {
  return Listener::New(tunnel::Tunnel(),
                       {adapter::inbound::WithInName("hy"), adapter::inbound::WithSpecialProxy("DIRECT")},
                       std::move(s), {true, "hy"});
}

TEST(Hysteria2ListenerInterop, OwnAdapterPlainSalamanderGecko) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
  TempDir dir{"krav-hy2-listener"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  WriteFile(nginx.Www() / "f.txt", kHyBody);
  DnsmasqPeer dns;
  // dnsmasq is optional: without it only the DNS check drops out, while a missing nginx or curl
  // skips the whole test.
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  component::ca::ResetCertificate();
  // The client entries below carry no certificate option, so the test CA has to be in the core's
  // store before a proxy built from them can verify the listener.
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  struct Case {
    const char* name;
    std::string obfs, client, password;
    bool works;
  };
  // The client column is a JSON fragment with its own leading comma, pasted behind "udp":true. An
  // empty one leaves a plain entry, and the salamander one gives
  // "udp":true,"obfs":"salamander","obfs-password":"op". In the last row the listener still
  // expects "hy pw" while the client sends "other".
  const Case cases[] = {
      {"plain", "", "", "hy pw", true},
      {"salamander", "salamander", R"(,"obfs":"salamander","obfs-password":"op")", "hy pw", true},
      {"gecko", "gecko", R"(,"obfs":"gecko","obfs-password":"op")", "hy pw", true},
      {"wrong password", "", "", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hySettings(pki);
    s.Obfs = c.obfs;
    // The same "op" as in the client fragments; the plain rows leave the listener's obfs password
    // unset.
    if (!c.obfs.empty()) s.ObfsPassword = "op";
    auto l = hyNew(s);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto addrs = (*l)->AddrList();
    // Checked before the loop, which would otherwise pass with fewer rounds if an address were
    // missing.
    ASSERT_EQ(addrs.size(), 2u);
    for (const auto& a : addrs) {
      // In the format text a doubled brace stands for one brace, so the ending {}}} is the client
      // fragment followed by the object's closing brace.
      auto m = structure::ParseJSON(fmt::format(
          R"({{"name":"hy","type":"hysteria2","server":"127.0.0.1","port":{},"password":"{}","sni":"localhost",)"
          R"("udp":true{}}})",
          a->GetAddrPort()->port, c.password, c.client));
      auto proxy = adapter::ParseProxy(*m->IfMap());
      ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
      MixedCore core(*proxy);
      ASSERT_TRUE(core.ok());
      // Comparing two bools serves both outcomes: with the wrong password curl may print whatever
      // it likes, so long as it is not the body.
      EXPECT_EQ(core.Curl(fmt::format("http://127.0.0.1:{}/f.txt", nginxPort)).out == kHyBody, c.works);
      if (c.works && haveDns) ExpectDnsAnswer(*proxy, dns);
    }
    // Both instances end.
    EXPECT_FALSE((*l)->Close());
    // QUIC runs over UDP, hence the datagram probe. The address list was copied before Close, so
    // the ports can still be read here.
    for (const auto& a : addrs) EXPECT_TRUE(port_block::Bindable(a->GetAddrPort()->port, SOCK_DGRAM));
  }
  // The store is shared by the whole process, so the test CA is taken out again for the tests that
  // follow.
  component::ca::ResetCertificate();
}

// An HTTP/3 client that does not authenticate is answered as a web server
// without such a page would: 404, for the login path and any other.
TEST(Hysteria2ListenerInterop, PlainHttp3ClientGetsNotFound) {
  if (!HaveProgram("/usr/bin/gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is missing";
  TempDir dir{"krav-hy2-h3"};
  TestPKI pki{dir.path()};
  auto s = hySettings(pki);
  s.Listen = "127.0.0.1:0";
  auto l = hyNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  for (const char* path : {"/", "/auth", "/index.html"}) {
    SCOPED_TRACE(path);
    auto r = RunCommand(fmt::format("/usr/bin/gtlsclient --exit-on-all-streams-close --no-quic-dump --timeout=10s "
                                    "127.0.0.1 {} https://localhost:{}{} 2>&1",
                                    port, port, path),
                        30);
    EXPECT_NE(r.out.find("[:status: 404]"), std::string::npos) << r.out;
    // The dump shows the body in rows of 16 characters between bars, so the first row of the text
    // ends in the middle of "found".
    EXPECT_NE(r.out.find("|404 page not fou|"), std::string::npos) << r.out;  // the body, dumped
  }
  EXPECT_FALSE((*l)->Close());
}

// Two views of one answer. The log is good for status and header lines, but it cuts the body into
// rows, so a byte for byte comparison needs the downloaded file. The body stays empty when nothing
// was saved.
struct HyH3Answer {
  std::string out;      // gtlsclient's log: headers and the dumped body
  std::string body;     // the downloaded file, when there is one
};

HyH3Answer hyH3Get(uint16_t port, const std::string& path, const std::filesystem::path& downloads) {
  // Emptied before each request, or a file left by the previous one would be taken for this
  // answer's body.
  std::filesystem::remove_all(downloads);
  std::filesystem::create_directories(downloads);
  // The URL is quoted because a path may hold characters the shell treats specially, such as the
  // question mark in /f.txt?a=1.
  auto r = RunCommand(fmt::format("/usr/bin/gtlsclient --exit-on-all-streams-close --no-quic-dump --timeout=10s "
                                  "--download={} 127.0.0.1 {} 'https://localhost:{}{}' 2>&1",
                                  downloads.string(), port, port, path),
                      30);
  HyH3Answer a{r.out, {}};
  // The folder is scanned so that nothing depends on the name the client gives the saved file. One
  // request leaves at most one file to find.
  for (const auto& e : std::filesystem::directory_iterator(downloads))
    if (e.is_regular_file()) a.body = ReadFile(e.path());
  return a;
}

// The masquerade folder must lie under the home directory: the test's own.
struct HyHomeGuard {
  // The old home is saved before the body replaces it, and the destructor restores it even when a
  // failed ASSERT leaves the test early. The folder must exist already, since canonical throws
  // otherwise; the home is then still unchanged.
  explicit HyHomeGuard(const std::filesystem::path& dir) : old(homePaths().HomeDir()) {
    homePaths().SetHomeDir(std::filesystem::canonical(dir).string());
  }
  ~HyHomeGuard() { homePaths().SetHomeDir(old); }
  std::string old;
};

// Without a login, an HTTP/3 client gets the folder's files byte for byte;
// what climbs out of it gets 404; the hysteria2 adapter still gets in.
TEST(Hysteria2ListenerInterop, FileMasquerade) {
  if (!HaveProgram("/usr/bin/gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is missing";
  TempDir dir{"krav-hy2-masq"};
  // Declared after dir and so destroyed before it: the old home is back in place before the
  // folder's own object ends.
  HyHomeGuard home{dir.path()};
  TestPKI pki{dir.path()};
  auto root = dir.path() / "site";
  std::filesystem::create_directories(root / "sub");
  std::string blob;
  // The bytes run 7, 38, 69 and so on. As 31 is odd, all 256 values occur before the pattern
  // repeats, zero included, so text handling or a lost piece would show. At 70000 bytes the file
  // cannot fit in one UDP datagram.
  for (int i = 0; i < 70000; ++i) blob.push_back(char((i * 31 + 7) & 0xff));
  WriteFile(root / "blob.bin", blob);
  WriteFile(root / "sub" / "index.html", "<p>sub index</p>\n");
  WriteFile(dir.path() / "secret.txt", "secret\n");
  // The link's own path lies inside the root and has no dots in it, so /out.txt can be refused
  // only by looking at where the link leads.
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "out.txt");
  auto s = hySettings(pki);
  s.Listen = "127.0.0.1:0";
  s.Masquerade = "file://" + root.string();
  auto l = hyNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  auto dl = dir.path() / "dl";

  auto a = hyH3Get(port, "/blob.bin", dl);
  EXPECT_NE(a.out.find("[:status: 200]"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("[content-type: application/octet-stream]"), std::string::npos) << a.out;
  EXPECT_TRUE(a.body == blob) << a.body.size();
  // A folder path is answered with the index.html inside it, and the content type follows that
  // file.
  a = hyH3Get(port, "/sub/", dl);
  EXPECT_NE(a.out.find("[:status: 200]"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("[content-type: text/html; charset=utf-8]"), std::string::npos) << a.out;
  // The login path without a password is a page like any other.
  for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/sub%2Findex.html", "/out.txt", "/missing",
                           "/auth"}) {
    SCOPED_TRACE(path);
    a = hyH3Get(port, path, dl);
    EXPECT_NE(a.out.find("[:status: 404]"), std::string::npos) << a.out;
    // The request path may itself appear in the log with the word secret in it. The leading bar
    // limits the search to the start of a dumped body row.
    EXPECT_EQ(a.out.find("|secret"), std::string::npos) << a.out;  // no body dumped
  }

  // The same listener, masquerade still on, now serves a client that does log in, so the two uses
  // are shown to share one port.
  if (HaveProgram(kNginxBin) && HaveProgram("/usr/bin/curl")) {
    NginxPeer nginx;
    uint16_t nginxPort = FreeLoopbackPort();
    ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
    WriteFile(nginx.Www() / "f.txt", kHyBody);
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
    auto m = structure::ParseJSON(fmt::format(
        R"({{"name":"hy","type":"hysteria2","server":"127.0.0.1","port":{},"password":"hy pw","sni":"localhost"}})",
        port));
    auto proxy = adapter::ParseProxy(*m->IfMap());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    MixedCore core(*proxy);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core.Curl(fmt::format("http://127.0.0.1:{}/f.txt", nginxPort)).out, kHyBody);
    component::ca::ResetCertificate();
  }
  EXPECT_FALSE((*l)->Close());
}

// The core's own connections leave directly.
void hyDirectCore() {
  // The masquerade's requests to its site leave through the process-wide tunnel, so it is prepared
  // before a listener exists. DIRECT is in the table before the mode is set, and OnRunning comes
  // last.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
}

// The site masquerade: nginx's answers come back through it, path and
// query joined to the site's; a dead site gives 502.
TEST(Hysteria2ListenerInterop, ProxyMasquerade) {
  if (!HaveProgram("/usr/bin/gtlsclient") || !HaveProgram(kNginxBin))
    GTEST_SKIP() << "gtlsclient (ngtcp2-client) or nginx is missing";
  hyDirectCore();
  TempDir dir{"krav-hy2-masq-proxy"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  std::filesystem::create_directories(nginx.Www() / "base");
  WriteFile(nginx.Www() / "base" / "f.txt", kHyBody);
  // Nothing listens on this port, so the listener's connection to the site fails.
  uint16_t deadPort = FreeLoopbackPort();
  struct Case {
    const char* name;
    std::string site, path;
    std::string status, body;
  };
  // In the first row /base and /f.txt?a=1 join to /base/f.txt?a=1, which finds the file written
  // above. The second site ends in a slash, and nginx's own 404 has to come through unchanged; the
  // 502 is the listener's.
  const Case cases[] = {
      {"joined path", fmt::format("http://127.0.0.1:{}/base", nginxPort), "/f.txt?a=1", "200", kHyBody},
      {"origin 404", fmt::format("http://127.0.0.1:{}/base/", nginxPort), "/none", "404", ""},
      {"dead origin", fmt::format("http://127.0.0.1:{}", deadPort), "/f.txt", "502", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hySettings(pki);
    s.Listen = "127.0.0.1:0";
    s.Masquerade = c.site;
    auto l = hyNew(s);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
    auto a = hyH3Get(port, c.path, dir.path() / "dl");
    EXPECT_NE(a.out.find("[:status: " + c.status + "]"), std::string::npos) << a.out;
    // The error rows leave the body empty, meaning that it is not compared.
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
    EXPECT_FALSE((*l)->Close());
  }
}

TEST(Hysteria2Listener, Bandwidths) {
  struct Case {
    const char* text;
    // Bytes per second, although the texts mostly count bits: a bare 100 means 100 megabits,
    // 100000000 / 8 = 12500000. With a capital B the text counts bytes, so 1 GBps is not divided
    // by 8. Text that cannot be read gives 0 rather than an error.
    uint64_t bps;
  };
  const Case cases[] = {{"100", 12500000},     {"1 Gbps", 125000000}, {"1 GBps", 1000000000},
                        {"fast", 0},           {"", 0},               {"10 Mbps", 1250000}};
  for (const auto& c : cases) EXPECT_EQ(utils::StringToBps(c.text), c.bps) << c.text;
}

TEST(Hysteria2Listener, Refusals) {
  TempDir dir{"krav-hy2-refusals"};
  TestPKI pki{dir.path()};
  struct Case {
    const char* name;
    std::function<void(config::Hysteria2Server&)> change;
    std::string error;  // a prefix
  };
  // The password is looked at before the type, so the unknown type "nope" without one reports the
  // missing password. "Salamander" brings a password to get as far as the type check, which minds
  // the case. The empty prefix for /etc matches whatever message comes, so that row asks only for
  // a refusal.
  const Case cases[] = {
      {"no obfs password", [](auto& s) { s.Obfs = "salamander"; }, "missing obfs password"},
      {"any type without password", [](auto& s) { s.Obfs = "nope"; }, "missing obfs password"},
      {"capital Salamander", [](auto& s) { s.Obfs = "Salamander"; s.ObfsPassword = "p"; },
       "unknown obfs type: Salamander"},
      {"ftp masquerade", [](auto& s) { s.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {"bad masquerade", [](auto& s) { s.Masquerade = "http://[::1"; }, "parse masquerade URL: "},
      {"unsafe root", [](auto& s) { s.Masquerade = "file:///etc"; }, ""},
      {"realm", [](auto& s) { s.RealmOpts.Enable = true; }, "hysteria2 realm: not part of this build"},
      {"client CA", [&pki](auto& s) { s.ClientAuthCert = pki.ca.certPem; },
       "hysteria2 client-auth: not part of this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hySettings(pki);
    c.change(s);
    auto l = hyNew(s);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().Message().starts_with(c.error)) << l.error().Message();
  }
  // A self-signed pair without certificate, and the second address that
  // cannot bind closing the first.
  auto s = hySettings(pki);
  s.Certificate.clear();
  s.PrivateKey.clear();
  s.Listen = "127.0.0.1:0";
  auto l = hyNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // This listener stays open on purpose: its port is the one the next listener cannot bind.
  uint16_t busy = (*l)->AddrList().at(0)->GetAddrPort()->port;
  uint16_t first = FreeLoopbackPort(SOCK_DGRAM);
  // The order matters. The free port comes first, so it is opened before the busy one fails, and
  // the check below can then tell whether the failed creation released it.
  s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", first, busy);
  EXPECT_FALSE(hyNew(s).ok());
  EXPECT_TRUE(port_block::Bindable(first, SOCK_DGRAM));
  EXPECT_FALSE((*l)->Close());
}

TEST(Hysteria2Listener, MasqueradePaths) {
  struct Case {
    const char* path;
    const char* want;
  };
  // An empty result means refused. Escapes are decoded before the dots are judged, so /%2e%2e/ is
  // treated like /../ and refused, not cut back to the root. In /a/./b/../c.txt the b is undone,
  // leaving /a/c.txt. An encoded slash, backslash or zero byte is refused, and so are the
  // incomplete or invalid escapes %zz and %2.
  const Case cases[] = {
      {"/", "/srv/site"},
      {"/index.html", "/srv/site/index.html"},
      {"/a/./b/../c.txt", "/srv/site/a/c.txt"},
      {"/a%20b", "/srv/site/a b"},
      {"/f.txt?x=1", "/srv/site/f.txt"},
      {"/..", ""},
      {"/a/../../etc/passwd", ""},
      {"/%2e%2e/etc/passwd", ""},
      {"/a%2fb", ""},
      {"/a%5cb", ""},
      {"/a%00", ""},
      {"/a%zz", ""},
      {"/a%2", ""},
      {"relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapMasqueradePath("/srv/site/", c.path), c.want) << c.path;
}

TEST(Hysteria2Listener, EntryDecodes) {
  auto m = structure::ParseJSON(R"({"name":"h","port":0,"certificate":"c","private-key":"k","up":"100",
      "users":{"a":"1"},"realm-opts":{"enable":true,"realm-id":"r"}})");
  inbound::Hysteria2Option o;
  // Decode returns an error, so false means success.
  ASSERT_FALSE(structure::InboundDecoder().Decode(*m->IfMap(), &o));
  auto s = inbound::Hysteria2ServerOf(o);
  EXPECT_EQ(s.Up, "100");
  EXPECT_EQ(s.Users.at("a"), "1");
  EXPECT_TRUE(s.RealmOpts.Enable);
  EXPECT_EQ(s.RealmOpts.RealmID, "r");
  // Parsing takes "c" and "k" as they are, although neither is a usable certificate or key; the
  // entry is only checked for its form here.
  EXPECT_TRUE(inbound::Parse("hysteria2", *m->IfMap()).ok());
}

}  // namespace
}  // namespace krav::listener::hysteria2
