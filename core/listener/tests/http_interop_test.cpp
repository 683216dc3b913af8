// curl as the proxy client and nginx as the origin, both from Debian.
#include "listener/http/server.hpp"

#include "adapter/inbound/access.hpp"
#include "listener/auth/auth.hpp"
#include "testing/files.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace krav::listener::http {
namespace {

using testsupport::DirectTunnel;
using testsupport::FreeLoopbackPort;
using testsupport::HaveProgram;
using testsupport::PeerProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

// Fixed paths; SetUp skips the test when one of the programs is not there.
const char* kCurl = "/usr/bin/curl";
const char* kNginx = "/usr/sbin/nginx";
const char* kOpenssl = "/usr/bin/openssl";

struct Run {
  // Stays -1 when the command could not be started, and is -1 as well when it ended by a signal,
  // so 0 means a normal and successful exit.
  int code = -1;
  std::string out;
};

// A command with its stderr folded into stdout; curl's own time limit
// bounds it.
Run Shell(const std::string& cmd) {
  // The command goes through the shell, so arguments with special characters need their own
  // quotes. Folding in stderr puts curl's error text and its -v output into out, where the tests
  // search for them.
  Run r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each test runs curl against a fresh listener, whose tunnel dials nginx directly. SetUp starts
// only the origin; a test has to call StartDefault or StartWithUsers before Curl, which asks the
// listener for its address.
class HttpInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kCurl) || !HaveProgram(kNginx) || !HaveProgram(kOpenssl))
      GTEST_SKIP() << "curl, nginx (nginx-light) or openssl is missing";
    // A default listener lets peers in by these shared lists, so they are set here and do not
    // depend on what ran before.
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    adapter::inbound::SetDisAllowedIPs({});
    adapter::inbound::SetSkipAuthPrefixes({});

    auto cert = dir / "cert.pem";
    auto key = dir / "key.pem";
    // The certificate is self-signed, which is why the HTTPS requests below pass -k.
    auto gen = Shell(std::string(kOpenssl) + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                     key.string() + " -out " + cert.string());
    ASSERT_EQ(gen.code, 0) << gen.out;
    std::filesystem::create_directories(dir / "www");
    WriteFile(dir / "www" / "one.html", "first page\n");
    WriteFile(dir / "www" / "two.html", "second page\n");
    httpPort = FreeLoopbackPort();
    httpsPort = FreeLoopbackPort();
    // With daemon and master process off, nginx stays the one process that was started, so Stop
    // reaches it. Logs, pid file and body files are kept in the temporary directory.
    std::string conf = "daemon off;\nmaster_process off;\nerror_log " + (dir / "error.log").string() +
                       ";\npid " + (dir / "nginx.pid").string() + ";\nevents {}\nhttp {\n  access_log " +
                       (dir / "access.log").string() + ";\n  client_body_temp_path " + (dir / "tmp").string() +
                       ";\n  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n    root " +
                       (dir / "www").string() + ";\n  }\n  server {\n    listen 127.0.0.1:" +
                       std::to_string(httpsPort) + " ssl;\n    ssl_certificate " + cert.string() +
                       ";\n    ssl_certificate_key " + key.string() + ";\n    root " + (dir / "www").string() +
                       ";\n  }\n}\n";
    WriteFile(dir / "nginx.conf", conf);
    ASSERT_TRUE(nginx.Start({kNginx, "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()},
                            (dir / "nginx.out").string()));
    // curl must not run before nginx listens, or a slow start would look like a proxy error. On
    // failure the message shows what nginx printed.
    ASSERT_TRUE(nginx.WaitForPort(httpPort)) << testsupport::ReadFile(dir / "nginx.out");
    ASSERT_TRUE(nginx.WaitForPort(httpsPort));
  }

  void TearDown() override {
    // The listener is null when SetUp skipped or failed, because TearDown runs then as well.
    if (listener) (void)listener->Close();
    nginx.Stop();
  }

  void StartDefault() {
    auto l = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
  }

  void StartWithUsers() {
    auth::AuthServer config;
    config.Enable = true;
    config.Listen = "127.0.0.1:0";
    // The store belongs to this listener alone, so its users apply and the shared default store is
    // left as it is.
    config.AuthStore = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "secret"}}));
    auto l = NewWithConfig(config, tunnel, {adapter::inbound::WithInName("users")});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
  }

  // The caller's arguments come last and go in as they are. The time limit keeps a hanging proxy
  // from blocking the test, since Shell itself waits without one.
  std::string Curl(const std::string& args) {
    return std::string(kCurl) + " -sS --max-time 10 -x http://" + listener->Address() + " " + args;
  }

  std::string Url(const std::string& page, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? httpsPort : httpPort) + "/" +
           page;
  }

  // Declared before nginx and therefore destroyed after it, so the directory outlives the process
  // that writes into it.
  TempDir dir{"krav-http-interop"};
  PeerProcess nginx;
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  ListenerPtr listener;
};

TEST_F(HttpInteropTest, CurlGetsPagesAsHttp11AndHttp10) {
  StartDefault();
  // -0 makes curl send HTTP/1.0; the page has to come back the same.
  for (std::string flags : {"", "-0"}) {
    auto r = Shell(Curl(flags + " " + Url("one.html")));
    EXPECT_EQ(r.code, 0) << flags << ": " << r.out;
    EXPECT_EQ(r.out, "first page\n") << flags;
  }
  auto md = tunnel->WaitTCP(2);
  EXPECT_EQ(md[0].Type, Type::HTTP);
  EXPECT_EQ(md[0].DstPort, httpPort);
}

TEST_F(HttpInteropTest, CurlReusesOneConnectionForTwoUrls) {
  StartDefault();
  // Reuse is visible only in what -v prints, and the text searched for below is curl's own
  // wording.
  auto r = Shell(Curl("-v " + Url("one.html") + " " + Url("two.html")));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("first page\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("second page\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  // Both requests went over one upstream connection, too.
  EXPECT_EQ(tunnel->CountTCP(), 1u);
}

TEST_F(HttpInteropTest, CurlTunnelsThroughConnect) {
  StartDefault();
  struct Case {
    std::string args, body;
  };
  // Three ways into CONNECT: an https address, the same with an HTTP/1.0 proxy request (--proxy1.0
  // replaces the -x given before it), and -p, which asks for a tunnel even for plain http.
  for (const auto& c : std::vector<Case>{{"-k " + Url("one.html", true), "first page\n"},
                                         {"-k --proxy1.0 " + listener->Address() + " " + Url("two.html", true),
                                          "second page\n"},
                                         {"-p " + Url("one.html"), "first page\n"}}) {
    auto r = Shell(Curl(c.args));
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.out;
    EXPECT_EQ(r.out, c.body) << c.args;
  }
  auto md = tunnel->WaitTCP(3);
  // Only the first row's entry is checked: a CONNECT is recorded as HTTPS, with the port of the
  // TLS server.
  EXPECT_EQ(md[0].Type, Type::HTTPS);
  EXPECT_EQ(md[0].DstPort, httpsPort);
}

TEST_F(HttpInteropTest, CurlWithProxyCredentials) {
  StartWithUsers();
  // The page is thrown away and just the status printed, so the output can be compared whole. The
  // single quotes keep the shell away from the braces.
  std::string code = "-o /dev/null -w '%{http_code}' ";
  auto none = Shell(Curl(code + Url("one.html")));
  EXPECT_EQ(none.out, "407");
  auto headers = Shell(Curl("-D - -o /dev/null " + Url("one.html")));
  EXPECT_NE(headers.out.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << headers.out;
  // Wrong credentials are answered with 403, missing ones with 407.
  auto wrong = Shell(Curl(code + "--proxy-user alice:wrong " + Url("one.html")));
  EXPECT_EQ(wrong.out, "403");
  auto wrongConnect = Shell(Curl(code + "-k --proxy-user alice:wrong " + Url("one.html", true)));
  // When CONNECT is refused curl fails and adds its own error text, so the status is searched for
  // and not compared whole.
  EXPECT_NE(wrongConnect.out.find("403"), std::string::npos) << wrongConnect.out;
  // None of the refused requests may have opened a connection to the origin; nginx's empty access
  // log shows the same from the other side.
  EXPECT_EQ(tunnel->CountTCP(), 0u);
  EXPECT_EQ(testsupport::ReadFile(dir / "access.log"), "");
  auto right = Shell(Curl("--proxy-user alice:secret " + Url("one.html")));
  EXPECT_EQ(right.out, "first page\n");
  auto md = tunnel->WaitTCP(1);
  EXPECT_EQ(md[0].InUser, "alice");
  EXPECT_EQ(md[0].InName, "users");
}

}  // namespace
}  // namespace krav::listener::http
