// Full Sudoku handshakes per second over loopback TCP, both halves in this
// process (1 and 3 tables), beside OpenSSL TLS 1.3 handshakes (X25519, a
// P-256 certificate that the client verifies) in the same run; and opening a
// stream of an established multiplexed session (alone, and with its first
// byte echoed).
#include "common/async.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/certs.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/mux.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace krav;

// Operations per iteration, run one after another in one task: the hop from
// the benchmark's thread into the runtime is paid once per batch.
constexpr int kBatch = 20;
using namespace krav::transport::sudoku;

// Client and server each call this with the same count and so derive matching tables: a count of 3
// gives the keys "bench key0", "bench key1" and "bench key2" on both sides.
ProtocolConfig Config(int tables) {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = "bench key";
  for (int i = 0; i < tables; ++i)
    cfg.Tables.push_back(*NewTableWithCustom("bench key" + std::to_string(i), "prefer_entropy", ""));
  cfg.ServerAddress = "example.com:443";
  cfg.DisableHTTPMask = true;
  return cfg;
}

struct SudokuServer : std::enable_shared_from_this<SudokuServer> {
  std::shared_ptr<net::socket::TcpListener> l;
  ProtocolConfig cfg;
  // One instance serves all connections of a server, so each handshake is checked against the same
  // state.
  handshakeReplayProtector replay;
  bool mux = false;

  // Sends back exactly the bytes each read returned, not the whole buffer, and closes the stream
  // once either direction fails.
  static awaitable<void> Echo(StreamConnPtr s) {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n.ok()) break;
      if (!(co_await s->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
    }
    (void)s->Close();
  }
  // Tasks hold the server, so it outlives them.
  static awaitable<void> serve(std::shared_ptr<SudokuServer> self, StreamConnPtr raw) {
    // The handshake gets raw pointers into the server object. The self parameter lives in the
    // coroutine frame and keeps them valid across every suspension, even after the benchmark has
    // let go of its own reference.
    auto hs = co_await ServerHandshake(raw, &self->cfg, {}, &self->replay);
    if (!hs.ok()) {
      (void)raw->Close();
      co_return;
    }
    // In handshake-only mode the connection has served its purpose here, so it is closed without
    // reading a session.
    if (!self->mux) {
      (void)hs.conn->Close();
      co_return;
    }
    // The session's opening has to be read before the multiplexer takes over the connection, and
    // the multiplexer is then given the connection that the session returns.
    auto s = co_await ReadServerSession(hs.conn, &hs.meta);
    if (!s.ok()) co_return;
    auto srv = AcceptMultiplexServer(s->Conn);
    for (;;) {
      auto a = co_await (*srv)->AcceptTCP();
      if (!a.ok()) break;
      // Each stream echoes in its own task, so a stream that waits for data does not hold up the
      // next accept.
      Spawn(Echo(a->stream), "bench echo");
    }
  }
  // Runs until Accept fails, which is how Stop ends it, and then drops its reference to the
  // server.
  static awaitable<void> loop(std::shared_ptr<SudokuServer> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c.ok()) co_return;
      Spawn(serve(self, *c), "bench serve");
    }
  }
  SudokuServer(int tables, bool m) : cfg(Config(tables)), mux(m) {
    l = *net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  }
  // The accept loop is started here and not in the constructor, because it needs a shared pointer
  // and none exists until make_shared has returned.
  static std::shared_ptr<SudokuServer> Start(int tables, bool mux) {
    auto s = std::make_shared<SudokuServer>(tables, mux);
    Spawn(loop(s), "bench accept");
    return s;
  }
  // Closes the listener only; connections already accepted run on to their own end.
  void Stop() { (void)l->Close(); }
  AddrPort Addr() { return *l->Addr()->GetAddrPort(); }
};

// The configuration is taken by value so that the pointer passed to ClientHandshake stays valid in
// this frame. Each round counts the TCP connect and the close as well as the handshake, and the
// first error ends the batch.
awaitable<Status> OneSudoku(AddrPort to, ProtocolConfig cfg) {
  for (int i = 0; i < kBatch; ++i) {
    auto raw = co_await net::socket::TcpConn::Connect(to);
    if (!raw.ok()) co_return raw.error();
    auto rc = co_await ClientHandshake(*raw, &cfg);
    if (!rc.ok()) co_return rc.error();
    (void)(*rc)->Close();
  }
  co_return Status();
}

void BM_SudokuHandshake(benchmark::State& state) {
  auto srv = SudokuServer::Start(int(state.range(0)), false);
  ProtocolConfig cfg = Config(int(state.range(0)));
  for (auto _ : state) {
    auto st = RunSync(OneSudoku(srv->Addr(), cfg));
    if (!st.ok()) {
      srv->Stop();
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  srv->Stop();
  // The counter is divided by elapsed time: 100 iterations of 20 handshakes in 4 seconds show as
  // 500 per second.
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()) * kBatch,
                                                      benchmark::Counter::kIsRate);
}

awaitable<Result<std::shared_ptr<MultiplexClient>>> MuxClient(AddrPort to, ProtocolConfig cfg) {
  auto raw = co_await net::socket::TcpConn::Connect(to);
  if (!raw.ok()) co_return raw.error();
  auto rc = co_await ClientHandshake(*raw, &cfg);
  if (!rc.ok()) co_return rc.error();
  co_return co_await StartMultiplexClient(*rc);
}

awaitable<Status> OneStream(std::shared_ptr<MultiplexClient> c) {
  for (int i = 0; i < kBatch; ++i) {
    // The target address is carried to the server but not dialled there, since the server just
    // echoes on the stream.
    auto s = co_await c->Dial(nullptr, "10.0.0.1:80");
    if (!s.ok()) co_return s.error();
    uint8_t b = 'x';
    if (auto n = co_await (*s)->Write(std::span<const uint8_t>(&b, 1)); !n.ok()) co_return n.error();
    // The echoed byte overwrites the one sent. The status is kept and tested only after the close,
    // so the stream is closed on a failed read too.
    Status st = co_await net::ReadFull(**s, std::span<uint8_t>(&b, 1));
    (void)(*s)->Close();
    if (!st.ok()) co_return st;
  }
  co_return Status();
}

// Measures the open alone: it does not wait for any byte from the server before closing the
// stream.
awaitable<Status> DialOnly(std::shared_ptr<MultiplexClient> c) {
  for (int i = 0; i < kBatch; ++i) {
    auto s = co_await c->Dial(nullptr, "10.0.0.1:80");
    if (!s.ok()) co_return s.error();
    (void)(*s)->Close();
  }
  co_return Status();
}

// round: the open and the first byte echoed; else the open alone (the
// stream is usable once Dial returns: its bytes follow the open frame).
void BM_SudokuMuxStreamOpen(benchmark::State& state) {
  const bool round = state.range(0) != 0;
  auto srv = SudokuServer::Start(1, true);
  // The TCP connect, the handshake and the start of the session happen once, before the timed
  // loop, so the iterations pay for streams only.
  auto c = RunSync(MuxClient(srv->Addr(), Config(1)));
  if (!c.ok()) {
    srv->Stop();
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = RunSync(round ? OneStream(*c) : DialOnly(*c));
    if (!st.ok()) {
      srv->Stop();
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  (void)(*c)->Close();
  srv->Stop();
  state.counters["opens/s"] =
      benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

// TLS 1.3 with blocking OpenSSL on both ends: a server thread accepts, the
// benchmark's thread connects; tickets off so that the handshake is all.
void BM_OpenSSLTls13Handshake(benchmark::State& state) {
  auto cert = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* c : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(c, "X25519");
  }
  SSL_CTX_set_num_tickets(sctx, 0);
  SSL_CTX_use_certificate(sctx, cert.cert.get());
  SSL_CTX_use_PrivateKey(sctx, cert.key.get());
  // The server's own certificate goes into the client's store, so that verification can succeed
  // without any system certificates.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), cert.cert.get());
  // An OpenSSL client does not enforce the certificate check by default; with this, SSL_connect
  // fails when the check does.
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 128);
  // The port was left at zero for the kernel to choose. Reading the address back puts the real
  // port into the same structure that the client connects use below.
  socklen_t alen = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
  std::atomic<bool> stop{false};
  // The thread captures locals by reference, so it has to be joined before they go out of scope.
  std::thread server([&] {
    for (;;) {
      int fd = ::accept(ls, nullptr, nullptr);
      // The flag is tested after accept returns because accept blocks; a last connection is what
      // brings the thread here to see it.
      if (fd < 0 || stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
      SSL* s = SSL_new(sctx);
      // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and
      // it is closed separately, here as well as on the client side.
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) SSL_shutdown(s);
      SSL_free(s);
      ::close(fd);
    }
  });
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* c = SSL_new(cctx);
    SSL_set_fd(c, fd);
    SSL_set_tlsext_host_name(c, "localhost");
    // This sets the name checked against the certificate, while the call before it only sends the
    // name to the server. Both are "localhost", which matches the certificate's DNS entry.
    SSL_set1_host(c, "localhost");
    int ok = SSL_connect(c);
    SSL_free(c);
    ::close(fd);
    if (ok != 1) {
      state.SkipWithError("tls handshake failed");
      break;
    }
  }
  // The flag must be set before the wake-up connection is made. In the other order the server
  // could take that connection for a client and block in SSL_accept, and the join would hang.
  stop = true;
  int wake = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The listener and the server context are still in use by the thread until it has ended, so both
  // are released after the join.
  server.join();
  ::close(wake);
  ::close(ls);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OpenSSLTls13Handshake)->UseRealTime()->MinTime(2.0);
// The argument is the number of tables on both sides. Wall time is used because much of the work
// runs outside the benchmark's own thread.
BENCHMARK(BM_SudokuHandshake)->Arg(1)->Arg(3)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SudokuMuxStreamOpen)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
