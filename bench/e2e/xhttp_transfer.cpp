// A large download and a large upload through vless over XHTTP (HTTP/2
// with TLS) in each mode, against vless over plain TLS, all to the same
// VLESS test server (another process, one certificate), in one run; and
// vless over XHTTP stream-one on HTTP/3 against a bare QUIC stream between
// our own client and listener. The server process runs the VLESS test
// server behind TLS and, as the connection handler of our XHTTP handler,
// behind the handler's TLS and QUIC fronts; its loopback source writes the
// bytes and closes, its sink reads the upload and answers one byte. Its
// bare QUIC listener does the same on each stream, by the stream's first
// byte ('d' download, 'u' upload).
//
//   build-rel/bench/e2e/krav_e2e_xhttp [down MiB, default 1024] [up MiB, default 256] [runs, default 3]
//
// Prints per path and direction the best throughput, its ratio to plain
// TLS, the client and the server process's CPU seconds per GiB, and the
// median of the runs' own ratios. Packet-up posts with the client's post interval at 1
// ms (the default 30 ms caps a connection at one post size per 30 ms).
// The HTTP/3 row's ratio is to the bare QUIC stream.
// KRAV_BENCH_RUNS=1 prints each run.
//
// KRAV_BENCH_ONLY=NAME[:down|:up] runs only the paths whose name holds
// NAME (e.g. "h3 stream-one", "bare"), in one direction if given, so that
// a profiler attached to either process sees that path alone; the client
// prints the server's pid first. A ratio whose anchor did not run is 0.
#include "adapter/outbound/vless.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/vision_peers.hpp"
#include "testing/xhttp_front.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/quic/quic.hpp"
#include "transport/xhttp/h3.hpp"

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;

// Goes into the JSON of each adapter that xhttpBenchAdapter builds, so the vless rows all present
// the same user to the server.
const std::string kBenchUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The VLESS request goes out with the client's first bytes: a download
// starts with one byte.
awaitable<void> xhttpBenchWrite(StreamConnPtr c, size_t n) {
  // Every chunk is this same zero-filled 64 KiB buffer, so making data costs the source nothing
  // during the timed transfer.
  std::vector<uint8_t> b(64 * 1024, 0);
  // Waits for the single byte that downloadThrough sends; if the client goes away before it
  // arrives, the connection is closed with nothing written.
  if (!(co_await c->Read(std::span<uint8_t>(b.data(), 1))).ok()) {
    (void)c->Close();
    co_return;
  }
  while (n > 0) {
    // The last chunk is cut to what is left: with n at 100000 the writes are 65536 and then 34464
    // bytes. A size of 0 skips the loop and just closes.
    size_t k = std::min(n, b.size());
    if (!(co_await c->Write(std::span<const uint8_t>(b.data(), k))).ok()) break;
    n -= k;
  }
  (void)c->Close();
}

// Reads until n bytes have come in, then confirms with one byte. The client's upload timing ends
// on that byte, so it covers arrival here and not just handing data to the local stack.
awaitable<void> xhttpBenchSink(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    got += *r;
  }
  const uint8_t ack[1] = {'k'};
  // A short upload gets no byte: the connection is closed and the client's wait for the answer
  // fails instead of counting as a finished transfer.
  if (got >= n) (void)co_await c->Write(ack);
  (void)c->Close();
}

// Serves both loopback listeners, with the flag choosing sink or source. Each connection runs as
// its own task on its own strand, so a long transfer doesn't hold up the next accept. The first
// accept error ends the loop.
awaitable<void> xhttpBenchAccept(std::shared_ptr<net::socket::TcpListener> l, size_t n, bool sink) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    if (sink) SpawnOn(net::socket::ConnStrand(*c), xhttpBenchSink(*c, n), "bench sink");
    else SpawnOn(net::socket::ConnStrand(*c), xhttpBenchWrite(*c, n), "bench source");
  }
}

namespace quic = transport::quic;

// The bare QUIC stream's windows: those of the QUIC bulk benchmark.
quic::Config xhttpBenchQuicConfig() {
  // 6 MiB per stream and 15 MiB per connection to begin with, with limits of 16 and 24 MiB. The
  // bare client dials with these values and the bare listener starts from them, so both ends of
  // the reference path agree.
  quic::Config cfg;
  cfg.InitialStreamWindow = 6 << 20;
  cfg.InitialConnWindow = 15 << 20;
  cfg.MaxStreamWindow = 16 << 20;
  cfg.MaxConnWindow = 24 << 20;
  return cfg;
}

// The server end of one bare stream. The first byte picks the direction and isn't part of the
// payload; a byte other than 'd' is taken as an upload. An early return on an error skips the
// closing steps below.
awaitable<void> xhttpBenchQuicStream(quic::StreamPtr s, size_t down, size_t up) {
  std::vector<uint8_t> b(64 * 1024, 0);
  auto first = co_await s->Read(std::span<uint8_t>(b.data(), 1));
  // A stream that ends or fails before its direction byte is dropped without an answer.
  if (!first.ok() || *first != 1) co_return;
  if (b[0] == 'd') {
    size_t n = down;
    while (n > 0) {
      size_t k = std::min(n, b.size());
      if (!(co_await s->Write(std::span<const uint8_t>(b.data(), k))).ok()) co_return;
      n -= k;
    }
  } else {
    // Starts from zero after the direction byte, matching the client, which sends that byte in a
    // write of its own and then exactly the payload size.
    size_t got = 0;
    while (got < up) {
      auto r = co_await s->Read(b);
      if (!r.ok()) co_return;
      got += *r;
    }
    const uint8_t ack[1] = {'k'};
    (void)co_await s->Write(ack);
  }
  (void)s->CloseWrite();
  // The stream goes when this returns: what is still unsent would go with
  // it, so wait for the client to finish.
  while ((co_await s->Read(b)).ok()) {
  }
}

// Hands each accepted connection to the XHTTP handler on that connection's own executor, and stops
// at the first accept error.
awaitable<void> xhttpBenchH3Accept(quic::ListenerPtr l, transport::xhttp::ServerHandlerPtr h) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c.ok()) co_return;
    SpawnOn((*c)->GetExecutor(), transport::xhttp::ServeH3(*c, h), "bench h3 conn");
  }
}

// Binds a loopback UDP socket on a port the system picks, which the caller reads back through
// Addr(). With a handler the listener runs it for each stream; with an empty one, as for HTTP/3,
// the caller must accept connections itself.
Result<quic::ListenerPtr> xhttpBenchQuicListener(const std::string& cert, const std::string& key, std::string alpn,
                                                 quic::Config cfg,
                                                 std::function<awaitable<void>(quic::StreamPtr)> handler) {
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!pc.ok()) return pc.error();
  quic::Listener::Options o;
  o.CertificatePEM = cert;
  o.KeyPEM = key;
  o.ALPN = {std::move(alpn)};
  o.Transport = cfg;
  if (handler) return quic::Listener::Listen(*pc, o, std::move(handler));
  return quic::Listener::Listen(*pc, o);
}

// A file that can't be opened gives an empty string, not an error. The client relies on this: with
// no ports file the parse finds no numbers and the run stops with a message.
std::string xhttpBenchRead(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child process's main. It expects the directory with the certificate files and the two sizes
// in bytes, not MiB. On a failed set-up it returns before the ports file exists, which the parent
// notices when its wait runs out.
int serve(char** argv) {
  const std::filesystem::path dir = argv[2];
  const size_t down = std::strtoull(argv[3], nullptr, 10), up = std::strtoull(argv[4], nullptr, 10);
  log::SetLevel(log::LogLevel::SILENT);
  const std::string cert = xhttpBenchRead(dir / "leaf.pem"), key = xhttpBenchRead(dir / "key.pem");
  VisionServer::Options tlsOpts;
  tlsOpts.certPem = cert;
  tlsOpts.keyPem = key;
  VisionServer overTLS(tlsOpts);
  // Built without a certificate because the XHTTP fronts end TLS or QUIC themselves and pass it
  // streams that are already decrypted.
  VisionServer behindXhttp(VisionServer::Options{});
  transport::xhttp::ServerOptions o;
  o.Config.Path = "/x";
  // The handler keeps a plain pointer to a local object. That holds because this function doesn't
  // return once the accept loops are running.
  VisionServer* v = &behindXhttp;
  o.Handler = [v](StreamConnPtr c) { return v->ServeConn(std::move(c)); };
  auto h = transport::xhttp::ServerHandler::New(o);
  if (!h.ok()) return 1;
  XhttpFront front(*h, XhttpFront::Kind::TLS, cert, key);
  auto source = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  auto sink = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  if (!source.ok() || !sink.ok()) return 1;
  // The null handler selects the listener form whose connections are taken by xhttpBenchH3Accept,
  // so the XHTTP code drives them and not a per-stream callback.
  auto h3 = xhttpBenchQuicListener(cert, key, "h3", transport::xhttp::H3ServerSettings(), nullptr);
  quic::Config bareCfg = xhttpBenchQuicConfig();
  // Set on the listener's copy alone; the dialling side uses the shared configuration as it is.
  bareCfg.PeerStreams = 100;
  auto bare = xhttpBenchQuicListener(cert, key, "krav-bench", bareCfg, [down, up](quic::StreamPtr st) {
    return xhttpBenchQuicStream(std::move(st), down, up);
  });
  if (!h3.ok() || !bare.ok()) return 1;
  Spawn(xhttpBenchAccept(*source, down, false), "bench source accept");
  Spawn(xhttpBenchAccept(*sink, up, true), "bench sink accept");
  Spawn(xhttpBenchH3Accept(*h3, *h), "bench h3 accept");
  // The order of the six ports is a contract with the sscanf in main: plain TLS, XHTTP over TLS,
  // source, sink, HTTP/3, bare QUIC. Swapping two would send a row to the wrong server with no
  // parse error.
  WriteFile(dir / "ports.tmp", fmt::format("{} {} {} {} {} {}\n", overTLS.Port(), front.Port(),
                                           (*source)->Addr()->GetAddrPort()->port,
                                           (*sink)->Addr()->GetAddrPort()->port,
                                           (*h3)->Addr()->GetAddrPort()->port, (*bare)->Addr()->GetAddrPort()->port));
  // The parent polls for the final name. A rename within one directory is atomic, so it sees
  // either no file or a complete one, not half a line of ports.
  std::filesystem::rename(dir / "ports.tmp", dir / "ports");
  // The servers and listeners are locals of this function, so returning would tear them down under
  // running transfers.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The destination carried inside the vless request. It is the loopback source or sink, which the
// server process reaches on its own machine, so no outside network is part of the figures.
Metadata xhttpBenchTarget(uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// Dials a new connection per call, so handshakes are part of the measured time. It returns the
// bytes read, which main compares with the size it asked for.
awaitable<Result<size_t>> downloadThrough(std::shared_ptr<adapter::outbound::Vless> a, uint16_t src, size_t want) {
  auto m = xhttpBenchTarget(src);
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  std::vector<uint8_t> b(64 * 1024);
  // Carries the request header to the server and releases xhttpBenchWrite, which is waiting for
  // one byte. Without it both ends would sit in a read.
  if (auto w = co_await (*c)->Write(std::span<const uint8_t>(b.data(), 1)); !w.ok()) co_return w.error();
  size_t got = 0;
  while (got < want) {
    auto n = co_await (*c)->Read(b);
    if (!n.ok()) {
      (void)(*c)->Close();
      // The count shows how far a broken transfer got, which tells a failed start from a cut in
      // mid-stream.
      co_return wrapf(n.error(), "after {} bytes", got);
    }
    got += *n;
  }
  (void)(*c)->Close();
  co_return got;
}

// Sends the bytes and then waits for the sink's answer, so success means that the far end has read
// the whole upload.
awaitable<Result<size_t>> uploadThrough(std::shared_ptr<adapter::outbound::Vless> a, uint16_t sink, size_t size) {
  auto m = xhttpBenchTarget(sink);
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  std::vector<uint8_t> b(64 * 1024, 1);
  size_t sent = 0;
  while (sent < size) {
    size_t k = std::min(size - sent, b.size());
    auto w = co_await (*c)->Write(std::span<const uint8_t>(b.data(), k));
    if (!w.ok()) {
      (void)(*c)->Close();
      co_return w.error();
    }
    sent += k;
  }
  // Without this wait the clock would stop while the last chunks were still in buffers on the way,
  // and paths with more buffering would look faster.
  uint8_t ack[1];
  auto r = co_await (*c)->Read(ack);
  (void)(*c)->Close();
  if (!r.ok()) co_return r.error();
  co_return sent;
}

// The extra text is pasted straight after the last fixed JSON field, so it must be empty or begin
// with a comma. A failed step gives a null pointer, which main checks for all rows before it times
// anything.
std::shared_ptr<adapter::outbound::Vless> xhttpBenchAdapter(uint16_t port, const std::string& extra) {
  // Doubled braces are fmt's escape for literal ones, so the closing run of three is the end of
  // the placeholder for the extra text plus the object's own brace.
  auto entry = structure::ParseJSON(fmt::format(
      R"({{"name":"bench","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","tls":true,"servername":"localhost"{}}})",
      port, kBenchUUID, extra));
  if (!entry.ok()) return nullptr;
  adapter::outbound::VlessOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) return nullptr;
  auto a = adapter::outbound::NewVless(option);
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

// Bridges the plain main thread to the coroutines: it starts the operation on a lane and blocks
// until the result is there. Don't call it from a lane, since the blocked thread could be the one
// the operation needs.
template <class T>
T OnLane(awaitable<T> op) {
  auto f = asio::co_spawn(asio::make_strand(runtime::NextLane()), std::move(op), asio::use_future);
  return f.get();
}

// Takes a copy, so sorting leaves the caller's order of runs alone. An even count gives the upper
// of the two middle values: 0.8, 0.9, 1.0, 1.1 gives 1.0. No values gives 0.
double xhttpBenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One transfer over a fresh QUIC connection to the bare listener, on the
// connection's own lane.
awaitable<Result<size_t>> xhttpBenchBareTransfer(quic::ConnPtr c, int dirn, size_t size) {
  auto st = co_await c->OpenStream(Context::Background());
  if (!st.ok()) co_return st.error();
  quic::StreamPtr s = *st;
  // One buffer serves for the direction byte, the upload payload and the download reads. The
  // direction byte stays at the front of each upload chunk, which doesn't matter because the
  // server just counts bytes.
  std::vector<uint8_t> b(64 * 1024, 1);
  b[0] = dirn == 0 ? 'd' : 'u';
  if (auto w = co_await s->Write(std::span<const uint8_t>(b.data(), 1)); !w.ok()) co_return w.error();
  size_t done = 0;
  if (dirn == 0) {
    while (done < size) {
      auto n = co_await s->Read(b);
      if (!n.ok()) co_return wrapf(n.error(), "after {} bytes", done);
      done += *n;
    }
  } else {
    // The direction byte isn't counted, so the result equals the requested size, as main demands.
    while (done < size) {
      size_t k = std::min(size - done, b.size());
      auto w = co_await s->Write(std::span<const uint8_t>(b.data(), k));
      if (!w.ok()) co_return w.error();
      done += k;
    }
    uint8_t ack[1];
    // As in uploadThrough, the answer byte makes the timing run until the server has read
    // everything.
    auto r = co_await s->Read(ack);
    if (!r.ok()) co_return r.error();
  }
  (void)s->Close();
  co_return done;
}

// Dials, transfers and closes in one blocking call, so the QUIC handshake is timed here just as
// the dial is in the vless rows.
Result<size_t> xhttpBenchBare(uint16_t port, int dirn, size_t size) {
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!pc.ok()) return pc.error();
  auto tls = std::make_shared<component::tls::Config>();
  tls->ServerName = "localhost";
  // Must be the same protocol name the bare listener offers, or the handshake has nothing to agree
  // on.
  tls->NextProtos = {"krav-bench"};
  auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
  if (!cfg.ok()) return cfg.error();
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  auto c = OnLane(quic::Conn::Dial(Context::Background(), *pc, remote, *cfg, xhttpBenchQuicConfig()));
  if (!c.ok()) return c.error();
  auto f = asio::co_spawn((*c)->GetExecutor(), xhttpBenchBareTransfer(*c, dirn, size), asio::use_future);
  // The result is awaited before the connection is closed, since closing first would cut the
  // running transfer.
  auto got = f.get();
  (void)(*c)->CloseWithError(0, "");
  return got;
}

// One measured path with its results. The arrays and the transfer's argument share one index: 0 is
// download, 1 is upload.
struct Row {
  std::string name;
  std::function<Result<size_t>(int dirn)> transfer;
  // An index and not a pointer, because the vector of rows may move its elements as it grows. A
  // reference row names itself and so gets a ratio of 1.
  size_t anchor = 0;  // the row this one is compared with
  // The large start values lose to the first real measurement in std::min, so no special case is
  // needed for the first run.
  double bestSecs[2] = {1e9, 1e9}, bestCpu[2] = {1e9, 1e9}, bestServerCpu[2] = {1e9, 1e9};
  std::vector<double> ratios[2];  // against the same run's anchor
  // Kept so that main can detect a failed set-up and close the adapter at the end; the bare QUIC
  // row has none.
  std::shared_ptr<adapter::outbound::Vless> adapter;
};

}  // namespace

int main(int argc, char** argv) {
  // The same binary plays both parts: main starts itself again with this word, the directory and
  // the two sizes.
  if (argc >= 5 && std::string(argv[1]) == "serve") return serve(argv);
  const size_t downMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t upMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  // The shift turns MiB into bytes: the default 1024 becomes 1073741824 and 256 becomes 268435456.
  const size_t sizes[2] = {downMiB << 20, upMiB << 20};

  TempDir dir("krav-e2e-xhttp");
  TestPKI pki(dir.path());
  // The leaf comes first and the CA after it, the order in which TLS servers expect a chain.
  WriteFile(dir / "leaf.pem", pki.leaf.certPem + pki.ca.certPem);
  WriteFile(dir / "key.pem", pki.leaf.keyPem);
  char self[4096] = {};
  // readlink adds no terminator, so one byte is held back from the zeroed buffer to keep the path
  // a valid string.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  if (!server.Start({self, "serve", dir.path().string(), std::to_string(sizes[0]), std::to_string(sizes[1])},
                    (dir / "server.log").string())) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  // Gives the server up to 200 waits of 50 ms, about ten seconds, to write its ports.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "ports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsigned tlsPort = 0, xhttpPort = 0, srcPort = 0, sinkPort = 0, h3Port = 0, barePort = 0;
  if (std::sscanf(xhttpBenchRead(dir / "ports").c_str(), "%u %u %u %u %u %u", &tlsPort, &xhttpPort, &srcPort,
                  &sinkPort, &h3Port, &barePort) != 6) {
    std::fprintf(stderr, "no ports from the server\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::SILENT);
  // The test CA is added before the adapters and the bare client are set up, so that they can
  // verify the server's certificate.
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);

  std::vector<Row> rows;
  // Builds a row whose transfer holds copies of the adapter pointer, ports and sizes, so it can be
  // called later from the vector without reference to this scope.
  auto vlessRow = [&](std::string name, std::shared_ptr<adapter::outbound::Vless> a, size_t anchor) {
    Row r;
    r.name = std::move(name);
    r.adapter = a;
    r.anchor = anchor;
    const uint16_t src = uint16_t(srcPort), snk = uint16_t(sinkPort);
    r.transfer = [a, src, snk, sizes](int dirn) {
      return dirn == 0 ? OnLane(downloadThrough(a, src, sizes[0])) : OnLane(uploadThrough(a, snk, sizes[1]));
    };
    rows.push_back(std::move(r));
  };
  // Must stay the first row: the three XHTTP rows over TLS name row 0 as their anchor.
  vlessRow("plain TLS", xhttpBenchAdapter(uint16_t(tlsPort), ""), 0);
  for (const char* mode : {"stream-one", "stream-up", "packet-up"})
    vlessRow(std::string("xhttp ") + mode,
             xhttpBenchAdapter(uint16_t(xhttpPort),
                               fmt::format(R"(,"network":"xhttp","xhttp-opts":{{"path":"/x","mode":"{}",)"
                                           R"("sc-min-posts-interval-ms":"1"}})",
                                           mode)),
             0);
  {
    Row bare;
    bare.name = "bare QUIC stream";
    // The size before the push is this row's own index, 4 here. The HTTP/3 row that follows passes
    // size minus one, which is 4 again, so the two must stay next to each other.
    bare.anchor = rows.size();
    const uint16_t port = uint16_t(barePort);
    bare.transfer = [port, sizes](int dirn) { return xhttpBenchBare(port, dirn, sizes[dirn]); };
    rows.push_back(std::move(bare));
  }
  vlessRow("xhttp h3 stream-one",
           xhttpBenchAdapter(uint16_t(h3Port),
                             R"(,"alpn":["h3"],"network":"xhttp","xhttp-opts":{"path":"/x","mode":"stream-one"})"),
           rows.size() - 1);
  for (const auto& r : rows)
    if (!r.transfer || (r.name != "bare QUIC stream" && !r.adapter)) return 1;
  // One path (and direction) alone, for a profiler.
  std::string only = std::getenv("KRAV_BENCH_ONLY") ? std::getenv("KRAV_BENCH_ONLY") : "";
  bool dirOn[2] = {true, true};
  // The last colon splits name from direction: "bare:up" leaves "bare" and turns download off.
  // ":down" leaves an empty name, which keeps all paths, while another word after the colon turns
  // both directions off.
  if (auto colon = only.rfind(':'); colon != std::string::npos) {
    const std::string d = only.substr(colon + 1);
    dirOn[0] = d == "down";
    dirOn[1] = d == "up";
    only.resize(colon);
  }
  std::vector<bool> on(rows.size(), true);
  if (!only.empty()) {
    // A substring match, so "stream-one" picks both the HTTP/2 and the HTTP/3 row. Adding "h3"
    // narrows it to one.
    for (size_t i = 0; i < rows.size(); ++i) on[i] = rows[i].name.find(only) != std::string::npos;
    std::fprintf(stderr, "server pid %d\n", int(server.Pid()));
  }

  for (int run = 0; run < runs; ++run) {
    for (int dirn = 0; dirn < 2; ++dirn) {
      if (!dirOn[dirn]) continue;
      // A fresh set for each run and direction. An entry left at 0 marks a path that didn't run,
      // which makes a ratio against it 0.
      std::vector<double> secs(rows.size(), 0.0);
      // Alternate the order of the paths from run to run.
      for (size_t k = 0; k < rows.size(); ++k) {
        // With six rows, even runs go 0 to 5 and odd runs 5 to 0, so a slow drift of the machine
        // doesn't favour the same path each time.
        size_t i = run % 2 == 0 ? k : rows.size() - 1 - k;
        Row& row = rows[i];
        if (!on[i]) continue;
        // Both counters are running totals, so the cost of one transfer is the difference between
        // readings taken just before and just after it.
        double cpu0 = CpuSeconds(), serverCpu0 = GroupCpuSeconds(server.Pid());
        auto t0 = std::chrono::steady_clock::now();
        auto got = row.transfer(dirn);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = CpuSeconds() - cpu0, serverCpu = GroupCpuSeconds(server.Pid()) - serverCpu0;
        // A transfer with the wrong byte count is treated like an error and ends the whole run,
        // since its time couldn't be compared with the others.
        if (!got.ok() || *got != sizes[dirn]) {
          std::fprintf(stderr, "%s %s: %s\n", row.name.c_str(), dirn == 0 ? "down" : "up",
                       got.ok() ? fmt::format("{} bytes", *got).c_str() : got.error().Message().c_str());
          return 1;
        }
        secs[i] = s;
        // Time, client CPU and server CPU each keep their own minimum, so the three figures
        // printed for a row may come from different runs.
        row.bestSecs[dirn] = std::min(row.bestSecs[dirn], s);
        row.bestCpu[dirn] = std::min(row.bestCpu[dirn], cpu);
        row.bestServerCpu[dirn] = std::min(row.bestServerCpu[dirn], serverCpu);
        if (std::getenv("KRAV_BENCH_RUNS"))
          std::fprintf(stderr, "run %d %s %s: %.3f s, %.3f CPU s, server %.3f CPU s\n", run, row.name.c_str(),
                       dirn == 0 ? "down" : "up", s, cpu, serverCpu);
      }
      // Done after all paths have finished, because on odd runs a row is measured before its
      // anchor. An anchor time of 2 s against 2.5 s for the row gives 0.8, so above 1 means faster
      // than the anchor.
      for (size_t i = 0; i < rows.size(); ++i)
        if (on[i]) rows[i].ratios[dirn].push_back(secs[rows[i].anchor] / secs[i]);
    }
  }
  for (int dirn = 0; dirn < 2; ++dirn) {
    if (!dirOn[dirn]) continue;
    const size_t mib = dirn == 0 ? downMiB : upMiB;
    // Scales CPU time to a common unit: 256 MiB is 0.25 GiB, so 0.1 CPU seconds prints as 0.4 per
    // GiB.
    const double gib = double(sizes[dirn]) / double(1ull << 30);
    std::printf("%zu MiB %s through the VLESS test server (its own process), best of %d\n", mib,
                dirn == 0 ? "down" : "up", runs);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!on[i]) continue;
      const Row& r = rows[i];
      // The first ratio compares the best times of the two rows, perhaps from different runs; the
      // median uses pairs from the same run. A wide gap between them hints at noisy runs.
      std::printf(
          "  %-20s %8.1f MiB/s  ratio %.3f to %-16s (median of runs %.3f)  client CPU %.3f s/GiB  server %.3f\n",
          r.name.c_str(), double(mib) / r.bestSecs[dirn],
          on[r.anchor] ? rows[r.anchor].bestSecs[dirn] / r.bestSecs[dirn] : 0.0, rows[r.anchor].name.c_str(),
          xhttpBenchMedian(r.ratios[dirn]), r.bestCpu[dirn] / gib, r.bestServerCpu[dirn] / gib);
    }
  }
  for (auto& r : rows)
    if (r.adapter) (void)r.adapter->Close();
  return 0;
}
