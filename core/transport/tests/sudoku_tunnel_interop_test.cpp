// The tunnel server on loopback TCP with curl and python3-websockets as the
// clients, their requests signed with the test's key: directly, behind
// nginx's proxy_pass over plain HTTP/1.1, and behind nginx with TLS and
// HTTP/2 on the client's side. Session requests (authorize, a 1 MiB push
// and one byte more, fin, a pull that streams each write as it is made,
// poll lines) and a WebSocket tunnel whose end echoes.
#include "transport/sudoku/tunnel/server.hpp"

#include "sudoku_tunnel_chain.hpp"
#include "sudoku_tunnel_clients.hpp"

#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/raw_http.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInteropKey = "curl key";

// Tunnel ends the test takes; with echo set each one echoes instead.
struct InteropTunnelServer : std::enable_shared_from_this<InteropTunnelServer> {
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  TunnelServerPtr server;
  bool echo = false;
  std::mutex mu;
  std::vector<StreamConnPtr> tunnels;

  static awaitable<void> echoBack(StreamConnPtr c) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r.ok()) break;
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
      if (!w.ok()) break;
    }
    (void)c->Close();
  }
  static awaitable<void> serve(std::shared_ptr<InteropTunnelServer> self, StreamConnPtr c) {
    auto r = co_await self->server->HandleConn(c);
    if (r.outcome == HandleOutcome::Tunnel) {
      if (self->echo) {
        co_await echoBack(r.conn);
        co_return;
      }
      std::lock_guard lock(self->mu);
      self->tunnels.push_back(r.conn);
    } else if (r.outcome == HandleOutcome::PassThrough) {
      (void)r.conn->Close();
    } else if (r.err) {
      (void)c->Close();
    }
  }
  static awaitable<void> acceptLoop(std::shared_ptr<InteropTunnelServer> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c.ok()) co_return;
      Spawn(serve(self, *c), "tunnel serve");
    }
  }
  uint16_t Port() { return l->Addr()->GetAddrPort()->port; }
  StreamConnPtr Tunnel(size_t i) {
    std::lock_guard lock(mu);
    return i < tunnels.size() ? tunnels[i] : nullptr;
  }
};

std::shared_ptr<InteropTunnelServer> StartInteropServer(bool echo, std::chrono::nanoseconds pullReadTimeout = {}) {
  auto srv = std::make_shared<InteropTunnelServer>();
  TunnelServerSettings st;
  st.Mode = "auto";
  st.PullReadTimeout = pullReadTimeout;
  st.AuthKey = std::string(kInteropKey);
  st.EarlyHandshake = TunnelServerEarlyHandshake{[](std::span<const uint8_t> p) -> Result<PreparedServerEarlyHandshake> {
    PreparedServerEarlyHandshake h;
    h.ResponsePayload = {'e', 'd', uint8_t(p.size())};
    h.WrapConn = [](StreamConnPtr c) -> Result<StreamConnPtr> { return c; };
    return h;
  }};
  srv->server = NewTunnelServer(st);
  srv->echo = echo;
  Spawn(InteropTunnelServer::acceptLoop(srv), "tunnel accept");
  return srv;
}

// A command's output as it comes, for checks that a stream arrives piece by
// piece; the command is ended when the value goes.
class CommandOutput {
 public:
  explicit CommandOutput(const std::string& cmd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~CommandOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until the output holds want (or ends, or 20 s pass).
  const std::string& Until(std::string_view want) {
    const auto end = std::chrono::steady_clock::now() + testsupport::kWait;
    while (out_.find(want) == std::string::npos && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      out_.append(buf, size_t(n));
    }
    return out_;
  }
  const std::string& All() { return Until(std::string_view("\0never\0", 7)); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  bool ended_ = false;
};

std::string RunCommand(const std::string& cmd) { return CommandOutput(cmd).All(); }

std::string SignedHeaders(std::string_view mode, std::string_view method, std::string_view path) {
  auto a = newTunnelAuth(kInteropKey, 0s);
  return "-H 'Authorization: Bearer " + a->token(mode, method, path, tunnelClock::now()) +
         "' -H 'X-Sudoku-Tunnel: " + std::string(mode) + "' ";
}

awaitable<size_t> InteropDrain(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    got += *r;
  }
  co_return got;
}

awaitable<Result<size_t>> InteropReadOnce(StreamConnPtr c) {
  std::vector<uint8_t> b(4096);
  co_return co_await c->Read(b);
}

awaitable<Status> InteropWrite(StreamConnPtr c, std::string piece, bool closeWrite) {
  auto r = co_await c->Write(testsupport::Bytes(piece));
  if (!r.ok()) co_return r.error();
  if (closeWrite) co_return c->CloseWrite();
  co_return Status();
}

// How curl reaches the tunnel server: directly, or through nginx.
struct InteropRoute {
  std::string name;
  std::string base;  // scheme, host and port
  std::string curl;  // extra curl options
  std::string version = "1.1";  // the HTTP version curl speaks
};

struct NginxFront {
  testsupport::NginxPeer nginx;
  std::unique_ptr<testsupport::TestPKI> pki;
  uint16_t port = testsupport::FreeLoopbackPort();

  // tls: TLS and HTTP/2 towards the client.
  bool Start(uint16_t upstream, bool tls) {
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    if (tls) {
      pki = std::make_unique<testsupport::TestPKI>(nginx.dir.path());
      listen += " ssl http2; ssl_certificate " + pki->certFile + "; ssl_certificate_key " + pki->keyFile;
    }
    return nginx.Start(fmt::format(R"(  map $http_upgrade $sudoku_connection {{ default upgrade; '' ''; }}
  server {{
    {0};
    client_max_body_size 2m;
    location / {{
      proxy_pass http://127.0.0.1:{1};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $sudoku_connection;
    }}
  }}
)",
                                   listen, upstream),
                       port);
  }
  InteropRoute Route(bool tls) const {
    if (!tls) return {"nginx", "http://127.0.0.1:" + std::to_string(port), ""};
    return {"nginx-tls-h2", "https://127.0.0.1:" + std::to_string(port), "--http2 --cacert " + pki->caFile + " ", "2"};
  }
};

// The whole session sequence through one route.
void RunSessionChecks(InteropTunnelServer& srv, const InteropRoute& route) {
  SCOPED_TRACE(route.name);
  const std::string curl = "curl -s --max-time 20 " + route.curl;
  const std::string& base = route.base;
  const size_t before = [&] {
    std::lock_guard lock(srv.mu);
    return srv.tunnels.size();
  }();

  // Early data 0x01 0x02: the stub's answer comes back on a second line.
  auto auth = RunCommand(curl + SignedHeaders("stream", "GET", "/session") + "'" + base + "/session?ed=AQI'");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(auth, m, std::regex("token=([A-Za-z0-9_-]{22})\ned=ZWQC"))) << auth;
  const std::string token = m[1];
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.Tunnel(before) != nullptr; }));
  auto tunnel = srv.Tunnel(before);
  const std::string upload = "'" + base + "/api/v1/upload?token=" + token;

  testsupport::TempDir dir("sudoku-tunnel-curl");
  for (size_t size : {kMaxUploadBody, kMaxUploadBody + 1}) {
    {
      std::ofstream f(dir / "body", std::ios::binary | std::ios::trunc);
      f << std::string(size, 'z');
    }
    auto drained = testsupport::Start(InteropDrain(tunnel, kMaxUploadBody));
    auto code = RunCommand(curl + "-o /dev/null -w '%{http_code}' " + SignedHeaders("stream", "POST", "/api/v1/upload") +
                           "-H 'Expect:' --data-binary @" + (dir / "body").string() + " " + upload + "'");
    if (size == kMaxUploadBody) {
      EXPECT_EQ(code, "200");
      EXPECT_EQ(testsupport::Get(drained), kMaxUploadBody);
    } else {
      EXPECT_EQ(code, "413");
      // Nothing reached the session: a small push ends the waiting reader.
      auto more = RunCommand(curl + "-o /dev/null -w '%{http_code}' " +
                             SignedHeaders("stream", "POST", "/api/v1/upload") + "--data-binary x " + upload + "'");
      EXPECT_EQ(more, "200");
      // fin: the tunnel end reads the end of the stream after that byte.
      auto fin = RunCommand(curl + "-o /dev/null -w '%{http_code}' -X POST " +
                            SignedHeaders("stream", "POST", "/api/v1/upload") + upload + "&fin=1'");
      EXPECT_EQ(fin, "200");
      EXPECT_EQ(testsupport::Get(drained), 1u);
    }
  }

  // After the fin the tunnel end still writes to pulls. The first write is
  // taken by the pull before it completes, and shows at curl's end before
  // the second is made: nothing on the way holds it back.
  CommandOutput pull(curl + "-N " + SignedHeaders("stream", "GET", "/stream") + "'" + base + "/stream?token=" +
                     token + "'");
  ASSERT_TRUE(testsupport::Await(InteropWrite(tunnel, "first ", false)).ok());
  EXPECT_EQ(pull.Until("first "), "first ");
  ASSERT_TRUE(testsupport::Await(InteropWrite(tunnel, "second", true)).ok());
  EXPECT_EQ(pull.All(), "first second");

  auto close = RunCommand(curl + "-o /dev/null -w '%{http_code} %{http_version}' -X POST " +
                          SignedHeaders("stream", "POST", "/api/v1/upload") + upload + "&close=1'");
  EXPECT_EQ(close, "200 " + route.version);
  EXPECT_FALSE(srv.server->sessionHas(token));

  // Poll: lines up, lines down.
  auto pauth = RunCommand(curl + SignedHeaders("poll", "GET", "/session") + "'" + base + "/session'");
  ASSERT_TRUE(std::regex_match(pauth, m, std::regex("token=([A-Za-z0-9_-]{22})"))) << pauth;
  const std::string ptoken = m[1];
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.Tunnel(before + 1) != nullptr; }));
  auto ptunnel = srv.Tunnel(before + 1);
  auto got = testsupport::Start(InteropDrain(ptunnel, 5));
  auto pcode = RunCommand("printf 'AAEC\\n\\nAwQ=\\n' | " + curl + "-o /dev/null -w '%{http_code}' " +
                          SignedHeaders("poll", "POST", "/api/v1/upload") + "--data-binary @- '" + base +
                          "/api/v1/upload?token=" + ptoken + "'");
  EXPECT_EQ(pcode, "200");
  EXPECT_EQ(testsupport::Get(got), 5u);
  auto pw = testsupport::Start(InteropWrite(ptunnel, std::string("\0\1\2", 3), true));
  auto lines = RunCommand(curl + SignedHeaders("poll", "GET", "/stream") + "'" + base + "/stream?token=" + ptoken + "'");
  ASSERT_TRUE(testsupport::Get(pw).ok());
  EXPECT_EQ(lines, "AAEC\n");
}

TEST(SudokuTunnelInterop, CurlSessions) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  auto srv = StartInteropServer(false);
  RunSessionChecks(*srv, {"direct", "http://127.0.0.1:" + std::to_string(srv->Port()), "", "1.1"});
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  for (bool tls : {false, true}) {
    NginxFront front;
    ASSERT_TRUE(front.Start(srv->Port(), tls)) << front.nginx.Log();
    RunSessionChecks(*srv, front.Route(tls));
  }
  (void)srv->l->Close();
}

awaitable<std::string> InteropReadText(StreamConnPtr c, size_t n) {
  std::string out;
  std::vector<uint8_t> b(4096);
  while (out.size() < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  co_return out;
}

// The single-request form on a raw connection: the answer's head comes
// before any body byte was sent; a negative length gets the head and then
// the close.
TEST(SudokuTunnelInterop, SingleRequestRaw) {
  auto srv = StartInteropServer(false);
  auto a = newTunnelAuth(kInteropKey, 0s);
  auto head = [&](std::string_view length) {
    return "POST /data/sync HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
           a->token("stream", "POST", "/data/sync", tunnelClock::now()) + "\r\nContent-Length: " + std::string(length) +
           "\r\n\r\n";
  };
  testsupport::RawClient c(srv->Port());
  ASSERT_TRUE(c.Send(head("5")));
  const std::string answer = c.Head();
  EXPECT_EQ(answer.size(), 177u);
  EXPECT_EQ(answer, kStreamingHead);
  ASSERT_TRUE(testsupport::Eventually([&] { return srv->Tunnel(0) != nullptr; }));
  auto tunnel = srv->Tunnel(0);
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(testsupport::Await(InteropReadText(tunnel, 5)), "hello");
  ASSERT_TRUE(testsupport::Await(InteropWrite(tunnel, "back", false)).ok());
  (void)tunnel->Close();
  EXPECT_EQ(c.Body(answer), "back");

  testsupport::RawClient neg(srv->Port());
  ASSERT_TRUE(neg.Send(head("-1")));
  EXPECT_EQ(neg.Head(), kStreamingHead);
  EXPECT_TRUE(neg.Closed());
  (void)srv->l->Close();
}

// Our tunnel client through nginx over HTTP/1.1: an 8 MiB echo (many upload
// batches and bodies, many pulls) checked byte for byte in each mode, and
// 100 tunnels at once.
TEST(SudokuTunnelInterop, ClientThroughNginx) {
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  auto srv = StartInteropServer(true);
  NginxFront front;
  ASSERT_TRUE(front.Start(srv->Port(), false)) << front.nginx.Log();
  const std::string address = "127.0.0.1:" + std::to_string(front.port);
  auto options = [](std::string mode) {
    TunnelDialOptions o;
    o.Mode = std::move(mode);
    o.AuthKey = std::string(kInteropKey);
    o.DialContext = tunnel_testing::ClientTcpDial();
    return o;
  };
  for (std::string mode : {"stream", "poll", "auto", "ws"}) {
    SCOPED_TRACE(mode);
    auto run = testsupport::Start(tunnel_testing::ClientEcho(address, options(mode), size_t(8) << 20, 3));
    EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(120))) << front.nginx.Log();
  }
  for (std::string mode : {"stream", "poll", "ws"}) {
    SCOPED_TRACE(mode);
    std::vector<std::future<bool>> runs;
    for (uint32_t i = 0; i < 100; ++i)
      runs.push_back(testsupport::Start(tunnel_testing::ClientEcho(address, options(mode), 20000, i)));
    int ok = 0;
    for (auto& f : runs) ok += testsupport::Get(f, std::chrono::seconds(60));
    EXPECT_EQ(ok, 100);
  }
  (void)srv->l->Close();
}

// Our tunnel client over TLS to nginx (which speaks HTTP/2 to clients that
// offer it, as ours does), and wss through the ws transport.
TEST(SudokuTunnelInterop, ClientThroughNginxTLS) {
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  auto srv = StartInteropServer(true);
  NginxFront front;
  ASSERT_TRUE(front.Start(srv->Port(), true)) << front.nginx.Log();
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(front.pki->ca.certPem));
  const std::string address = "127.0.0.1:" + std::to_string(front.port);
  for (std::string mode : {"stream", "poll", "auto", "ws"}) {
    SCOPED_TRACE(mode);
    TunnelDialOptions o;
    o.Mode = mode;
    o.TLSEnabled = true;
    o.AuthKey = std::string(kInteropKey);
    o.DialContext = tunnel_testing::ClientTcpDial();
    auto run = testsupport::Start(tunnel_testing::ClientEcho(address, o, size_t(8) << 20, 4));
    EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(120))) << front.nginx.Log();
  }
  component::ca::ResetCertificate();
  (void)srv->l->Close();
}

// Over HTTP/2 a pull's idle limit counts too: a server that holds a pull
// open without a byte for longer ends the connection (the limit made
// short here; it is 120 s or 30 s otherwise).
TEST(SudokuTunnelInterop, SilentPullEndsTheConnectionOverHTTP2) {
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  auto srv = StartInteropServer(true, 60s);
  NginxFront front;
  ASSERT_TRUE(front.Start(srv->Port(), true)) << front.nginx.Log();
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(front.pki->ca.certPem));
  auto client = NewTunnelClient("127.0.0.1:" + std::to_string(front.port), true, "", tunnel_testing::ClientTcpDial(), 4);
  ASSERT_TRUE(client) << client.error().Message();
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    TunnelDialOptions o;
    o.Mode = mode;
    o.TLSEnabled = true;
    o.AuthKey = std::string(kInteropKey);
    o.DialContext = tunnel_testing::ClientTcpDial();
    o.PullIdleLimit = 3s;
    auto c = testsupport::Await((*client)->DialTunnel(Context::Background(), o));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*client)->Transport()->UsesHTTP2());
    // The echo answers in the first pull (nginx sends a pull's head with
    // its first bytes); then it stays silent.
    ASSERT_TRUE(testsupport::Await(InteropWrite(*c, "ping", false)).ok());
    EXPECT_EQ(testsupport::Await(InteropDrain(*c, 4)), 4u);
    auto read = testsupport::Start(InteropReadOnce(*c));
    auto r = testsupport::Get(read);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(mode == "poll" ? "poll pull scan failed" : "stream pull read failed"),
              std::string::npos)
        << r.error().Message();
    (void)(*c)->Close();
  }
  (*client)->CloseIdleConnections();
  component::ca::ResetCertificate();
  (void)srv->l->Close();
}

// Whole Sudoku sessions behind nginx over HTTP/1.1 (ws through its upgrade
// proxying), with and without the early handshake.
TEST(SudokuTunnelInterop, SudokuChainThroughNginx) {
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  for (std::string root : {"", "/chain"}) {
    chain_testing::ChainServer srv(chain_testing::ChainConfig("auto", root));
    NginxFront front;
    ASSERT_TRUE(front.Start(srv.l->Addr()->GetAddrPort()->port, false)) << front.nginx.Log();
    const std::string address = "127.0.0.1:" + std::to_string(front.port);
    for (std::string mode : {"stream", "poll", "auto", "ws"}) {
      for (bool early : {true, false}) {
        SCOPED_TRACE(mode + (early ? " early" : " full") + " root " + root);
        auto run = testsupport::Start(
            chain_testing::ChainEcho(address, chain_testing::ChainConfig(mode, root), early, size_t(2) << 20, 9));
        EXPECT_TRUE(testsupport::Get(run, std::chrono::seconds(120))) << front.nginx.Log();
      }
    }
    EXPECT_EQ(srv.early->load(), 4);
    EXPECT_EQ(srv.full->load(), 4);
  }
}

// A python3-websockets client with the tunnel's headers and query: the
// early answer, two messages echoed, a ping's pong.
const char* kWsTunnelClient = R"PY(
import asyncio, sys
import websockets

async def main():
    url, token = sys.argv[1], sys.argv[2]
    headers = [('X-Sudoku-Tunnel', 'ws'), ('X-Sudoku-Version', '1'), ('Authorization', 'Bearer ' + token)]
    async with websockets.connect(url, extra_headers=headers, max_size=None, ping_interval=None,
                                  compression=None) as ws:
        print('early=' + ws.response_headers.get('X-Sudoku-Early', ''))
        for m in [b'\x00\x01 binary', bytes(range(256)) * 400]:
            await ws.send(m)
            got = b''
            while len(got) < len(m):
                got += await ws.recv()
            print('echo ' + ('ok' if got == m else 'bad'))
        pong = await ws.ping(b'pp')
        await asyncio.wait_for(pong, 10)
        print('pong ok')

asyncio.run(main())
)PY";

std::string RunWsClient(uint16_t port) {
  testsupport::TempDir dir("sudoku-ws-client");
  testsupport::WriteFile(dir / "client.py", kWsTunnelClient);
  auto a = newTunnelAuth(kInteropKey, 0s);
  const std::string token = a->token("ws", "GET", "/ws", tunnelClock::now());
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws?auth=" + token + "&ed=AQI";
  return RunCommand(std::string(testsupport::kPython3) + " -u " + (dir / "client.py").string() + " '" + url + "' " +
                    token + " 2>&1");
}

TEST(SudokuTunnelInterop, WebSocketTunnel) {
  if (!testsupport::HaveProgram(testsupport::kPython3)) GTEST_SKIP() << "python3 missing";
  auto srv = StartInteropServer(true);
  const std::string expected = "early=ZWQC\necho ok\necho ok\npong ok\n";
  EXPECT_EQ(RunWsClient(srv->Port()), expected);
  if (!testsupport::HaveProgram(testsupport::kNginxBin)) GTEST_SKIP() << "nginx missing";
  NginxFront front;
  ASSERT_TRUE(front.Start(srv->Port(), false)) << front.nginx.Log();
  EXPECT_EQ(RunWsClient(front.port), expected);
  (void)srv->l->Close();
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
