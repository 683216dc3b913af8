// The ssh proxy type through the real core: KravCore started by the test
// caller, one mixed listener pinned to each ssh proxy, curl through it to
// nginx, the SSH server being Debian's sshd with OpenSSH's default
// algorithms (so no SHA-1 signatures), logging in a throwaway account.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/peer_programs.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/sshd.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace krav::bridge {
namespace {

using namespace krav::testsupport;
using testing_session::CoreSession;

constexpr const char* kPassword = "pw-4-sshd-e2e";

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// "type base64" of a public key file.
std::string KeyField(const std::string& pub, int field) {
  std::istringstream in(pub);
  std::string type, key;
  in >> type >> key;
  return field == 0 ? type : key;
}

// A blocking stream through the core's mixed listener (SOCKS5, no
// authentication) to 127.0.0.1:port, with small socket buffers so that what
// the writer sent has reached the core and a slow reader pushes back on it at
// once; -1 when it cannot be made.
// Every send and receive gives up after 20 s.
int SocksStream(uint16_t listener, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 16 * 1024;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto exchange = [fd](const std::vector<uint8_t>& out, size_t answer) {
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
    std::vector<uint8_t> in(answer);
    return ::recv(fd, in.data(), answer, MSG_WAITALL) == ssize_t(answer) && in[1] == 0;
  };
  const std::vector<uint8_t> connect = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !exchange({5, 1, 0}, 2) ||
      !exchange(connect, 10)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends data through fd while reading the echo back: "" when every byte
// came back in order, else where it went wrong. A bursty reader lets the
// writer run 5 MiB ahead (up to a second) before each 512 KiB it reads, so
// the core's buffer for the channel fills and then empties at once.
std::string EchoThrough(int fd, const std::string& data, bool bursty) {
  std::atomic<size_t> sent{0};
  std::thread writer([fd, &data, &sent] {
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::send(fd, data.data() + at, std::min<size_t>(data.size() - at, 64 * 1024), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
      sent = at;
    }
  });
  std::vector<char> b(64 * 1024);
  size_t at = 0, burst = 0;
  std::string wrong;
  while (at < data.size() && wrong.empty()) {
    if (bursty && at >= burst) {
      const size_t ahead = std::min(data.size(), at + (5 << 20));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (sent.load() < ahead && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      burst = at + (512 << 10);
    }
    ssize_t n = ::recv(fd, b.data(), std::min(b.size(), data.size() - at), 0);
    if (n <= 0) {
      wrong = fmt::format("ended after {} of {} bytes", at, data.size());
    } else if (std::memcmp(b.data(), data.data() + at, size_t(n)) != 0) {
      size_t i = 0;
      while (b[i] == data[at + i]) ++i;
      wrong = fmt::format("differs at byte {}", at + i);
    }
    at += size_t(std::max<ssize_t>(n, 0));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return wrong;
}

class SshEndToEnd : public CoreSession {
 protected:
  void SetUp() override {
    for (const char* p : {kSshd, kSshKeygen, kNginxBin, kCurl})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd and a system account for it";
    user_ = std::make_unique<SshTestUser>(kPassword);
    ASSERT_TRUE(user_->ok()) << "could not make the account " << SshTestUser::Name();
    CoreSession::SetUp();
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(fmt::format("  server {{ listen 127.0.0.1:{}; root {{dir}}/www;\n"
                                       "    location /slow/ {{ limit_rate 256k; }} }}\n",
                                       webPort_),
                           webPort_))
        << web_.Log();
    body_ = RandomBytes(300 * 1024, 7);
    WriteFileMaking(web_.Www() / "body.bin", body_);
  }
  void TearDown() override {
    CoreSession::TearDown();
    if (HasFailure() && server_) std::fprintf(stderr, "sshd log:\n%s\n", server_->Log().c_str());
    server_.reset();
    user_.reset();
  }

  SshServer& Sshd() {
    if (!server_) server_ = std::make_unique<SshServer>();
    return *server_;
  }
  std::string CoreLog() { return ReadFile(out_ / "core.log"); }
  // The core holds exactly one connection, and it has brought bytes in.
  bool DownloadUnderWay() {
    auto conns = boost::json::parse(Text("getConnections"));
    auto* list = conns.as_object().if_contains("connections");
    if (!list || !list->is_array() || list->as_array().size() != 1) return false;
    auto* down = list->as_array()[0].as_object().if_contains("download");
    return down && down->is_number() && down->to_number<double>() > 0;
  }

  // An ssh proxy entry of the server (flow-map fields after the name).
  std::string Proxy(const std::string& name, const std::string& fields, uint16_t port = 0) {
    return fmt::format("  - {{name: {}, type: ssh, server: 127.0.0.1, port: {}, username: {}{}}}\n", name,
                       port ? port : Sshd().port, SshTestUser::Name(), fields.empty() ? "" : ", " + fields);
  }

  // Applies the proxies with one mixed listener each; the listener ports by
  // proxy, in order.
  std::vector<uint16_t> Apply(const std::vector<std::string>& names, const std::string& proxies) {
    std::string listeners;
    std::vector<uint16_t> ports;
    for (const auto& n : names) {
      ports.push_back(FreeLoopbackPort());
      listeners += fmt::format("  - {{name: in-{}, type: mixed, listen: 127.0.0.1, port: {}, users: [], proxy: {}}}\n",
                               n, ports.back(), n);
    }
    Setup("mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n" + proxies +
          "listeners:\n" + listeners + "rules:\n  - MATCH,DIRECT\n");
    EXPECT_EQ(Call("startListener").data, boost::json::value(true));
    for (uint16_t p : ports) EXPECT_TRUE(Eventually([p] { return LoopbackPortOpen(p); })) << "listener " << p;
    return ports;
  }

  CommandResult Curl(uint16_t port, const std::string& path = "/body.bin", int seconds = 20) {
    return RunCommand(fmt::format("{} -sS --max-time {} --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}{}", kCurl,
                                  seconds, port, webPort_, path),
                      seconds + 5);
  }

  std::unique_ptr<SshTestUser> user_;
  std::unique_ptr<SshServer> server_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  std::string body_;
};

// Every kind of key a user holds, in OpenSSH's and the PEM form, as a path
// or as text; passphrases, passwords, pinned host keys and the host-key
// algorithms offered. RSA keys sign with rsa-sha2: sshd refuses SHA-1.
TEST_F(SshEndToEnd, LoginTable) {
  SshServer& sshd = Sshd();
  std::filesystem::create_directories(home_ / "keys");
  auto key = [&](const std::string& name) { return (home_ / "keys" / name).string(); };
  struct Key {
    const char* name;
    const char* type;
    const char* passphrase;
    const char* extra;
  };
  const Key keys[] = {{"ed25519", "ed25519", "", ""},      {"rsa", "rsa", "", ""},
                      {"rsa-pem", "rsa", "", "-m PEM"},   {"ecdsa", "ecdsa", "", ""},
                      {"ecdsa-pem", "ecdsa", "", "-m PEM"}, {"ed25519-enc", "ed25519", "key-pass", ""},
                      {"rsa-pem-enc", "rsa", "pem-pass", "-m PEM"}, {"stranger", "ed25519", "", ""}};
  for (const auto& k : keys) {
    ASSERT_TRUE(MakeSshKey(key(k.name), k.type, k.passphrase, k.extra)) << k.name;
    if (std::string(k.name) != "stranger") sshd.Authorize(key(k.name) + ".pub");
  }
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  const std::string ed = sshd.HostPublicKey("host_ed25519"), rsa = sshd.HostPublicKey("host_rsa");
  ASSERT_TRUE(MakeSshKey(sshd.Path("other"), "ed25519"));
  const std::string other = sshd.HostPublicKey("other");
  auto pinned = [](std::vector<std::string> lines) {
    std::string out = "host-key: [";
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out += (i ? ", " : "") + Quoted(line);
    }
    return out + "]";
  };
  const std::string mismatch = "host key mismatch, server send :";

  struct Row {
    std::string name, fields, failure;  // failure: text in the core's log; "" = the body arrives
  };
  const Row rows[] = {
      {"ed25519", "private-key: keys/ed25519", ""},
      {"rsa", "private-key: keys/rsa", ""},
      {"rsa-text", "private-key: " + Quoted(ReadFile(key("rsa"))), ""},
      {"rsa-pem", "private-key: " + Quoted(ReadFile(key("rsa-pem"))), ""},
      {"ecdsa", "private-key: keys/ecdsa", ""},
      {"ecdsa-pem", "private-key: keys/ecdsa-pem", ""},
      {"ed25519-enc", "private-key: keys/ed25519-enc, private-key-passphrase: key-pass", ""},
      {"rsa-pem-enc", "private-key: keys/rsa-pem-enc, private-key-passphrase: pem-pass", ""},
      {"password", fmt::format("password: {}", kPassword), ""},
      // SSH over a channel of another SSH connection: a stream that is no
      // socket of its own.
      {"chained", fmt::format("password: {}, dialer-proxy: password", kPassword), ""},
      {"stranger-then-password", fmt::format("private-key: keys/stranger, password: {}", kPassword), ""},
      {"pinned", fmt::format("password: {}, {}", kPassword, pinned({ed})), ""},
      {"pinned-two-rsa",
       fmt::format("password: {}, {}, host-key-algorithms: [rsa-sha2-512]", kPassword, pinned({ed, rsa})), ""},
      {"pinned-two-ed25519",
       fmt::format("password: {}, {}, host-key-algorithms: [ssh-ed25519]", kPassword, pinned({rsa, ed})), ""},
      {"pinned-wrong", fmt::format("password: {}, {}", kPassword, pinned({other})),
       mismatch + KeyField(ed, 0) + " " + KeyField(ed, 1)},
      {"algorithms-limit", fmt::format("password: {}, {}, host-key-algorithms: [ssh-ed25519]", kPassword, pinned({rsa})),
       mismatch + KeyField(ed, 0) + " " + KeyField(ed, 1)},
      {"stranger", "private-key: keys/stranger", "unable to authenticate, attempted methods [none publickey]"},
  };
  std::vector<std::string> names;
  std::string proxies;
  for (const auto& r : rows) {
    names.push_back(r.name);
    proxies += Proxy(r.name, r.fields);
  }
  auto ports = Apply(names, proxies);
  ASSERT_EQ(ports.size(), std::size(rows));
  // All at once: a refused login costs the tunnel's retries.
  std::vector<std::future<CommandResult>> runs;
  for (uint16_t p : ports) runs.push_back(std::async(std::launch::async, [this, p] { return Curl(p); }));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    auto got = runs[i].get();
    if (r.failure.empty()) {
      EXPECT_EQ(got.exitCode, 0);
      EXPECT_TRUE(got.out == body_) << got.out.size() << " bytes";
      continue;
    }
    EXPECT_NE(got.exitCode, 0);
    EXPECT_TRUE(Eventually([&] { return CoreLog().find(r.failure) != std::string::npos; })) << r.failure;
  }
}

// Fifty downloads at once are channels of one SSH connection; when the
// server ends it mid-transfer, the next download logs in again.
TEST_F(SshEndToEnd, ParallelChannelsAndAServerThatDrops) {
  SshServer& sshd = Sshd();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  auto ports = Apply({"s"}, Proxy("s", fmt::format("password: {}", kPassword)));
  ASSERT_EQ(ports.size(), 1u);
  const uint16_t port = ports[0];

  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < 50; ++i) runs.push_back(std::async(std::launch::async, [&] { return Curl(port); }));
  int exact = 0;
  for (auto& r : runs) {
    auto got = r.get();
    exact += got.exitCode == 0 && got.out == body_;
  }
  EXPECT_EQ(exact, 50);
  EXPECT_EQ(sshd.Logins(), 1u);

  // A paced download, then the server and its sessions go away under it.
  WriteFileMaking(web_.Www() / "slow" / "big.bin", std::string(4 << 20, 'x'));
  auto slow = std::async(std::launch::async, [&] { return Curl(port, "/slow/big.bin"); });
  EXPECT_TRUE(Eventually([&] { return DownloadUnderWay(); })) << Text("getConnections");
  sshd.Stop();
  auto cut = slow.get();
  EXPECT_NE(cut.exitCode, 0);
  EXPECT_LT(cut.out.size(), size_t(4 << 20));
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  auto again = Curl(port);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_TRUE(again.out == body_) << again.out.size() << " bytes";
}

// The server is told one of the OpenSSH version texts the adapter draws,
// not the SSH library's own.
TEST_F(SshEndToEnd, TheServerSeesTheAdapterVersionText) {
  SshServer& sshd = Sshd();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  auto ports = Apply({"s"}, Proxy("s", fmt::format("password: {}", kPassword)));
  ASSERT_EQ(ports.size(), 1u);
  auto got = Curl(ports[0]);
  EXPECT_EQ(got.exitCode, 0);
  const std::string log = sshd.Log();
  const std::string said = "remote software version ";
  size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  std::string version = log.substr(at + said.size(), log.find_first_of("\r\n,", at) - at - said.size());
  EXPECT_TRUE(version.size() == 11 && (version.starts_with("OpenSSH_7.") || version.starts_with("OpenSSH_8.")) &&
              version.back() >= '0' && version.back() <= '9' && version != "OpenSSH_8.9")
      << version;
}

// A relay in front of sshd that flips one bit of what the server sends, at
// the given offset, once: for the first connection only.
class FlippingRelay {
 public:
  FlippingRelay(uint16_t target, size_t at) : target_(target), at_(at) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackV4(0);
    socklen_t len = sizeof a;
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_, 4) == 0 &&
          ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~FlippingRelay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackV4(target_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      std::vector<char> b(65536);
      size_t fromServer = 0;
      // Bounded: the test's downloads end within seconds.
      for (int rounds = 0; !stop_ && rounds < 100000; ++rounds) {
        if (::poll(fds, 2, 100) < 0) break;
        bool end = false;
        for (int i = 0; i < 2 && !end; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, b.data(), b.size(), 0);
          end = n <= 0;
          if (end) break;
          if (i == 1) {
            if (fromServer <= at_ && at_ < fromServer + size_t(n)) b[at_ - fromServer] ^= 0x04;
            fromServer += size_t(n);
          }
          end = ::send(fds[1 - i].fd, b.data(), size_t(n), MSG_NOSIGNAL) != n;
        }
        if (end) break;
      }
    }
    ::close(s);
    ::close(c);
  }

  uint16_t target_;
  size_t at_;
  int listen_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bit flipped on the way from the server, inside the encrypted data of a
// download, fails the packet's authentication: the connection ends and the
// download breaks off at once, neither handing over the altered bytes nor
// hanging until curl gives up.
TEST_F(SshEndToEnd, AnAlteredPacketEndsTheConnection) {
  SshServer& sshd = Sshd();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  FlippingRelay relay(sshd.port, 150 * 1024);
  ASSERT_TRUE(relay.ok());
  auto ports = Apply({"s"}, Proxy("s", fmt::format("password: {}", kPassword), relay.Port()));
  ASSERT_EQ(ports.size(), 1u);
  auto got = Curl(ports[0], "/body.bin", 10);
  EXPECT_FALSE(got.exitCode == 0 && got.out != body_) << "the altered body was delivered";
  EXPECT_NE(got.exitCode, 0);
  EXPECT_NE(got.exitCode, 28) << "the download hung until curl's time limit";
}

// The resident size of the core this test started (its KravCore child), in
// KiB; 0 when not found.
size_t CoreRssKiB() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "status");
    std::string line, name;
    long ppid = -1;
    size_t rss = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::atol(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    if (name == "KravCore" && ppid == ::getpid()) return rss;
  }
  return 0;
}

// A reader slower than the server: what the core holds for it stays within
// the channel's window instead of growing with every read (until the SSH
// library drops its buffer and the core crashes); the next download is exact.
TEST_F(SshEndToEnd, ASlowReaderOfAFastSource) {
  SshServer& sshd = Sshd();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  auto ports = Apply({"s"}, Proxy("s", fmt::format("password: {}", kPassword)));
  ASSERT_EQ(ports.size(), 1u);
  const uint16_t port = ports[0];
  {
    int fd = ::open((web_.Www() / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  const size_t before = CoreRssKiB();
  ASSERT_GT(before, 0u);
  auto paced = std::async(std::launch::async, [&] {
    return RunCommand(fmt::format("{} -sS -o /dev/null -w '%{{size_download}}' --limit-rate 24M --max-time 4 "
                                  "--socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/huge.bin",
                                  kCurl, port, webPort_),
                      10);
  });
  size_t peak = before;
  for (int i = 0; i < 100 && paced.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    peak = std::max(peak, CoreRssKiB());
  auto got = paced.get();
  EXPECT_EQ(got.exitCode, 28) << got.out;  // cut by its own time limit
  EXPECT_GT(std::stoull("0" + got.out), 16ull << 20);
  EXPECT_LT(peak - before, size_t(16 << 10)) << "KiB grown: " << peak - before;
  auto again = Curl(port);
  EXPECT_EQ(again.exitCode, 0) << CoreLog();
  EXPECT_TRUE(again.out == body_) << again.out.size() << " bytes";
}

// Channels echoing megabytes each way at once, some read in bursts: the SSH
// library holds what a full channel cannot take yet, and when those bytes
// are handed over while newer ones arrive, each channel's bytes still come
// out in the order they were sent.
TEST_F(SshEndToEnd, EchoingChannelsKeepTheirOrder) {
  SshServer& sshd = Sshd();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  auto ports = Apply({"s"}, Proxy("s", fmt::format("password: {}", kPassword)));
  ASSERT_EQ(ports.size(), 1u);
  TcpEcho echo;
  constexpr int kChannels = 6;
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < kChannels; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      int fd = SocksStream(ports[0], echo.port);
      if (fd < 0) return std::string("no stream through the core");
      return EchoThrough(fd, RandomBytes(8 << 20, uint32_t(100 + i)), i % 3 != 0);
    }));
  for (int i = 0; i < kChannels; ++i) EXPECT_EQ(runs[i].get(), "") << "channel " << i;
  EXPECT_EQ(sshd.Logins(), 1u);
}

}  // namespace
}  // namespace krav::bridge
