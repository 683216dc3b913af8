// The SSH adapter against Debian's OpenSSH server, started by each test on a
// free loopback port with its own configuration, host keys and account,
// carrying streams to a local echo.
#include "adapter/outbound/ssh.hpp"
#include "adapter/proxy.hpp"
#include "common/path.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/stream_peers.hpp"
#include "testing/sshd.hpp"
#include "testing/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

constexpr const char* kPassword = "pw-4-sshd";

awaitable<Result<std::string>> DialAndEcho(std::shared_ptr<ProxyAdapter> a, uint16_t port, std::string text,
                                           std::string* local = nullptr) {
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
  auto c = co_await a->DialContext(ctx, m);
  cancel(Error());
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  if (local && conn->LocalAddr()) *local = conn->LocalAddr()->String();
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  auto w = co_await conn->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  auto st = co_await net::ReadFull(*conn, b);
  (void)conn->Close();
  if (!st.ok()) co_return st.error();
  co_return Text(b);
}

class SshInterop : public TempHomeTest {
 protected:
  SshInterop() : TempHomeTest("krav-ssh-home-") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    if (!HaveSshd()) GTEST_SKIP() << "openssh-server missing (apt-get install openssh-server)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd and a system account for it";
    user_ = std::make_unique<SshTestUser>(kPassword);
    ASSERT_TRUE(user_->ok()) << "could not make the account " << SshTestUser::Name();
  }
  void TearDown() override {
    server_.reset();
    user_.reset();
    TempHomeTest::TearDown();
  }

  SshServer& Server() {
    if (!server_) server_ = std::make_unique<SshServer>();
    return *server_;
  }

  SshOption Option(const std::string& name) {
    SshOption o;
    o.Name = name;
    o.Server = "127.0.0.1";
    o.Port = Server().port;
    o.UserName = SshTestUser::Name();
    return o;
  }

  std::unique_ptr<SshTestUser> user_;
  std::unique_ptr<SshServer> server_;
  TcpEcho echo_;
};

// Every way of logging in carries a stream; the key is offered before the
// password (a wrong password with the right key still logs in, and the
// password still does when the key is not authorised).
TEST_F(SshInterop, KeysAndPasswordsLogIn) {
  SshServer& sshd = Server();
  ASSERT_TRUE(MakeSshKey(sshd.Path("ed25519"), "ed25519"));
  ASSERT_TRUE(MakeSshKey(sshd.Path("rsa"), "rsa"));
  ASSERT_TRUE(MakeSshKey(sshd.Path("ecdsa"), "ecdsa", "", "-m PEM"));
  ASSERT_TRUE(MakeSshKey(sshd.Path("enc"), "ed25519", "key-pass"));
  ASSERT_TRUE(MakeSshKey(sshd.Path("pem"), "rsa", "pem-pass", "-m PEM"));
  ASSERT_TRUE(MakeSshKey(sshd.Path("stranger"), "ed25519"));
  for (const char* k : {"ed25519", "rsa", "ecdsa", "enc", "pem"}) sshd.Authorize(sshd.Path(std::string(k) + ".pub"));
  ASSERT_TRUE(sshd.Run()) << sshd.Log();

  struct Case {
    const char* name;
    const char* key;  // file in the server's folder, or ""
    const char* passphrase;
    const char* password;
  };
  const Case cases[] = {
      {"ed25519 key", "ed25519", "", ""},
      {"rsa key", "rsa", "", ""},
      {"ecdsa PEM key", "ecdsa", "", ""},
      {"encrypted OpenSSH key", "enc", "key-pass", ""},
      {"encrypted PEM key", "pem", "pem-pass", ""},
      {"password", "", "", kPassword},
      {"key first, wrong password", "ed25519", "", "wrong"},
      {"unauthorised key, then password", "stranger", "", kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshOption o = Option(c.name);
    if (*c.key) o.PrivateKey = ReadFile(sshd.Path(c.key));
    o.PrivateKeyPassphrase = c.passphrase;
    o.Password = c.password;
    auto a = NewSsh(o);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auto s = Await(DialAndEcho(*a, echo_.port, std::string("hello via ") + c.name));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << sshd.Log();
    EXPECT_EQ(*s, std::string("hello via ") + c.name);
    (void)(*a)->Close();
  }

  SshOption wrong = Option("wrong password");
  wrong.Password = "wrong";
  auto refused = Await(DialAndEcho(*NewSsh(wrong), echo_.port, "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("unable to authenticate"), std::string::npos) << refused.error().Message();
}

// Dials share one TCP connection; once the server has gone and come back,
// the next dial makes a new one.
TEST_F(SshInterop, DialsShareOneConnectionAndReconnect) {
  SshServer& sshd = Server();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  SshOption o = Option("shared");
  o.Password = kPassword;
  auto a = NewSsh(o);
  ASSERT_TRUE(a.ok());
  std::string first, second;
  ASSERT_TRUE(Await(DialAndEcho(*a, echo_.port, "one", &first)).ok()) << sshd.Log();
  ASSERT_TRUE(Await(DialAndEcho(*a, echo_.port, "two", &second)).ok()) << sshd.Log();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);

  EXPECT_EQ(sshd.Logins(), 1u);

  sshd.Stop();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  // The old connection ended with the server: the next dial connects again.
  std::string third;
  auto again = Await(DialAndEcho(*a, echo_.port, "three", &third));
  ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << sshd.Log();
  EXPECT_NE(third, first);
}

// Writes data in pieces, counting what the stream took.
awaitable<void> WriteCounted(ConnPtr c, std::string data, std::shared_ptr<std::atomic<size_t>> sent) {
  for (size_t at = 0; at < data.size(); at += 256 * 1024) {
    size_t n = std::min<size_t>(256 * 1024, data.size() - at);
    if (!(co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + at, n))).ok())
      co_return;
    *sent += n;
  }
}

// Several megabytes each way on a channel: windows and back-pressure keep
// every byte in order. A bursty reader lets the writer run 1.5 MiB ahead
// (up to 2 s) before each 512 KiB it reads: the channel's inbox fills,
// libssh holds what follows, and the read empties the inbox while newer
// bytes arrive.
awaitable<Result<bool>> BigEcho(std::shared_ptr<ProxyAdapter> a, uint16_t port, uint32_t seed, bool bursty) {
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  std::string data = RandomBytes(6 << 20, seed);
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  Spawn(WriteCounted(conn, data, sent), "big write");
  std::vector<uint8_t> b(data.size());
  for (size_t got = 0; got < b.size();) {
    const size_t n = std::min<size_t>(512 << 10, b.size() - got);
    const size_t ahead = std::min(b.size(), got + (3 << 19));
    for (int i = 0; bursty && i < 2000 && sent->load() < ahead; ++i) co_await Sleep(std::chrono::milliseconds(1));
    auto st = co_await net::ReadFull(*conn, std::span<uint8_t>(b.data() + got, n));
    if (!st.ok()) co_return st.error();
    got += n;
  }
  (void)conn->Close();
  co_return Text(b) == data;
}

TEST_F(SshInterop, LargeTransfersOnParallelChannels) {
  SshServer& sshd = Server();
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  SshOption o = Option("big");
  o.Password = kPassword;
  std::shared_ptr<ProxyAdapter> a = *NewSsh(o);
  std::vector<std::future<Result<bool>>> runs;
  for (uint32_t i = 0; i < 6; ++i) runs.push_back(Start(BigEcho(a, echo_.port, i + 1, i % 3 != 0)));
  for (auto& r : runs) {
    auto got = Get(r, std::chrono::seconds(60));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got);
  }
}

TEST_F(SshInterop, ForwardingRefusedByTheServer) {
  SshServer& sshd = Server();
  ASSERT_TRUE(sshd.Run({"host_ed25519"}, "AllowTcpForwarding no\n")) << sshd.Log();
  SshOption o = Option("no forwarding");
  o.Password = kPassword;
  auto s = Await(DialAndEcho(*NewSsh(o), echo_.port, "x"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("prohibited"), std::string::npos) << s.error().Message();
}

// Pinned keys: either of two passes, another fails with the mismatch text.
TEST_F(SshInterop, PinnedHostKeys) {
  SshServer& sshd = Server();
  ASSERT_TRUE(MakeSshKey(sshd.Path("other"), "ed25519"));
  ASSERT_TRUE(sshd.Run()) << sshd.Log();
  std::string ed = sshd.HostPublicKey("host_ed25519"), rsa = sshd.HostPublicKey("host_rsa");

  struct Case {
    const char* algorithm;
    std::vector<std::string> pinned;
    bool passes;
  };
  const Case cases[] = {
      {"ssh-ed25519", {ed, rsa}, true},
      {"rsa-sha2-512", {ed, rsa}, true},
      {"ssh-ed25519", {sshd.HostPublicKey("other")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    SshOption o = Option("pinned");
    o.Password = kPassword;
    o.HostKey = c.pinned;
    o.HostKeyAlgorithms = {c.algorithm};
    auto a = NewSsh(o);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auto s = Await(DialAndEcho(*a, echo_.port, "pinned"));
    if (c.passes) {
      ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << sshd.Log();
      continue;
    }
    ASSERT_FALSE(s.ok());
    std::istringstream fields(ed);
    std::string type, key;
    fields >> type >> key;
    EXPECT_EQ(s.error().Message(), "host key mismatch, server send :" + type + " " + key);
  }
  // Nothing pinned: the first key is kept, not pinned keys.
  EXPECT_FALSE(std::filesystem::exists(dir_ / kSshKnownHostsFile));
}

// Without pinned keys the first key seen is remembered (0600) and a later
// different key of that server is refused.
TEST_F(SshInterop, FirstSeenHostKeyIsKept) {
  SshServer& sshd = Server();
  ASSERT_TRUE(MakeSshKey(sshd.Path("host_new"), "ed25519"));
  ASSERT_TRUE(sshd.Run({"host_ed25519"})) << sshd.Log();
  SshOption o = Option("tofu");
  o.Password = kPassword;
  ASSERT_TRUE(Await(DialAndEcho(*NewSsh(o), echo_.port, "first")).ok()) << sshd.Log();

  auto file = dir_ / kSshKnownHostsFile;
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string ed = sshd.HostPublicKey("host_ed25519");
  std::string key = ed.substr(0, ed.find(' ', ed.find(' ') + 1));
  EXPECT_EQ(ReadFile(file), "[127.0.0.1]:" + std::to_string(sshd.port) + " " + key + "\n");

  ASSERT_TRUE(Await(DialAndEcho(*NewSsh(o), echo_.port, "same key")).ok());

  sshd.Stop();
  ASSERT_TRUE(sshd.Run({"host_new"})) << sshd.Log();
  auto changed = Await(DialAndEcho(*NewSsh(o), echo_.port, "changed"));
  ASSERT_FALSE(changed.ok());
  std::string fresh = sshd.HostPublicKey("host_new");
  std::string freshKey = fresh.substr(0, fresh.find(' ', fresh.find(' ') + 1));
  EXPECT_EQ(changed.error().Message(), "host key mismatch, server send :" + freshKey);
  EXPECT_EQ(ReadFile(file), "[127.0.0.1]:" + std::to_string(sshd.port) + " " + key + "\n");
}

// A server that accepts and never speaks ends the dial at its deadline.
TEST_F(SshInterop, StalledHandshakeEndsAtTheDeadline) {
  HoldingServer silent;
  SshOption o = Option("stalled");
  o.Port = silent.Port();
  o.Password = "x";
  auto a = NewSsh(o);
  ASSERT_TRUE(a.ok());
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echo_.port;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = Await((*a)->DialContext(ctx, m));
  cancel(Error());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
}

}  // namespace
}  // namespace krav::adapter::outbound
