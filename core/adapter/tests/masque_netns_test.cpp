// The MASQUE adapter against the project's own CONNECT-IP server
// (testing/masque_server.hpp): its far side is a TUN device moved into a
// namespace the test makes, with nginx and dnsmasq behind it, reachable
// only through the tunnel; curl goes through the core's mixed port.
#include "adapter/outbound/masque.hpp"
#include "adapter/proxy.hpp"
#include "config/dns.hpp"
#include "dns/name_server_parser.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/masque_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "transport/h2/h2.hpp"
#include "transport/masque/wire.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using testsupport::RunCommand;
using testsupport::Sh;

// Runs during static initialisation, before main starts any test, so every socket and device the
// tests open belongs to the new namespace. It is false when the namespace could not be entered,
// and Prepare then gives up at once.
const bool kMqOwnNetns = testsupport::EnterOwnNetns();
const std::string kMqPrefix = "kvmq";
// The process id keeps runs apart, while the common prefix lets a later run find and remove
// namespaces left by one that was killed. Constants in one source file are initialised in order,
// so the prefix has to come first.
const std::string kMqSrv = kMqPrefix + std::to_string(::getpid());
// Linux limits interface names to 15 characters, which is why this prefix is short.
const std::string kMqTun = "mq" + std::to_string(::getpid());

std::string MqIn(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

std::string mqBase64(const std::vector<unsigned char>& der) {
  // Base64 makes four characters of every three bytes, rounded up, and EVP_EncodeBlock also writes
  // a NUL, hence the extra byte. For 91 bytes that is 4 * 31 + 1 = 125; the returned length of 124
  // leaves the NUL out.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()))));
  return out;
}
std::string mqPrivateText(EVP_PKEY* k) {
  // The first call, with a null target, only returns the length. The second writes the key and
  // moves the pointer past the end, so it gets a copy of the pointer and not the vector's own.
  std::vector<unsigned char> der(static_cast<size_t>(i2d_PrivateKey(k, nullptr)));
  unsigned char* p = der.data();
  i2d_PrivateKey(k, &p);
  return mqBase64(der);
}
std::string mqPublicText(EVP_PKEY* k) {
  std::vector<unsigned char> der(static_cast<size_t>(i2d_PUBKEY(k, nullptr)));
  unsigned char* p = der.data();
  i2d_PUBKEY(k, &p);
  return mqBase64(der);
}

// Returns the first field of that name. The marker for a missing field lets a test tell "not sent"
// from "sent but empty".
std::string mqField(const std::vector<transport::masque::Field>& fields, const std::string& name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "<none>";
}

// Runs each test over HTTP/3 and over HTTP/2, as the parameter says. The namespace, TUN device,
// far-side programs and both servers are static and built once for all tests, so whatever a test
// changes on a server must be undone before the next one, which SetUp does.
class MasqueNetns : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the far side step by step and returns false at the first step that fails. What was made
  // up to then stays in the static members for TearDownTestSuite to release.
  static bool Prepare() {
    if (!kMqOwnNetns) return false;
    testsupport::RemoveStaleNamespaces(kMqPrefix);
    // Installs the hook that turns name server strings into servers; the Dns option in the UDP
    // test needs it.
    dns::SetNameServerParser(
        [](const std::vector<std::string>& s) { return config::parseNameServer(s, false, false); });
    // The device is opened here and then moved into the server's namespace. The descriptor stays
    // with this process and keeps working, which is how the servers reach a network that the test
    // itself can't route to.
    tunFd_ = testsupport::OpenTun(kMqTun);
    if (tunFd_ < 0) return false;
    // The device is moved before it gets its addresses, because changing namespace drops them.
    // With nodad the IPv6 address is usable at once, so nginx can bind to it without waiting for
    // duplicate address detection.
    bool ok = Sh("ip netns add " + kMqSrv) && Sh("ip link set " + kMqTun + " netns " + kMqSrv) &&
              Sh(MqIn(kMqSrv, "ip link set lo up")) && Sh(MqIn(kMqSrv, "ip addr add 10.9.0.1/24 dev " + kMqTun)) &&
              Sh(MqIn(kMqSrv, "ip -6 addr add fd09::1/64 dev " + kMqTun + " nodad")) &&
              Sh(MqIn(kMqSrv, "ip link set " + kMqTun + " up"));
    if (!ok) return false;
    const auto dir = dir_.path();
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteFile(dir / "www" / "hello.txt", "hello from the far side\n");
    // 4 MiB of pseudo-random bytes; the fixed seed gives the same file in every run, and lost,
    // repeated or reordered data would show in the comparison.
    std::string big(4 << 20, '\0');
    std::mt19937 rng(98);
    for (char& c : big) c = static_cast<char>(rng());
    testsupport::WriteFile(dir / "www" / "big.bin", big);
    testsupport::WriteNginxConf(dir, fmt::format("  access_log {0}/access.log;\n"
                                                 "  server {{ listen 10.9.0.1:8080; listen [fd09::1]:8080; root {0}/www; }}",
                                                 dir.string()));
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kMqSrv};
      full.insert(full.end(), argv.begin(), argv.end());
      // The process object is stored before it is started, so the teardown also covers one whose
      // start failed.
      procs_.push_back(std::make_unique<testsupport::PeerProcess>());
      return procs_.back()->Start(full, (dir / log).string());
    };
    ok = start(testsupport::NginxCommand(dir), "nginx.out") &&
         start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--bind-interfaces", "--listen-address=10.9.0.1", "--port=53", "--user=root", "--log-queries",
                "--log-facility=" + (dir / "dnsmasq.log").string(), "--pid-file=" + (dir / "dnsmasq.pid").string(),
                "--address=/mq.example/10.9.0.1"},
               "dnsmasq.out");
    if (!ok) return false;
    client_ = EVP_EC_gen("P-256");
    server_ = std::make_unique<testsupport::MasqueH3Server>(tunFd_);
    server2_ = std::make_unique<testsupport::MasqueH2Server>(tunFd_);
    // Each packet can be read from the descriptor only once, so a single reader hands it to both
    // servers instead of letting them compete. Packets are gathered first and delivered by the
    // second callback.
    reader_ = std::make_unique<testsupport::TunReader>(
        tunFd_,
        [](std::span<const uint8_t> p) {
          server_->Gather(p);
          server2_->Gather(p);
        },
        [] {
          server_->DeliverGathered();
          server2_->DeliverGathered();
        });
    return server_->ok() && server2_->ok();
  }
  static void SetUpTestSuite() { ready_ = Prepare(); }
  static void TearDownTestSuite() {
    // The reader goes first, because its callbacks use both servers. The descriptor is closed only
    // after the reader and the servers that hold it are gone. This also runs after a Prepare that
    // stopped early, so the members may still be unset.
    reader_.reset();
    server_.reset();
    server2_.reset();
    procs_.clear();
    testsupport::RemoveNamespace(kMqSrv);
    if (tunFd_ >= 0) ::close(tunFd_);
    if (client_) EVP_PKEY_free(client_);
  }
  void SetUp() override {
    // Lack of root skips the test, but with root a failed preparation is an error, so a broken
    // setup is not mistaken for a skip.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ready_) << "namespace, TUN device, nginx, dnsmasq and the CONNECT-IP servers";
    // SetUpRefusals leaves a refusing status on the shared servers; without this reset the tests
    // after it would fail.
    server_->SetStatus(200);
    server2_->SetStatus(200);
  }
  // The helpers below choose the server by this, so a test body can be written once for both
  // transports.
  bool H2() const { return GetParam() == "h2"; }
  void SetStatus(int s) const { H2() ? server2_->SetStatus(s) : server_->SetStatus(s); }
  int Requests() const { return H2() ? server2_->Requests() : server_->Requests(); }
  void EndTunnels() const { H2() ? server2_->EndTunnels() : server_->EndTunnels(); }
  const testsupport::MadeCert& ServerCert() const { return H2() ? server2_->Cert() : server_->Cert(); }

  MasqueOption Option(uint16_t port, const testsupport::MadeCert& cert) {
    MasqueOption o;
    o.Name = "mq";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Network = GetParam();
    o.PrivateKey = mqPrivateText(client_);
    o.PublicKey = mqPublicText(cert.key.get());
    o.Ip = "10.9.0.2";
    o.Ipv6 = "fd09::2";
    o.URI = "https://masque.test/connect?x=1";
    o.SNI = "masque.test";
    o.UDP = true;
    return o;
  }
  MasqueOption Option() {
    return H2() ? Option(server2_->Port(), server2_->Cert()) : Option(server_->Port(), server_->Cert());
  }
  static std::shared_ptr<Masque> Make(const MasqueOption& o) {
    auto m = NewMasque(o, "");
    // A function that returns a value can't use ASSERT, so a failure is recorded here and null
    // returned; callers check for null before going on.
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::static_pointer_cast<Masque>(*m) : nullptr;
  }
  // Makes up to 20 attempts, since the far-side programs or a new tunnel may need a moment. One
  // matching reply is enough.
  static bool CurlShows(testsupport::MixedCore& core, const std::string& url, const std::string& want) {
    for (int i = 0; i < 20; ++i)
      if (core.Curl(url).out.find(want) != std::string::npos) return true;
    return false;
  }
  // Takes the adapter by value so that the coroutine keeps it alive while suspended. The dial is
  // limited to 10 seconds, and the context is cancelled once the result is in.
  static awaitable<Result<ConnPtr>> DialFar(std::shared_ptr<Masque> m) {
    Metadata md;
    md.NetWork = NetWork::TCP;
    md.DstIP = *IpAddr::Parse("10.9.0.1");
    md.DstPort = 8080;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = co_await m->DialContext(ctx, md);
    cancel(Error());
    co_return r;
  }

  static inline testsupport::TempDir dir_{"krav-masque"};
  static inline int tunFd_ = -1;
  static inline EVP_PKEY* client_ = nullptr;
  static inline std::unique_ptr<testsupport::MasqueH3Server> server_;
  static inline std::unique_ptr<testsupport::MasqueH2Server> server2_;
  static inline std::unique_ptr<testsupport::TunReader> reader_;
  static inline std::vector<std::unique_ptr<testsupport::PeerProcess>> procs_;
  static inline bool ready_ = false;
};

TEST_P(MasqueNetns, CurlByteForByteAndWhatTheServerSaw) {
  auto m = Make(Option());
  ASSERT_TRUE(m);
  testsupport::MixedCore core(adapter::NewProxy(m));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://10.9.0.1:8080/hello.txt", "hello from the far side"));
  EXPECT_TRUE(CurlShows(core, "http://[fd09::1]:8080/hello.txt", "hello from the far side"));
  const auto got = dir_.path() / "got.bin";
  // The small files have already shown that the tunnel is up, so this gets a single attempt. Curl
  // writes to a file, which is then compared byte for byte with the one served.
  auto r = core.Curl("http://10.9.0.1:8080/big.bin", "-o " + got.string());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(testsupport::ReadFile(got), testsupport::ReadFile(dir_.path() / "www" / "big.bin"));
  // Only the tunnel reaches the far side.
  EXPECT_FALSE(Sh("/usr/bin/curl -s --max-time 2 http://10.9.0.1:8080/hello.txt"));
  (void)m->Close();
}

std::string mqH2Field(const std::vector<transport::h2::Header>& fields, const std::string& name) {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// True for exactly one certificate that carries the given public key and is signed by that same
// key. The parser advances the pointer it is given, hence the local copy, and X509_get0_pubkey
// lends its key, so only the certificate is freed.
bool mqSelfSigned(const std::vector<std::vector<uint8_t>>& certs, EVP_PKEY* key) {
  if (certs.size() != 1) return false;
  const unsigned char* p = certs[0].data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
  if (!x) return false;
  // X509_verify may return a negative value on error, so success is compared with 1 rather than
  // tested as true.
  const bool ok = EVP_PKEY_eq(X509_get0_pubkey(x), key) == 1 && X509_verify(x, key) == 1;
  X509_free(x);
  return ok;
}

TEST_P(MasqueNetns, TheRequestAsTheServerSawIt) {
  auto m = Make(Option());
  ASSERT_TRUE(m);
  testsupport::MixedCore core(adapter::NewProxy(m));
  ASSERT_TRUE(core.ok());
  // A request must have reached the server before Last can show one.
  ASSERT_TRUE(CurlShows(core, "http://10.9.0.1:8080/hello.txt", "hello from the far side"));
  if (H2()) {
    const auto seen = server2_->Last();
    // Over HTTP/2 this is an ordinary CONNECT: no scheme, path or :protocol, the port written out
    // in the authority, and the tunnel protocol named in a header of its own. HTTP/3 below uses
    // the extended form, with :protocol and the URI's path and query.
    EXPECT_EQ(mqH2Field(seen.request, ":method"), "CONNECT");
    EXPECT_EQ(mqH2Field(seen.request, ":authority"), "masque.test:443");
    EXPECT_EQ(mqH2Field(seen.request, ":scheme"), "<none>");
    EXPECT_EQ(mqH2Field(seen.request, ":path"), "<none>");
    EXPECT_EQ(mqH2Field(seen.request, ":protocol"), "<none>");
    EXPECT_EQ(mqH2Field(seen.request, "cf-connect-proto"), "cf-connect-ip");
    EXPECT_EQ(mqH2Field(seen.request, "pq-enabled"), "false");
    EXPECT_EQ(mqH2Field(seen.request, "accept-encoding"), "gzip");
    EXPECT_EQ(mqH2Field(seen.request, "user-agent"), "<none>");
    EXPECT_TRUE(mqSelfSigned(seen.clientCerts, client_));
    (void)m->Close();
    return;
  }
  const auto seen = server_->Last();
  EXPECT_EQ(mqField(seen.request, ":method"), "CONNECT");
  EXPECT_EQ(mqField(seen.request, ":protocol"), "cf-connect-ip");
  EXPECT_EQ(mqField(seen.request, ":scheme"), "https");
  EXPECT_EQ(mqField(seen.request, ":path"), "/connect?x=1");
  EXPECT_EQ(mqField(seen.request, ":authority"), "masque.test");
  EXPECT_EQ(mqField(seen.request, "capsule-protocol"), "?1");
  EXPECT_EQ(mqField(seen.request, "user-agent"), "<none>");
  EXPECT_EQ(mqField(seen.request, "accept-encoding"), "<none>");
  const std::vector<transport::masque::Setting> settings = {{0x33, 1}, {0x276, 1}};
  EXPECT_EQ(seen.settings, settings);
  // Stops here if no capsule came, since the next line reads the first one.
  ASSERT_FALSE(seen.capsules.empty());
  EXPECT_EQ(seen.capsules[0], transport::masque::DefaultRouteAdvertisement());
  // The client certificate: self-signed by the configured key.
  EXPECT_TRUE(mqSelfSigned(seen.clientCerts, client_));
  (void)m->Close();
}

TEST_P(MasqueNetns, UdpFlowAsksDnsmasqAndRemoteDnsResolves) {
  auto o = Option();
  auto m = Make(o);
  ASSERT_TRUE(m);
  Metadata md;
  md.NetWork = NetWork::UDP;
  md.DstIP = *IpAddr::Parse("10.9.0.1");
  md.DstPort = 53;
  auto pc = testsupport::Await(m->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'm', 'q', 7, 'e', 'x', 'a', 'm', 'p',
                            'l',  'e',  0,    0,    1, 0, 1};
  auto to = std::make_shared<UdpAddr>(md.DstIP, 53);
  bool answered = false;
  // UDP may lose the question or the answer, so the question is sent again up to 20 times, with
  // one second to wait for each reply.
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_TRUE(testsupport::Await((*pc)->WriteTo(q, to)).ok());
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    std::vector<uint8_t> b(1500);
    auto r = testsupport::Await((*pc)->ReadFrom(b));
    if (!r.ok()) continue;
    // The reply must repeat the query's identifier, 0x12 0x34, and be longer than the 12-byte DNS
    // header.
    answered = r->first > 12 && b[0] == 0x12 && b[1] == 0x34;
    // The reply holds a single address record at its end, so its last four bytes are the address.
    EXPECT_EQ(IpAddr::FromBytes(b.data() + r->first - 4, 4).String(), "10.9.0.1");
  }
  EXPECT_TRUE(answered);
  (void)(*pc)->Close();
  (void)m->Close();

  // A second adapter resolves names through the tunnel. Only the far-side dnsmasq knows
  // mq.example, so fetching by that name works only if the question got there.
  o.RemoteDnsResolve = true;
  o.Dns = {"10.9.0.1"};
  auto r = Make(o);
  ASSERT_TRUE(r);
  testsupport::MixedCore core(adapter::NewProxy(r));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://mq.example:8080/hello.txt", "hello from the far side"));
  EXPECT_NE(testsupport::ReadFile(dir_.path() / "dnsmasq.log").find("mq.example from 10.9.0.2"), std::string::npos);
  (void)r->Close();
}

TEST_P(MasqueNetns, ServerEndsTheTunnelAndTheNextDialBringsANewOne) {
  auto m = Make(Option());
  ASSERT_TRUE(m);
  testsupport::MixedCore core(adapter::NewProxy(m));
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE(CurlShows(core, "http://10.9.0.1:8080/hello.txt", "hello from the far side"));
  EXPECT_EQ(m->Instances(), 1u);
  EndTunnels();
  // The client notices the end of the tunnel some time later. Waiting for it makes sure that the
  // next request has to bring up a new tunnel instead of meeting the dying one.
  EXPECT_TRUE(testsupport::Eventually([&] { return !m->Running(); }));
  EXPECT_TRUE(CurlShows(core, "http://10.9.0.1:8080/hello.txt", "hello from the far side"));
  // However many attempts curl needed, they shared one new tunnel: the count goes from 1 to 2.
  EXPECT_EQ(m->Instances(), 2u);
  (void)m->Close();
  // After Close a dial must fail and not bring up a third tunnel.
  auto after = testsupport::Await(DialFar(m));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "context canceled");
}

TEST_P(MasqueNetns, SetUpRefusals) {
  // Another server key: the pin fails, skip-cert-verify accepts it.
  testsupport::MasqueH3Server other3(-1);
  testsupport::MasqueH2Server other2(-1);
  ASSERT_TRUE(other3.ok() && other2.ok());
  auto otherRequests = [&] { return H2() ? other2.Requests() : other3.Requests(); };
  auto o = H2() ? Option(other2.Port(), other2.Cert()) : Option(other3.Port(), other3.Cert());
  // The port belongs to the other server but the expected key to the suite's own, so the two can't
  // match.
  o.PublicKey = mqPublicText(ServerCert().key.get());
  auto pinned = Make(o);
  ASSERT_TRUE(pinned);
  auto refused = testsupport::Await(DialFar(pinned));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find(
                "x509: no valid chains built: remote endpoint has a different public key than what we trust"),
            std::string::npos)
      << refused.error().Message();
  // The refusal comes before any CONNECT request is sent, so the server has counted none.
  EXPECT_EQ(otherRequests(), 0);
  (void)pinned->Close();
  o.SkipCertVerify = true;
  auto skipping = Make(o);
  ASSERT_TRUE(skipping);
  Metadata md;
  md.NetWork = NetWork::UDP;
  md.DstIP = *IpAddr::Parse("10.9.0.1");
  md.DstPort = 53;
  // A UDP flow opens as soon as the tunnel is up, whereas a TCP dial would wait for an answer from
  // a far side that these servers don't have.
  auto pc = testsupport::Await(skipping->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(otherRequests(), 1);
  (void)(*pc)->Close();
  (void)skipping->Close();

  // A 2xx other than 200.
  SetStatus(204);
  auto m = Make(Option());
  ASSERT_TRUE(m);
  auto r = testsupport::Await(DialFar(m));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to dial connect-ip: 204 No Content");
  SetStatus(403);
  // The same adapter is dialled again: a failed setup is not remembered, so this attempt reaches
  // the server and gets the new status.
  r = testsupport::Await(DialFar(m));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), H2() ? "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403"
                                      : "failed to dial connect-ip: connect-ip: server responded with 403");
  EXPECT_FALSE(m->Running());
  (void)m->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, MasqueNetns, ::testing::Values("h3", "h2"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           // Gives the test names a readable ending, Http2 or Http3, in place of
                           // an index.
                           return i.param == "h2" ? std::string("Http2") : std::string("Http3");
                         });

}  // namespace
}  // namespace krav::adapter::outbound
