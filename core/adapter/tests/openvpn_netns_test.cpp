// The OpenVPN adapter against Debian's openvpn 2.6 as the server in a
// namespace the test makes: nginx and dnsmasq answer on the server's tunnel
// address, reachable only through the tunnel; curl goes through the core's
// mixed port, and a DNS query is a UDP flow of the adapter.
#include "adapter/outbound/openvpn.hpp"
#include "adapter/proxy.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "testing/mixed_core.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "testing/udp_relay.hpp"
#include "transport/openvpn/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using testsupport::RunCommand;
using testsupport::Sh;

// A network namespace belongs to a thread and is inherited by the threads it creates. Entering it
// while globals are initialised puts it before the threads the tests start. Prepare checks the
// result.
const bool kOvpnOwnNetns = testsupport::EnterOwnNetns();
const std::string kOvpnPrefix = "kvov";
// The process id keeps runs at the same time apart, and the common prefix lets a later run find
// namespaces that an interrupted one left behind.
const std::string kOvpnSrv = kOvpnPrefix + std::to_string(::getpid());
// The server's end of the veth pair, where the openvpn servers listen; the adapter's side is
// 10.243.0.1.
constexpr const char* kServerAddr = "10.243.0.2";

// The prefix covers a single command: anything in cmd after && or a pipe would run outside the
// server's namespace.
std::string In(const std::string& cmd) { return "ip netns exec " + kOvpnSrv + " " + cmd; }

// What one openvpn server process offers.
struct ServerSpec {
  std::string proto = "udp";  // udp or tcp
  bool tlsCrypt = false;
  std::string auth = "SHA256";
  bool lzo = false;
  bool userPass = false;  // user name and password instead of a certificate
  // In openvpn 0 turns off renegotiation by time, so a server renegotiates on its own clock only
  // when a test asks for it.
  int renegSec = 0;
  // Goes at the end of the config as it is, and is part of the key in Server(). Even a config
  // comment here therefore gives a test a server of its own.
  std::string extra;  // more config lines
};

class OvpnServer {
 public:
  OvpnServer(int n, ServerSpec spec, std::filesystem::path dir) : n_(n), spec_(std::move(spec)), dir_(std::move(dir)) {}

  // Writes the config and then launches. Launch can be called again alone after Stop to bring the
  // server back with the same files.
  bool Start() {
    std::filesystem::create_directories(dir_);
    // All clients present the same certificate name, so duplicate-cn keeps a new connection from
    // throwing out an older one. The server offers every cipher the tests use, and the client's
    // option decides which is taken.
    std::string conf = fmt::format(
        "dev {dev}\ndev-type tun\nproto {proto}\nlocal {local}\nport {port}\ntopology subnet\n"
        "server 10.9.{n}.0 255.255.255.0\nca {d}/ca.pem\ncert {d}/server.pem\nkey {d}/server.key\ndh none\n"
        "data-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305:AES-256-CBC\nauth {auth}\nduplicate-cn\n"
        "reneg-sec {reneg}\nverb 4\nwritepid {d}/openvpn.pid\n"
        "push \"dhcp-option DNS 10.9.{n}.1\"\n",
        fmt::arg("dev", Dev()), fmt::arg("proto", spec_.proto == "tcp" ? "tcp4-server" : "udp4"),
        fmt::arg("local", kServerAddr), fmt::arg("port", Port()), fmt::arg("n", n_), fmt::arg("d", dir_.string()),
        fmt::arg("auth", spec_.auth), fmt::arg("reneg", spec_.renegSec));
    if (spec_.tlsCrypt) conf += fmt::format("tls-crypt {}/ta.key\n", dir_.string());
    if (spec_.lzo) conf += "allow-compression yes\ncomp-lzo yes\n";
    if (spec_.userPass) {
      // With via-file openvpn passes the path of a file holding the user name on its first line
      // and the password on its second, and exit status 0 accepts the login.
      testsupport::WriteFile(dir_ / "verify.sh",
                             "#!/bin/sh\n{ read u; read p; } < \"$1\"\n"
                             "[ \"$u\" = alice ] && [ \"$p\" = 'open sesame' ]\n");
      ::chmod((dir_ / "verify.sh").c_str(), 0755);
      // script-security 2 is needed before openvpn runs a user's script, and without
      // verify-client-cert none it would still insist on a certificate.
      conf += fmt::format("verify-client-cert none\nscript-security 2\nauth-user-pass-verify {}/verify.sh via-file\n",
                          dir_.string());
    }
    conf += spec_.extra;
    testsupport::WriteFile(dir_ / "server.conf", conf);
    return Launch();
  }
  bool Launch() {
    proc_ = std::make_unique<testsupport::PeerProcess>();
    if (!proc_->Start({"/usr/sbin/ip", "netns", "exec", kOvpnSrv, "/usr/sbin/openvpn", "--config",
                       (dir_ / "server.conf").string()},
                      (dir_ / "openvpn.log").string()))
      return false;
    // Up once the tunnel address is on the device.
    for (int i = 0; i < 500; ++i) {
      // The address is asked for instead of the process, because a running openvpn may not have
      // set up its device yet, and clients would come too early.
      if (RunCommand(In("ip -4 addr show dev " + Dev()), 5).out.find("10.9." + std::to_string(n_) + ".1") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Given up after 500 tries, which is at least 10 seconds of sleeping; the caller shows the
    // log.
    return false;
  }
  void Stop() {
    if (proc_) proc_->Stop();
    // Waits until the device is gone. Otherwise a Launch right after could still find the old
    // address and report the server as up too early.
    for (int i = 0; i < 200 && Sh(In("ip link show " + Dev())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string Log() const { return testsupport::ReadFile(dir_ / "openvpn.log"); }
  // Linux allows 15 characters for an interface name, hence the process id cut to five digits:
  // three letters, five digits, an underscore and n fit.
  std::string Dev() const { return "ovs" + std::to_string(::getpid() % 100000) + "_" + std::to_string(n_); }
  int Port() const { return 11900 + n_; }
  // The server directive gives the server the first address of its subnet.
  std::string Addr() const { return "10.9." + std::to_string(n_) + ".1"; }
  const ServerSpec& Spec() const { return spec_; }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  int n_;
  ServerSpec spec_;
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::PeerProcess> proc_;
};

struct Pki {
  testsupport::MadeCert ca, server, client;
  std::string chainPem;  // the client certificate behind two intermediates
  std::string chainKeyPem;
  std::string tlsCrypt;
};

class OpenVPNNetns : public ::testing::Test {
 protected:
  // Builds what the whole suite shares: the namespace with its veth link, the certificates, the
  // served files, nginx and dnsmasq. It stops at the first failure, and SetUp then fails the
  // tests.
  static bool Prepare() {
    if (!kOvpnOwnNetns) return false;
    testsupport::RemoveStaleNamespaces(kOvpnPrefix);
    // The order matters: an interface loses its addresses when it moves to another namespace, so
    // kv-ovs gets its address after the move, from inside. The link names can be fixed because
    // they are created in this process's own namespace.
    bool ok = Sh("ip netns add " + kOvpnSrv) && Sh("ip link add kv-ovc type veth peer name kv-ovs") &&
              Sh("ip link set kv-ovs netns " + kOvpnSrv) && Sh("ip addr add 10.243.0.1/24 dev kv-ovc") &&
              Sh("ip link set kv-ovc up") && Sh(In("ip link set lo up")) &&
              Sh(In(std::string("ip addr add ") + kServerAddr + "/24 dev kv-ovs")) && Sh(In("ip link set kv-ovs up"));
    if (!ok) return false;
    auto& p = pki_;
    p.ca = testsupport::MakeCert("Test OpenVPN CA", "", true, nullptr);
    p.server = testsupport::MakeCert("server", "", false, &p.ca);
    p.client = testsupport::MakeCert("client", "", false, &p.ca);
    // The chain runs from the CA to the first intermediate, from that to the second, and from the
    // second to the leaf.
    auto i1 = testsupport::MakeCert("Intermediate One", "", true, &p.ca);
    auto i2 = testsupport::MakeCert("Intermediate Two", "", true, &i1);
    auto leaf = testsupport::MakeCert("chained client", "DNS:client.example", false, &i2);
    // Leaf first, then each certificate's issuer. The CA is left out, since the server has it in
    // its own ca.pem and needs only the steps in between.
    p.chainPem = leaf.certPem + i2.certPem + i1.certPem;
    p.chainKeyPem = leaf.keyPem;
    std::filesystem::path d = dir_.path();
    testsupport::WriteFile(d / "ca.pem", p.ca.certPem);
    testsupport::WriteFile(d / "server.pem", p.server.certPem);
    testsupport::WriteFile(d / "server.key", p.server.keyPem);
    if (!Sh("/usr/sbin/openvpn --genkey secret " + (d / "ta.key").string())) return false;
    p.tlsCrypt = testsupport::ReadFile(d / "ta.key");
    // nginx and dnsmasq on every address of the namespace: the tunnel
    // addresses come and go with the servers.
    std::filesystem::create_directories(d / "www");
    testsupport::WriteFile(d / "www" / "hello.txt", "hello through openvpn\n");
    // 2 MiB of one letter compress very well, which makes this the file for the comp-lzo case.
    std::string zeros(2 * 1024 * 1024, 'z');
    testsupport::WriteFile(d / "www" / "zeros.txt", zeros);
    std::string big;
    big.reserve(6 << 20);
    // A linear congruential generator with a fixed start: the bytes are the same in each run but
    // hardly compress. Bits 16 to 23 are taken because the low bits of such a generator repeat
    // after short periods.
    uint32_t x = 12345;
    while (big.size() < (6u << 20)) {
      x = x * 1103515245u + 12345u;
      big.push_back(static_cast<char>(x >> 16));
    }
    testsupport::WriteFile(d / "www" / "big.bin", big);
    std::filesystem::create_directories(d / "nginx");
    // Port 8080 serves at full speed. Port 8081 is held to 150 KiB a second, so the 6 MiB file
    // takes 6291456 / 153600, about 41 seconds, long enough for several renegotiations.
    testsupport::WriteNginxConf(d / "nginx", fmt::format("  access_log {0}/access.log;\n"
                                                         "  server {{ listen 8080; root {1}/www; }}\n"
                                                         "  server {{ listen 8081; root {1}/www; limit_rate 150k; }}",
                                                         (d / "nginx").string(), d.string()));
    // Runs a command inside the server's namespace. The process object is kept in procs_, since it
    // has to outlive this function and stay until the suite is torn down.
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kOvpnSrv};
      full.insert(full.end(), argv.begin(), argv.end());
      procs_.push_back(std::make_unique<testsupport::PeerProcess>());
      return procs_.back()->Start(full, (d / log).string());
    };
    return start(testsupport::NginxCommand(d / "nginx"), "nginx.out") &&
           start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--port=53", "--user=root", "--log-queries", "--log-facility=" + (d / "dnsmasq.log").string(),
                  "--pid-file=" + (d / "dnsmasq.pid").string(), "--address=/ovpn.example/10.9.0.9"},
                 "dnsmasq.out");
  }
  // The result is stored instead of asserted here, so that SetUp can decide between skipping and
  // failing.
  static void SetUpTestSuite() { ready_ = Prepare(); }
  static void TearDownTestSuite() {
    // Processes go before the namespace they run in: the openvpn servers first, then nginx and
    // dnsmasq, and the namespace last.
    servers_.clear();
    procs_.clear();
    testsupport::RemoveNamespace(kOvpnSrv);
  }
  void SetUp() override {
    // Asked before ready_, because without root the preparation fails as well, and that should
    // skip the tests and not fail them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ready_) << "namespace, nginx and dnsmasq";
  }

  // The server for spec, started once and shared by the tests.
  static OvpnServer* Server(const ServerSpec& spec) {
    // The key holds every field of the spec. A field added to ServerSpec has to be added here too,
    // or two different specs would share one server.
    std::string key = fmt::format("{}/{}/{}/{}/{}/{}/{}", spec.proto, spec.tlsCrypt, spec.auth, spec.lzo, spec.userPass,
                                  spec.renegSec, spec.extra);
    auto it = servers_.find(key);
    if (it != servers_.end()) return it->second.get();
    // Servers stay in the map until the suite ends, so size plus one is a free number. One that
    // failed to start is not stored, and its number is used again.
    int n = static_cast<int>(servers_.size()) + 1;
    // Each server its own directory for its log and pid, the PKI shared.
    auto sd = dir_.path() / ("s" + std::to_string(n));
    std::filesystem::create_directories(sd);
    // Overwriting matters when a number is reused: the directory of the failed start already holds
    // these files.
    for (const char* f : {"ca.pem", "server.pem", "server.key", "ta.key"})
      std::filesystem::copy_file(dir_.path() / f, sd / f, std::filesystem::copy_options::overwrite_existing);
    auto s = std::make_unique<OvpnServer>(n, spec, sd);
    if (!s->Start()) {
      ADD_FAILURE() << "openvpn server did not start:\n" << s->Log();
      return nullptr;
    }
    // Taken before the move, which empties s. The map owns the server, so the pointer stays good
    // until the suite is torn down.
    auto* raw = s.get();
    servers_[key] = std::move(s);
    return raw;
  }

  // Derives the client's settings from the server's spec so that both sides agree on port,
  // protocol, digest, compression and tls-crypt key. The login is either a user name with password
  // or a certificate, never both.
  static OpenVPNOption Option(const OvpnServer& s, const std::string& cipher = "AES-256-GCM") {
    OpenVPNOption o;
    o.Name = "ovpn";
    o.Server = kServerAddr;
    o.Port = s.Port();
    o.Proto = s.Spec().proto;
    o.Cipher = cipher;
    o.Auth = s.Spec().auth;
    o.CA = pki_.ca.certPem;
    if (s.Spec().userPass) {
      o.Username = "alice";
      o.Password = "open sesame";
    } else {
      o.Cert = pki_.client.certPem;
      o.Key = pki_.client.keyPem;
    }
    if (s.Spec().tlsCrypt) o.TLSCrypt = pki_.tlsCrypt;
    if (s.Spec().lzo) o.CompLZO = "yes";
    return o;
  }
  static std::shared_ptr<OpenVPN> Make(const OpenVPNOption& o) {
    auto a = NewOpenVPN(o);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // null returned; callers assert on the pointer.
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }

  static inline testsupport::TempDir dir_{"krav-ovpn"};
  static inline Pki pki_;
  static inline std::map<std::string, std::unique_ptr<OvpnServer>> servers_;
  static inline std::vector<std::unique_ptr<testsupport::PeerProcess>> procs_;
  static inline bool ready_ = false;
};

// A DNS query for ovpn.example (A), id 0x4321.
std::vector<uint8_t> OvpnQuery() {
  // The DNS header: the id, flags with recursion desired, one question and no records.
  std::vector<uint8_t> q = {0x43, 0x21, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"ovpn", "example"}) {
    // A name on the wire is a row of labels, each behind its length: 4 ovpn, 7 example.
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // A zero byte ends the name; then come type 1 for A and class 1 for IN.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The answer's address through a UDP flow of the adapter to dnsmasq.
std::string AskDns(OpenVPN& a, const std::string& server) {
  // Returns the address as text, an empty string when no answer came, or the listen error. A
  // caller that compares the result with the expected address thus sees the cause in the failure.
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = *IpAddr::Parse(server);
  m.DstPort = 53;
  auto pc = testsupport::Await(a.ListenPacketContext(Context::Background(), m));
  if (!pc.ok()) return "listen: " + pc.error().Message();
  auto to = std::make_shared<UdpAddr>(m.DstIP, 53);
  std::string got;
  // Datagrams may get lost, so the query is sent up to ten times, with a wait of one second for
  // each answer.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    if (!testsupport::Await((*pc)->WriteTo(OvpnQuery(), to)).ok()) break;
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    std::vector<uint8_t> b(1500);
    auto r = testsupport::Await((*pc)->ReadFrom(b));
    // Shorter than a 12-byte header plus a 4-byte address, or under another id, it is not the
    // answer sought, and the query is sent again.
    if (!r.ok() || r->first < 16 || b[0] != 0x43 || b[1] != 0x21) continue;
    // The query asks for no extra records, so the A record comes last in the reply and its address
    // is the final four bytes.
    got = IpAddr::FromBytes(b.data() + r->first - 4, 4).String();
  }
  (void)(*pc)->Close();
  return got;
}

std::string Tail(const std::string& log) { return log.size() > 3000 ? log.substr(log.size() - 3000) : log; }

struct Case {
  const char* name;
  ServerSpec spec;
  std::string cipher;
  bool chain = false;  // the client certificate behind two intermediates
};

TEST_F(OpenVPNNetns, CurlAndDnsThroughTheTunnel) {
  // Rows with equal specs share one running server, so the cipher rows differ only in what the
  // client asks for. AES-256-CBC is the one cipher here without built-in authentication, and so
  // the one whose data packets depend on the auth digest; hence its SHA1 rows.
  const std::vector<Case> cases = {
      {"udp AES-256-GCM", {}, "AES-256-GCM"},
      {"tcp AES-256-GCM", {.proto = "tcp"}, "AES-256-GCM"},
      {"udp AES-128-GCM", {}, "AES-128-GCM"},
      {"udp CHACHA20-POLY1305", {}, "CHACHA20-POLY1305"},
      {"tcp CHACHA20-POLY1305", {.proto = "tcp"}, "CHACHA20-POLY1305"},
      {"udp AES-256-CBC SHA256", {}, "AES-256-CBC"},
      {"udp AES-256-CBC SHA1", {.auth = "SHA1"}, "AES-256-CBC"},
      {"tcp AES-256-CBC SHA1", {.proto = "tcp", .auth = "SHA1"}, "AES-256-CBC"},
      {"udp tls-crypt", {.tlsCrypt = true}, "AES-256-GCM"},
      {"tcp tls-crypt", {.proto = "tcp", .tlsCrypt = true}, "AES-128-GCM"},
      {"udp comp-lzo", {.lzo = true}, "AES-256-GCM"},
      {"udp user/password", {.userPass = true}, "AES-256-GCM"},
      {"tcp user/password tls-crypt", {.proto = "tcp", .tlsCrypt = true, .userPass = true}, "CHACHA20-POLY1305"},
      {"udp client chain of several KB", {}, "AES-256-GCM", true},
      {"tcp client chain of several KB", {.proto = "tcp"}, "AES-256-GCM", true},
  };
  // Limits the run to the row with exactly this name. A name that matches no row leaves only the
  // check after the loop.
  const char* only = std::getenv("KRAV_OVPN_CASE");
  for (const auto& c : cases) {
    if (only && std::string(c.name) != only) continue;
    SCOPED_TRACE(c.name);
    auto* s = Server(c.spec);
    ASSERT_TRUE(s);
    auto o = Option(*s, c.cipher);
    if (c.chain) {
      o.Cert = pki_.chainPem;
      o.Key = pki_.chainKeyPem;
    }
    auto a = Make(o);
    ASSERT_TRUE(a);
    {
      // The scope ends the core before the next row starts one. The adapter stays reachable
      // through a, for the DNS query and the look at its client.
      testsupport::MixedCore core(adapter::NewProxy(a));
      ASSERT_TRUE(core.ok());
      auto r = core.Curl("http://" + s->Addr() + ":8080/hello.txt");
      EXPECT_EQ(r.out, "hello through openvpn\n") << Tail(s->Log());
      if (c.spec.lzo) {
        // The download arrives as it was served, whatever the framing.
        auto z = core.Curl("http://" + s->Addr() + ":8080/zeros.txt", "-o /dev/null -w '%{size_download}'");
        EXPECT_EQ(z.out, std::to_string(2 * 1024 * 1024));
      }
      // This goes to the adapter directly and not through the mixed port, so it tests the UDP path
      // of the same tunnel that curl has just used.
      EXPECT_EQ(AskDns(*a, s->Addr()), "10.9.0.9");
      // The tunnel must still be standing after the traffic; a client torn down on the way would
      // be missing here.
      auto client = a->CurrentClient();
      ASSERT_TRUE(client);
      (void)a->Close();
    }
  }
  // Only the tunnel reaches the tunnel addresses.
  EXPECT_FALSE(Sh("/usr/bin/curl -s --max-time 2 http://10.9.1.1:8080/hello.txt"));
}

Metadata Tcp(const std::string& ip, uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = *IpAddr::Parse(ip);
  m.DstPort = port;
  return m;
}

TEST_F(OpenVPNNetns, WrongPasswordFailsAtOnceWithTheServersNotice) {
  auto* s = Server({.userPass = true});
  ASSERT_TRUE(s);
  auto o = Option(*s);
  // The certificates are in order and the server is reachable, so the login is the one thing left
  // to fail.
  o.Password = "wrong";
  auto a = Make(o);
  ASSERT_TRUE(a);
  auto c = testsupport::Await(a->DialContext(Context::Background(), Tcp(s->Addr(), 8080)));
  ASSERT_FALSE(c.ok());
  // The text shows that the dial ended with the server's own notice and not by running into a time
  // limit.
  EXPECT_NE(c.error().Message().find("openvpn authentication failed: AUTH_FAILED"), std::string::npos)
      << c.error().Message();
  // The next dial tries again: the adapter is idle, not broken.
  EXPECT_FALSE(a->Running());
  (void)a->Close();
}

TEST_F(OpenVPNNetns, AServerOutsideTheCAIsRefused) {
  auto* s = Server({});
  ASSERT_TRUE(s);
  auto o = Option(*s);
  // A new CA that signed nothing here. The server is the same one other tests connect to, so the
  // refusal can come only from the client's check of its certificate.
  o.CA = testsupport::MakeCert("Another CA", "", true, nullptr).certPem;
  auto a = Make(o);
  ASSERT_TRUE(a);
  auto c = testsupport::Await(a->DialContext(Context::Background(), Tcp(s->Addr(), 8080)));
  ASSERT_FALSE(c.ok());
  // The prefix tells at which stage the dial failed, and the x509 part below tells why.
  EXPECT_NE(c.error().Message().find("OpenVPN handshake: openvpn tls handshake: "), std::string::npos)
      << c.error().Message();
  EXPECT_NE(c.error().Message().find("x509"), std::string::npos) << c.error().Message();
  (void)a->Close();
}

TEST_F(OpenVPNNetns, TwoDialsOnAnIdleAdapterMakeOneHandshakeAndCloseEndsLaterDials) {
  auto* s = Server({});
  ASSERT_TRUE(s);
  auto a = Make(Option(*s));
  ASSERT_TRUE(a);
  // Both dials are started before either is waited for, so the second can meet a handshake in
  // progress and has to join it instead of starting another.
  auto f1 = testsupport::Start(a->DialContext(Context::Background(), Tcp(s->Addr(), 8080)));
  auto f2 = testsupport::Start(a->DialContext(Context::Background(), Tcp(s->Addr(), 8080)));
  auto c1 = testsupport::Get(f1);
  auto c2 = testsupport::Get(f2);
  ASSERT_TRUE(c1.ok()) << c1.error().Message();
  ASSERT_TRUE(c2.ok()) << c2.error().Message();
  EXPECT_EQ(a->Handshakes(), 1u);
  (void)(*c1)->Close();
  (void)(*c2)->Close();
  (void)a->Close();
  // Close is final for this adapter: the later dial gets a cancellation, and the unchanged
  // handshake count shows that it did not even try.
  auto later = testsupport::Await(a->DialContext(Context::Background(), Tcp(s->Addr(), 8080)));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().Is(ErrorKind::Canceled)) << later.error().Message();
  EXPECT_EQ(a->Handshakes(), 1u);
}

TEST_F(OpenVPNNetns, PingRestartTearsDownAndTheNextDialHandshakesAnew) {
  // The extra line means nothing to openvpn. It only changes the key in Server(), so this test can
  // stop and relaunch its server without disturbing the others.
  auto* s = Server({.extra = "# ping-restart\n"});
  ASSERT_TRUE(s);
  auto o = Option(*s);
  // The restart limit is three times the ping interval, so the pings get several chances before
  // the tunnel is given up.
  o.Ping = 2;
  o.PingRestart = 6;
  auto a = Make(o);
  ASSERT_TRUE(a);
  // Set up before the tunnel starts, so the timeout line cannot be missed.
  testsupport::LogCapture logs;
  testsupport::MixedCore core(adapter::NewProxy(a));
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core.Curl("http://" + s->Addr() + ":8080/hello.txt").out, "hello through openvpn\n");
  // Our pings keep the server's side alive while idle.
  auto before = a->CurrentClient();
  ASSERT_TRUE(before);
  // The download is over, so a later send time means that a ping went out.
  const int64_t sent = before->LastSendNano();
  ASSERT_TRUE(testsupport::Eventually([&] { return before->LastSendNano() != sent; }));
  s->Stop();
  bool down = false;
  // Polls for up to 30 seconds, well past the restart limit of 6.
  for (int i = 0; i < 300 && !down; ++i) {
    down = !a->Running();
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(down);
  EXPECT_TRUE(logs.Has("[OpenVPN](ovpn) ping-restart timeout: no packet received for "));
  // The adapter is not told that the server is back. The next curl has to make it dial anew, which
  // accounts for the second handshake.
  ASSERT_TRUE(s->Launch());
  EXPECT_EQ(core.Curl("http://" + s->Addr() + ":8080/hello.txt").out, "hello through openvpn\n");
  EXPECT_EQ(a->Handshakes(), 2u);
  EXPECT_NE(a->CurrentClient(), before);
  (void)a->Close();
}

TEST_F(OpenVPNNetns, ServerSoftResetsRenegotiateUnderARunningDownload) {
  auto* s = Server({.renegSec = 10});
  ASSERT_TRUE(s);
  auto a = Make(Option(*s));
  ASSERT_TRUE(a);
  testsupport::MixedCore core(adapter::NewProxy(a));
  ASSERT_TRUE(core.ok());
  // About 40 seconds at the served rate: three soft resets on the way.
  auto r = RunCommand("/usr/bin/curl -sS --max-time 90 --local-port 20000-32000 --socks5-hostname " + core.Address() +
                          " -o /dev/null -w '%{size_download}' http://" + s->Addr() + ":8081/big.bin",
                      100);
  // Every byte must arrive: a key change that dropped the stream would leave the count short of 6
  // MiB.
  EXPECT_EQ(r.out, std::to_string(6 << 20));
  auto c = a->CurrentClient();
  ASSERT_TRUE(c);
  // At one reset every 10 seconds, 41 seconds have room for four; three are asked for, to leave
  // some slack.
  EXPECT_GE(c->Renegotiations(), 3u);
  // OpenVPN uses key id 0 for the first key alone and goes back to 1 after 7, so any other value
  // shows that sending has moved to a renegotiated key.
  EXPECT_NE(c->SendKeyID(), 0);
  (void)a->Close();
}

TEST_F(OpenVPNNetns, OwnRenegotiationBeforeThePacketCounterRunsOut) {
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto* s = Server({.proto = proto});
    ASSERT_TRUE(s);
    auto a = Make(Option(*s));
    ASSERT_TRUE(a);
    testsupport::MixedCore core(adapter::NewProxy(a));
    ASSERT_TRUE(core.ok());
    // This first download brings the tunnel up; before it there is no client on which to set the
    // limit.
    ASSERT_EQ(core.Curl("http://" + s->Addr() + ":8080/hello.txt").out, "hello through openvpn\n");
    auto c = a->CurrentClient();
    ASSERT_TRUE(c);
    // Lowered so far that the 6 MiB download reaches it early, and the client has to renegotiate
    // by itself: this server's timer is off.
    c->SetRenegotiateAfter(300);
    auto r = core.Curl("http://" + s->Addr() + ":8080/big.bin", "-o /dev/null -w '%{size_download}'");
    EXPECT_EQ(r.out, std::to_string(6 << 20));
    // The new key's handshake runs beside the data and may still be on
    // its way when a fast download ends.
    EXPECT_TRUE(testsupport::Eventually([&] { return c->Renegotiations() >= 1; }));
    // The new key belongs to the running tunnel. A second handshake here would mean that the
    // tunnel had been rebuilt.
    EXPECT_EQ(a->Handshakes(), 1u);
    (void)a->Close();
  }
}

// OpenVPN in this process's own namespace behind a lossy relay on
// loopback: nginx of this namespace answers on the server's tunnel address.
TEST_F(OpenVPNNetns, HandshakesThroughTwentyPercentLoss) {
  std::filesystem::path d = dir_.path() / "lossy";
  std::filesystem::create_directories(d / "www");
  for (const char* f : {"ca.pem", "server.pem", "server.key"})
    std::filesystem::copy_file(dir_.path() / f, d / f, std::filesystem::copy_options::overwrite_existing);
  testsupport::WriteFile(d / "www" / "hello.txt", "hello past the loss\n");
  testsupport::WriteNginxConf(d, fmt::format("  access_log off;\n  server {{ listen 10.9.99.1:8090; root {}/www; }}",
                                             d.string()));
  // The letters differ from those in OvpnServer::Dev, so the two device names cannot be the same.
  const std::string dev = "ovl" + std::to_string(::getpid() % 100000);
  testsupport::WriteFile(
      d / "server.conf",
      fmt::format("dev {0}\ndev-type tun\nproto udp4\nlocal 127.0.0.1\nport 11999\ntopology subnet\n"
                  "server 10.9.99.0 255.255.255.0\nca {1}/ca.pem\ncert {1}/server.pem\nkey {1}/server.key\ndh none\n"
                  "data-ciphers AES-256-GCM\nverb 4\n",
                  dev, d.string()));
  testsupport::PeerProcess server, nginx;
  // Started without ip netns exec, so the server runs in this process's namespace, where the relay
  // can reach it on loopback.
  ASSERT_TRUE(server.Start({"/usr/sbin/openvpn", "--config", (d / "server.conf").string()}, (d / "openvpn.log").string()));
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return RunCommand("ip -4 addr show dev " + dev, 5).out.find("10.9.99.1") != std::string::npos; }));
  ASSERT_TRUE(nginx.Start(testsupport::NginxCommand(d)));
  // The relay stands in front of port 11999 and drops a fifth of the packets each way, so a packet
  // and its reply both get through with a chance of 0.8 * 0.8 = 0.64. The handshake cannot do
  // without resending.
  testsupport::UdpRelay relay(11999, {.loss = 0.2}, {.loss = 0.2}, 7);
  // The shared default server is used only to fill in the option. Address and port are then
  // pointed at the relay, and the certificates still fit because this server runs on copies of the
  // same files.
  auto o = Option(*Server({}));
  o.Server = "127.0.0.1";
  o.Port = relay.Port();
  auto a = Make(o);
  ASSERT_TRUE(a);
  testsupport::MixedCore core(adapter::NewProxy(a));
  ASSERT_TRUE(core.ok());
  std::string got;
  // Under loss a single curl may give up, so it gets five attempts; the first one that returns any
  // text ends the loop.
  for (int i = 0; i < 5 && got.empty(); ++i) got = core.Curl("http://10.9.99.1:8090/hello.txt").out;
  EXPECT_EQ(got, "hello past the loss\n") << Tail(testsupport::ReadFile(d / "openvpn.log"));
  // Without this check the test would also pass if the relay had dropped nothing, and would then
  // say nothing about loss.
  EXPECT_GT(relay.Up().lost + relay.Down().lost, 0u);
  (void)a->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
