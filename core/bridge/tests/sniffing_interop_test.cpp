// Sniffing and process rules through the real core: curl, wget and openssl
// reach nginx through the mixed port with IP destinations; QUIC clients and
// servers of ngtcp2 talk through the mixed port's SOCKS5 UDP relay. A rule
// on the sniffed name (or the process) picks the group "Picked", so the
// route shows what was found; the metadata of the request events and of
// getConnections shows how.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/peer_programs.hpp"
#include "bridge/tests/sniff_peers.hpp"
#include "component/sniffer/quic.hpp"
#include "testing/certs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <optional>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using caller::Event;
using testing_session::CoreSession;
using testing_session::Json;
namespace sp = sniffpeers;

constexpr const char* kWget = "/usr/bin/wget";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kQuicClient = "/usr/bin/gtlsclient";
constexpr const char* kQuicServer = "/usr/sbin/gtlsserver";

std::string Str(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// What a request event said about one flow.
struct Seen {
  std::string host, sniffHost, dnsMode, dstIP, process, processPath, chains, rule;
  int64_t uid = -1;
};

Seen SeenOf(const boost::json::object& tracked) {
  Seen s;
  auto& md = tracked.at("metadata").as_object();
  s.host = Str(md, "host");
  s.sniffHost = Str(md, "sniffHost");
  s.dnsMode = Str(md, "dnsMode");
  s.dstIP = Str(md, "destinationIP");
  s.process = Str(md, "process");
  s.processPath = Str(md, "processPath");
  if (auto* u = md.if_contains("uid"); u && u->is_number()) s.uid = u->to_number<int64_t>();
  s.chains = boost::json::serialize(tracked.at("chains"));
  s.rule = Str(tracked, "rule");
  return s;
}

class SniffingThroughCore : public CoreSession {
 protected:
  void SetUp() override {
    for (const char* p : {kCurl, kOpenssl, "/usr/sbin/nginx"})
      if (!testsupport::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    auto cert = testsupport::MakeCert("example.test", "DNS:example.test,IP:127.0.0.1", false, nullptr);
    certFile_ = (peers_ / "cert.pem").string();
    keyFile_ = (peers_ / "key.pem").string();
    testsupport::WriteFile(certFile_, cert.certPem);
    testsupport::WriteFile(keyFile_, cert.keyPem);
    ASSERT_TRUE(nginx_.Start(peers_ / "nginx", cert.certPem, cert.keyPem))
        << testsupport::ReadFile(peers_ / "nginx" / "error.log");
    mixed_ = testsupport::FreeLoopbackPort();
  }

  // Applies a configuration with the sniffer section and opens the ports.
  void Apply(const std::string& sniffer, const std::string& rules, const std::string& extra = {}) {
    std::string yaml = fmt::format(
        "mixed-port: {}\nmode: rule\nlog-level: debug\nhosts:\n  example.test: 127.0.0.1\n{}"
        "proxy-groups:\n  - name: Picked\n    type: select\n    proxies: [DIRECT]\n"
        "sniffer:\n{}rules:\n{}",
        mixed_, extra, sniffer, rules);
    ASSERT_EQ(Setup(yaml), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
    core_->ClearEvents();
  }
  std::string DefaultSniffer(const std::string& more = {}) {
    return fmt::format(
        "  enable: true\n  sniff:\n    HTTP: {{ports: [{}]}}\n    TLS: {{ports: [{}]}}\n    QUIC: {{ports: [{}, {}]}}\n{}",
        nginx_.HttpPort(), nginx_.HttpsPort(), quicPort_, echo_.Port(), more);
  }
  static std::string NameRules() {
    return "  - DOMAIN,example.test,Picked\n  - DOMAIN,localhost,Picked\n  - MATCH,DIRECT\n";
  }

  // The request event of the next flow to 127.0.0.1:port (or to the name).
  std::optional<Seen> Request(uint16_t port, std::chrono::milliseconds wait = 10s) {
    std::string p = std::to_string(port);
    auto e = core_->WaitEvent("request", wait, [&p](const Event& ev) {
      auto* o = ev.data.if_object();
      if (!o || !o->contains("metadata")) return false;
      auto& md = o->at("metadata").as_object();
      return Str(md, "destinationPort") == p;
    });
    if (!e) return std::nullopt;
    return SeenOf(e->data.as_object());
  }

  int Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{kCurl, "-sS", "--max-time", "10", "-o", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return sp::Run(argv, (out_ / "curl.log").string());
  }
  std::string Proxy() const { return fmt::format("127.0.0.1:{}", mixed_); }
  std::string HttpUrl(uint16_t port) const { return fmt::format("http://127.0.0.1:{}/", port); }

  testsupport::TempDir peers_{"krav-sniff-peers"};
  std::string certFile_, keyFile_;
  sp::Nginx nginx_;
  uint16_t mixed_ = 0;
  uint16_t quicPort_ = sp::FreeUdpPort();
  sp::UdpEchoThread echo_;
};

TEST_F(SniffingThroughCore, HttpTlsAndConnectFlowsAreNamedByWhatTheClientSent) {
  Apply(DefaultSniffer(), NameRules());

  // HTTP: the Host header names the flow; the name replaces the address.
  ASSERT_EQ(Curl({"--socks5", Proxy(), "-H", "Host: Example.Test", HttpUrl(nginx_.HttpPort())}), 0)
      << testsupport::ReadFile(out_ / "curl.log");
  auto http = Request(nginx_.HttpPort());
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->sniffHost, "example.test");
  EXPECT_EQ(http->host, "example.test");
  // The hosts table gave the name its address when it was dialled.
  EXPECT_EQ(http->dstIP, "127.0.0.1");
  EXPECT_EQ(http->dnsMode, "hosts");
  EXPECT_NE(http->chains.find("Picked"), std::string::npos) << http->chains;

  // TLS from curl, which resolved the name itself: the SNI names the flow.
  auto resolve = fmt::format("example.test:{}:127.0.0.1", nginx_.HttpsPort());
  ASSERT_EQ(Curl({"--socks5", Proxy(), "--resolve", resolve, "--cacert", certFile_,
                  fmt::format("https://example.test:{}/", nginx_.HttpsPort())}),
            0)
      << testsupport::ReadFile(out_ / "curl.log");
  auto tls = Request(nginx_.HttpsPort());
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->sniffHost, "example.test");
  EXPECT_EQ(tls->host, "example.test");
  EXPECT_NE(tls->chains.find("Picked"), std::string::npos) << tls->chains;

  // openssl through the HTTP CONNECT side, held open while getConnections
  // lists it.
  std::thread client([this] {
    sp::Run({kOpenssl, "s_client", "-proxy", Proxy(), "-connect", fmt::format("127.0.0.1:{}", nginx_.HttpsPort()),
             "-servername", "example.test", "-quiet"},
            (out_ / "openssl.log").string(), 20s, std::string("GET / HTTP/1.0\r\n\r\n"));
  });
  auto connect = Request(nginx_.HttpsPort());
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(connect->sniffHost, "example.test");
  EXPECT_NE(connect->chains.find("Picked"), std::string::npos);
  client.join();

  // A port outside the sniffer's list is left alone.
  ASSERT_EQ(Curl({"--socks5", Proxy(), "-H", "Host: example.test", HttpUrl(nginx_.OtherPort())}), 0);
  auto other = Request(nginx_.OtherPort());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->sniffHost, "");
  EXPECT_EQ(other->dstIP, "127.0.0.1");
  EXPECT_EQ(other->chains.find("Picked"), std::string::npos);
}

TEST_F(SniffingThroughCore, ConnectionsListShowTheSniffedName) {
  Apply(DefaultSniffer(), NameRules());
  // openssl keeps its connection open (-quiet ignores the end of input)
  // until it is stopped.
  std::thread client([this] {
    sp::Run({kOpenssl, "s_client", "-proxy", Proxy(), "-connect", fmt::format("127.0.0.1:{}", nginx_.HttpsPort()),
             "-servername", "example.test", "-quiet"},
            (out_ / "openssl.log").string(), 4s);
  });
  auto seen = Request(nginx_.HttpsPort());
  ASSERT_TRUE(seen.has_value());
  bool listed = false;
  for (int i = 0; i < 50 && !listed; ++i) {
    auto parsed = boost::json::parse(Text("getConnections"));
    if (auto* list = parsed.as_object().if_contains("connections"); list && list->is_array()) {
      for (const auto& c : list->as_array()) {
        auto& md = c.as_object().at("metadata").as_object();
        if (Str(md, "sniffHost") == "example.test" && Str(md, "host") == "example.test") listed = true;
      }
    }
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listed);
  client.join();
}

TEST_F(SniffingThroughCore, WithoutOverrideOnlyTheSniffedHostIsSet) {
  Apply(DefaultSniffer("  override-destination: false\n"), NameRules());
  ASSERT_EQ(Curl({"--socks5", Proxy(), "-H", "Host: example.test", HttpUrl(nginx_.HttpPort())}), 0);
  auto http = Request(nginx_.HttpPort());
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->sniffHost, "example.test");
  EXPECT_EQ(http->host, "");
  EXPECT_EQ(http->dstIP, "127.0.0.1");
  EXPECT_EQ(http->dnsMode, "normal");
  EXPECT_NE(http->chains.find("Picked"), std::string::npos);  // the rule still sees the name
}

TEST_F(SniffingThroughCore, SkipEntriesLeaveFlowsAlone) {
  Apply(DefaultSniffer("  skip-dst-address: [127.0.0.1/32]\n"), NameRules());
  ASSERT_EQ(Curl({"--socks5", Proxy(), "-H", "Host: example.test", HttpUrl(nginx_.HttpPort())}), 0);
  auto skipped = Request(nginx_.HttpPort());
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->sniffHost, "");
  EXPECT_EQ(skipped->chains.find("Picked"), std::string::npos);

  Apply(DefaultSniffer("  skip-domain: [example.test]\n"), NameRules());
  ASSERT_EQ(Curl({"--socks5", Proxy(), "-H", "Host: example.test", HttpUrl(nginx_.HttpPort())}), 0);
  auto named = Request(nginx_.HttpPort());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->sniffHost, "");
  EXPECT_EQ(named->dstIP, "127.0.0.1");
}

class QuicThroughCore : public SniffingThroughCore {
 protected:
  void SetUp() override {
    for (const char* p : {kQuicClient, kQuicServer})
      if (!testsupport::HaveProgram(p)) GTEST_SKIP() << p << " is not installed (ngtcp2-client, ngtcp2-server)";
    SniffingThroughCore::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(peers_ / "www");
    testsupport::WriteFile(peers_ / "www" / "index.html", "hello over quic");
    // The sniffed name "localhost" may be dialled on either loopback.
    ASSERT_TRUE(server_.Start({kQuicServer, "-q", "-d", (peers_ / "www").string(), "127.0.0.1",
                               std::to_string(quicPort_), keyFile_, certFile_},
                              (out_ / "gtlsserver.log").string()));
    ASSERT_TRUE(server6_.Start({kQuicServer, "-q", "-d", (peers_ / "www").string(), "::1",
                                std::to_string(quicPort_), keyFile_, certFile_},
                               (out_ / "gtlsserver6.log").string()));
    Apply(DefaultSniffer(), NameRules());
  }

  // One client run through a shim; gives the client's exit code.
  int Client(sp::UdpShim& shim, std::vector<std::string> extra, std::chrono::milliseconds limit = 15s) {
    // This client build names a numeric host "localhost" in its SNI
    // whatever --sni says, so it is given the name to look up itself.
    std::vector<std::string> argv{kQuicClient, "-q", "--sni=localhost", "--exit-on-all-streams-close",
                                  "--timeout", "5s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("localhost");
    argv.push_back(std::to_string(shim.Port()));
    argv.push_back(fmt::format("https://localhost:{}/index.html", quicPort_));
    return sp::Run(argv, (out_ / "gtlsclient.log").string(), limit);
  }

  testsupport::PeerProcess server_, server6_;
};

TEST_F(QuicThroughCore, TheHandshakeCompletesAndTheFlowCarriesTheName) {
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--groups=-GROUP-ALL:+GROUP-FFDHE8192:+GROUP-X25519"}}) {
    sp::UdpShim shim;
    ASSERT_TRUE(shim.Start(mixed_, quicPort_));
    EXPECT_EQ(Client(shim, extra), 0) << testsupport::ReadFile(out_ / "gtlsclient.log");
    auto seen = Request(quicPort_);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->sniffHost, "localhost");
    EXPECT_EQ(seen->host, "localhost");
    EXPECT_NE(seen->chains.find("Picked"), std::string::npos) << seen->chains;
    EXPECT_GT(shim.Replies(), 0u) << testsupport::ReadFile(out_ / "gtlsserver.log")
                                  << testsupport::ReadFile(out_ / "gtlsclient.log");
    if (!extra.empty()) {
      // The large key share spreads the ClientHello over two Initial datagrams.
      auto sent = shim.ClientDatagrams();
      ASSERT_GE(sent.size(), 2u);
      component::sniffer::QuicInitialReader reader;
      ASSERT_FALSE(reader.Read(sent[0]));
      EXPECT_FALSE(reader.Done());
      ASSERT_FALSE(reader.Read(sent[1]));
      EXPECT_TRUE(reader.Done());
    }
  }
}

TEST_F(QuicThroughCore, OtherVersionsAndNonQuicEndSniffingAtOnce) {
  // Another version: routed without a name and without the 3 s wait (the
  // time runs from the first datagram the shim carried).
  {
    sp::UdpShim shim;
    ASSERT_TRUE(shim.Start(mixed_, quicPort_));
    std::thread client([&] { Client(shim, {"-v", "v2draft"}, 4s); });
    auto seen = Request(quicPort_);
    auto took = std::chrono::steady_clock::now() - shim.FirstDatagram();
    client.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->sniffHost, "");
    EXPECT_LT(took, 2500ms);
  }
  // draft-29: whether this client's Initials decrypt with the draft-29
  // salt decides what the flow shows; either way it is not held.
  {
    sp::UdpShim shim;
    ASSERT_TRUE(shim.Start(mixed_, quicPort_));
    std::thread client([&] { Client(shim, {"-v", "0xff00001d"}, 4s); });
    auto seen = Request(quicPort_);
    auto took = std::chrono::steady_clock::now() - shim.FirstDatagram();
    client.join();
    ASSERT_TRUE(seen.has_value());
    auto sent = shim.ClientDatagrams();
    ASSERT_FALSE(sent.empty());
    component::sniffer::QuicInitialReader reader;
    bool decrypts = !reader.Read(sent[0]);
    RecordProperty("draft29_decrypts", decrypts ? "yes" : "no");
    EXPECT_EQ(seen->sniffHost, decrypts ? "localhost" : "");
    EXPECT_LT(took, 2500ms);
  }
  // A DNS query to a QUIC port: answered (here echoed) without the wait.
  {
    sp::SocksUdp udp;
    ASSERT_TRUE(udp.Open(mixed_));
    const uint8_t dns[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(udp.SendTo(echo_.Port(), dns, sizeof dns));
    auto reply = udp.Receive(10000);
    EXPECT_EQ(reply, std::vector<uint8_t>(dns, dns + sizeof dns));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    auto seen = Request(echo_.Port());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->sniffHost, "");
  }
}

// Process rules: curl, not wget, is routed by its name or path.
class ProcessThroughCore : public SniffingThroughCore {
 protected:
  void ApplyMode(const std::string& mode, const std::string& rule) {
    Apply("  enable: false\n", rule + "  - MATCH,DIRECT\n",
          fmt::format("find-process-mode: {}\nallow-lan: true\nbind-address: \"*\"\n", mode));
  }
  int Wget(uint16_t port) {
    return sp::Run({kWget, "-q", "-O", "/dev/null", "-T", "10", "-t", "1", "-e", "use_proxy=yes", "-e",
                    "http_proxy=" + Proxy(), HttpUrl(port)},
                   (out_ / "wget.log").string());
  }
};

TEST_F(ProcessThroughCore, ProcessRulesRouteCurlButNotWget) {
  if (!testsupport::HaveProgram(kWget)) GTEST_SKIP() << "wget is not installed";
  const std::string curlPath = std::filesystem::canonical(kCurl).string();
  for (const std::string mode : {"strict", "always"}) {
    for (const std::string rule : {std::string("  - PROCESS-NAME,curl,Picked\n"),
                                   "  - PROCESS-PATH," + curlPath + ",Picked\n"}) {
      ApplyMode(mode, rule);
      ASSERT_EQ(Curl({"-x", "http://" + Proxy(), HttpUrl(nginx_.HttpPort())}), 0);
      auto curl = Request(nginx_.HttpPort());
      ASSERT_TRUE(curl.has_value());
      EXPECT_NE(curl->chains.find("Picked"), std::string::npos) << mode << " " << rule << curl->chains;
      EXPECT_EQ(curl->process, "curl");
      EXPECT_EQ(curl->processPath, curlPath);
      EXPECT_EQ(curl->uid, static_cast<int64_t>(::getuid()));
      ASSERT_EQ(Wget(nginx_.HttpPort()), 0) << testsupport::ReadFile(out_ / "wget.log");
      auto wget = Request(nginx_.HttpPort());
      ASSERT_TRUE(wget.has_value());
      EXPECT_EQ(wget->chains.find("Picked"), std::string::npos) << mode << " " << rule;
      EXPECT_EQ(wget->process, "wget");
    }
  }
  // Off: nothing is looked up, the rule never matches.
  ApplyMode("off", "  - PROCESS-NAME,curl,Picked\n");
  ASSERT_EQ(Curl({"-x", "http://" + Proxy(), HttpUrl(nginx_.HttpPort())}), 0);
  auto off = Request(nginx_.HttpPort());
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->process, "");
  EXPECT_EQ(off->chains.find("Picked"), std::string::npos);
}

TEST_F(ProcessThroughCore, IPv6ClientsAndUdpSocketsBoundToEveryAddress) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ApplyMode("strict", "  - PROCESS-NAME," + self + ",Picked\n  - PROCESS-NAME,curl,Picked\n");
  // curl on [::1].
  int rc = Curl({"-x", fmt::format("http://[::1]:{}", mixed_), HttpUrl(nginx_.HttpPort())});
  ASSERT_EQ(rc, 0) << testsupport::ReadFile(out_ / "curl.log");
  auto v6 = Request(nginx_.HttpPort());
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->process, "curl");
  EXPECT_NE(v6->chains.find("Picked"), std::string::npos);
  // This test's own UDP socket bound to 0.0.0.0.
  sp::SocksUdp udp;
  ASSERT_TRUE(udp.Open(mixed_, true));
  const uint8_t ping[] = {1, 2, 3};
  uint16_t target = sp::FreeUdpPort();
  ASSERT_TRUE(udp.SendTo(target, ping, sizeof ping));
  auto seen = Request(target);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->process, self);
  EXPECT_NE(seen->chains.find("Picked"), std::string::npos);
}

}  // namespace
}  // namespace krav::bridge
