/*
 * Sets up a CONNECT-IP tunnel over an HTTP/2 stream and adapts it to the IpConn interface.
 * ConnectTunnelH2 parses the URI, dials TLS, starts a session, sends the request and waits for a
 * 200 before it hands the stream to H2IpConn. Packets then travel through CapsuleIpConn, either
 * written directly or collected by QueueNow and sent together by WriteQueued. The session stays
 * open until the tunnel's Closer runs, since closing the packet channel closes the stream alone.
 */
#include "transport/masque/h2.hpp"

#include "net/socket/tcp_conn.hpp"
#include "transport/h2/h2.hpp"
#include "transport/masque/capsule_conn.hpp"
#include "transport/masque/request.hpp"

#include <boost/asio/strand.hpp>

#include <mutex>

namespace krav::transport::masque {

namespace {

constexpr std::string_view kH2LoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

// Forwards to CapsuleIpConn and adds a send queue of ready framed capsules. QueueNow may run on
// several threads under queueMu_, but WriteQueued must not overlap itself or the other writes, as
// writing_ has no lock during the write.
class H2IpConn final : public IpConn {
 public:
  explicit H2IpConn(h2::StreamPtr stream) : stream_(stream), conn_(stream) {}
  Error Close() override { return conn_.Close(); }
  awaitable<Result<std::vector<uint8_t>>> ReadPacket() override { co_return co_await conn_.ReadPacket(); }
  awaitable<Error> ReadPackets(std::vector<std::span<const uint8_t>>& out) override {
    co_return co_await conn_.ReadPackets(out);
  }
  awaitable<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<const uint8_t> packet) override {
    if (Error e = co_await conn_.WritePacket(packet)) co_return e;
    // The empty optional means there is no ICMP answer; a capsule on a stream has no datagram size
    // limit to exceed.
    co_return std::optional<std::vector<uint8_t>>{};
  }
  awaitable<Error> WritePackets(std::span<const std::vector<uint8_t>> packets,
                                std::vector<std::vector<uint8_t>>&) override {
    co_return co_await conn_.WritePackets(packets);
  }
  bool Closed() const override { return conn_.Closed(); }

  bool QueuesNow() const override { return true; }
  bool QueueNow(std::span<const uint8_t> packet) override {
    std::lock_guard l(queueMu_);
    // A stream that does not keep up: more waits than the pump writes in a
    // few turns, and the rest is dropped as a full queue would.
    if (queued_.size() >= kH2QueuedMax) return false;
    // True is returned just for the packet that makes an empty queue non-empty, so a burst asks
    // for one WriteQueued. A full queue, a dropped packet and a queue already waiting all give
    // false.
    const bool first = queued_.empty();
    CapsuleIpConn::AppendCapsule(queued_, packet);
    return first && !queued_.empty();
  }
  awaitable<Error> WriteQueued() override {
    {
      std::lock_guard l(queueMu_);
      writing_.clear();
      // The swap keeps the lock short: new packets go into the other buffer while this one is on
      // its way, and both keep their capacity.
      writing_.swap(queued_);
    }
    co_return co_await conn_.WriteRaw(writing_);
  }

 private:
  // Tested before appending, so the queue can pass 4194304 bytes by one capsule.
  static constexpr size_t kH2QueuedMax = 4 << 20;
  h2::StreamPtr stream_;
  CapsuleIpConn conn_;
  std::mutex queueMu_;
  std::vector<uint8_t> queued_;   // under queueMu_
  std::vector<uint8_t> writing_;  // the one writer's
};

// The lane of the TCP socket at the bottom of conn's layers, which the
// HTTP/2 session runs on.
std::optional<Executor> masqueH2SocketLane(const StreamConnPtr& conn) {
  StreamConnPtr c = conn;
  // The depth bound ends the walk even if the layers form a loop.
  for (int depth = 0; c && depth < 16; ++depth) {
    if (auto* tcp = dynamic_cast<net::socket::TcpConn*>(c.get())) return Executor(asio::make_strand(tcp->Context()));
    c = c->Upstream();
  }
  return std::nullopt;
}

}  // namespace

awaitable<Result<Tunnel>> ConnectTunnelH2(ContextPtr ctx, TlsDialFunc dial, std::string uriTemplate,
                                          std::chrono::seconds pingInterval) {
  auto u = ParseTunnelURI(uriTemplate);
  if (!u) co_return wrapf(u.error(), "failed to dial connect-ip over HTTP/2: {}", u.error());
  auto conn = co_await dial(ctx);
  if (!conn) co_return wrapf(conn.error(), "connect-ip: failed to create client connection: {}", conn.error());
  h2::SessionOptions so;
  so.PingInterval = pingInterval;
  auto session = h2::Session::Client(*conn, so);
  if (!session) {
    (void)(*conn)->Close();
    co_return wrapf(session.error(), "connect-ip: failed to create client connection: {}", session.error());
  }
  h2::SessionPtr s = *session;
  std::optional<Executor> lane = masqueH2SocketLane(*conn);
  // Closes the session on each failure after it started, and swaps a TLS access-denied alert for a
  // message the user can act on.
  auto fail = [&](Error e) -> Error {
    s->Close();
    const std::string text = e.Message();
    if (text.find("tls: access denied") != text.npos) return Error::New(std::string(kH2LoginFailed));
    return wrapf(e, "failed to dial connect-ip over HTTP/2: {}", e);
  };
  h2::Headers head;
  for (auto& [k, v] : H2RequestFields(*u)) head.push_back({k, v});
  auto opened = s->Open(head);
  if (!opened) co_return fail(wrapf(opened.error(), "connect-ip: failed to send request: {}", opened.error()));
  h2::StreamPtr stream = *opened;
  // The dial context bounds the wait for the answer only.
  ContextPtr dialCtx = ctx;
  // Closing the stream is what wakes the wait below when the context ends.
  auto id = dialCtx->OnDone([stream] { (void)stream->Close(); });
  auto response = co_await stream->ResponseHeaders();
  // Removed before the tunnel is handed out; otherwise a later end of the dial context would close
  // a working stream.
  dialCtx->RemoveCallback(id);
  // The stream's error would only show our own close, so the context's reason takes its place.
  if (!response && dialCtx->Done()) response = dialCtx->Err();
  if (!response) co_return fail(wrapf(response.error(), "connect-ip: failed to send request: {}", response.error()));
  // Text that is not a number becomes 0 and fails the range check.
  const int status = std::atoi(h2::Get(*response, ":status").c_str());
  if (status < 200 || status > 299) {
    (void)stream->Close();
    co_return fail(errorf("connect-ip: server responded with {}", status));
  }
  auto ip = std::make_shared<H2IpConn>(stream);
  // Other 2xx answers, such as 204, pass the check above but do not open a tunnel.
  if (status != 200) {
    (void)ip->Close();
    s->Close();
    co_return errorf("failed to dial connect-ip: {}", StatusText(status));
  }
  Tunnel out;
  out.Conn = ip;
  out.Closer = [s] { s->Close(); };
  out.Lane = std::move(lane);
  co_return out;
}

}  // namespace krav::transport::masque
