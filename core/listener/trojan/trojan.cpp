/*
 * Authenticates Trojan client streams by key and hands their requests to the tunnel. New builds
 * the shared Impl and gives the front a handler. Each accepted stream then runs through
 * handleStream, which finds the user, and handleConn, which reads the request and picks TCP, UDP
 * or mux. Mux sub-streams come back into handleConn with a flag that forbids another mux level.
 * Impl is held by shared pointers, so streams still running can outlive the Listener that started
 * them.
 */
#include "listener/trojan/trojan.hpp"

#include "adapter/inbound/builders.hpp"
#include "common/utils/uuid.hpp"
#include "listener/config/mux.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/safety/server_safety.hpp"
#include "net/conn/custom_addr.hpp"
#include "net/conn/io.hpp"
#include "transport/smux/session.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/trojan/server.hpp"
#include "transport/trojan/trojan.hpp"

#include <array>

namespace krav::listener::trojan {

using adapter::inbound::Additions;
namespace socks5 = transport::socks5;

constexpr uint8_t kCmdConnect = transport::trojan::kCommandConnect;
constexpr uint8_t kCmdUDP = transport::trojan::kCommandUDP;

// State shared by the streams of one server. New fills keys, cipher and handler before the front
// exists, and the stream code here just reads them, without a lock.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::TrojanServer config;
  TunnelPtr tunnel;
  safety::SecretTable<std::string> keys;
  transport::shadowsocks::CipherPtr cipher;
  sing::ListenerHandlerPtr handler;
  front::FrontPtr front;

  awaitable<void> handleStream(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound);
  awaitable<void> handleConn(bool inMux, StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound);
  awaitable<void> serveUDP(StreamConnPtr conn, Additions additions);
  awaitable<void> serveMux(StreamConnPtr conn, Additions additions);
};

namespace {

// One association's writes, one packet at a time (replies come from the
// tunnel's tasks).
struct Association {
  // Held by shared pointer from each Packet too, so a late reply still finds a live connection
  // object after serveUDP has returned.
  StreamConnPtr conn;
  AsyncMutex writeMu;
  AddrPtr session;
};

// One datagram from the client, together with the way back for its replies. It shares the
// Association, so packets of one association report the same session address and take the same
// write lock.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Association> a, std::vector<uint8_t> payload)
      : a_(std::move(a)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity. Data() is empty afterwards.
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  AddrPtr LocalAddr() const override { return a_->session; }
  AddrPtr InAddr() const override { return a_->conn->LocalAddr(); }
  // Sends a reply to the client with `from` as its source address. It returns the number of
  // payload bytes written, or the first write error, in which case earlier pieces may already have
  // gone out.
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    if (!from) co_return Result<size_t>(Error::New("address is invalid"));
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Result<size_t>(Error::New("address is invalid"));
    // The lock is held until the last piece is written, so replies from other tasks cannot land
    // between the pieces or inside a packet on the shared stream.
    auto lock = a_->writeMu.Lock();
    auto guard = co_await std::move(lock);
    size_t done = 0;
    // Longer replies go out as several packets, each with the full header.
    do {
      // A reply of 20000 bytes goes out as 8192, 8192 and 3616. The loop tests at the end, so an
      // empty reply still sends one packet with no payload.
      size_t n = std::min(b.size() - done, kMaxUDPPayload);
      auto w = co_await transport::trojan::WritePacket(*a_->conn, addr->Bytes(), b.subspan(done, n));
      if (!w.ok()) co_return w.error();
      done += n;
    } while (done < b.size());
    co_return done;
  }

 private:
  std::shared_ptr<Association> a_;
  std::vector<uint8_t> payload_;
};

// Holds the Impl in its own coroutine frame, since handleConn is a member coroutine and keeps no
// more than a bare `this`. The bound is null because the outer stream's request has already
// completed it.
awaitable<void> serveSubStream(std::shared_ptr<Listener::Impl> impl, StreamConnPtr s, Additions additions) {
  co_await impl->handleConn(true, std::move(s), std::move(additions), nullptr);
}

}  // namespace

awaitable<void> Listener::Impl::serveUDP(StreamConnPtr conn, Additions additions) {
  auto a = std::make_shared<Association>();
  a->conn = conn;
  // Made once per association with a fresh UUID, so two associations from the same client address
  // still get different session names.
  a->session = net::NewCustomAddr("Trojan", utils::NewUUIDV4().String(), conn->RemoteAddr());
  for (;;) {
    auto p = co_await transport::trojan::ReadServerPacket(*conn);
    if (!p.ok()) break;
    auto packet = std::make_shared<Packet>(a, std::move(p->payload));
    // The metadata has to be built before the next line moves the packet away. Moving the payload
    // out of `p` earlier left its target intact.
    Metadata m = adapter::inbound::NewPacket(p->target.Bytes(), *packet, Type::TROJAN, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

awaitable<void> Listener::Impl::serveMux(StreamConnPtr conn, Additions additions) {
  transport::smux::SmuxOptions o;
  o.Version = 1;
  o.MaxFrameSize = kMuxMaxFrameSize;
  o.MaxReceiveBuffer = kMuxReceiveBuffer;
  o.MaxStreamBuffer = kMuxStreamBuffer;
  // Returning here leaves the connection open for the moment; handleStream closes it once
  // handleConn is done.
  if (transport::smux::VerifySmuxOptions(o)) co_return;
  auto session = transport::smux::NewSmuxSession(conn, o, false);
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await session->Accept();
    if (!s.ok()) break;
    Spawn(serveSubStream(self, *s, additions), "trojan mux stream");
  }
  (void)session->Close();
}

// Reads one request and serves it to its end. A sub-stream is closed here on both exits, whereas
// an outer stream is left to handleStream, which holds the carrier connection below any cipher
// layer.
awaitable<void> Listener::Impl::handleConn(bool inMux, StreamConnPtr conn, Additions additions,
                                           safety::FirstRequestBound* bound) {
  auto req = co_await transport::trojan::ReadServerRequest(*conn, inMux);
  if (!req.ok()) {
    if (inMux) (void)conn->Close();
    co_return;
  }
  // Reached just after a request has parsed; a failed read returns above without marking the bound
  // as done.
  if (bound) bound->Done();
  switch (req->command) {
    case kCmdConnect: {
      auto op = handler->HandleSocket(req->target.Bytes(), conn, std::move(additions));
      co_await std::move(op);
      break;
    }
    case kCmdUDP:
      co_await serveUDP(conn, std::move(additions));
      break;
    default:
      // No session inside a session.
      if (!inMux) co_await serveMux(conn, std::move(additions));
      break;
  }
  if (inMux) (void)conn->Close();
}

Listener::~Listener() { (void)Close(); }

// Builds the server in dependency order: bridge, user keys, optional cipher, then the front. An
// error at any step returns before a Listener exists.
Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::TrojanServer settings,
                                                Options options) {
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  impl->tunnel = tunnel;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::TROJAN;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-TROJAN", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  additions = start->additions;
  impl->handler = start->handler;
  for (const auto& u : settings.Users) {
    // The table is indexed by the derived key, not the password, so handleStream can look up the
    // bytes it read from the client directly.
    auto key = transport::trojan::NewKey(u.Password);
    impl->keys.Put(std::span<const uint8_t>(key), u.Username);
  }
  const auto& ss = settings.TrojanSSOption;
  if (ss.Enabled) {
    if (ss.Password.empty()) return Error::New("empty password");
    std::string method = ss.Method.empty() ? "AES-128-GCM" : ss.Method;
    auto c = transport::shadowsocks::PickCipher(method, {}, ss.Password);
    if (!c.ok()) return c.error();
    impl->cipher = *c;
  }

  front::Settings fs = front::SocketSettingsOf(settings, tunnel);
  fs.WsPath = settings.WsPath;
  fs.GrpcServiceName = settings.GrpcServiceName;
  fs.RealityConfig = settings.RealityConfig;
  // Impl owns the front and the front receives this handler, so a strong capture would let the two
  // keep each other alive. Locking the weak pointer for each stream keeps Impl alive just while
  // that stream is served.
  std::weak_ptr<Impl> weak = impl;
  front::ConnHandler serve = [weak](StreamConnPtr c, Additions a, safety::FirstRequestBound* b) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    co_await impl->handleStream(std::move(c), std::move(a), b);
  };
  bool insecure = false;
  // Decides whether a plain socket is acceptable: Shadowsocks passes silently, allow-insecure
  // passes and sets the flag for the warning, anything else is refused. It captures two locals by
  // reference, so it must not be called after New returns.
  front::PlainSocketRule rule = [&settings, &insecure]() -> Error {
    if (settings.TrojanSSOption.Enabled) return {};
    if (settings.AllowInsecure) {
      insecure = true;
      return {};
    }
    return Error::New("disallow using Trojan without both certificates/reality/ss/allow-insecure config");
  };
  auto f = front::Front::New(fs, std::move(serve), additions, rule, "trojan");
  if (!f.ok()) return f.error();
  // Placed after the front's error check, so a server that failed to start gives no warning.
  if (insecure) safety::WarnInsecure("Trojan", options.Name.empty() ? "DEFAULT-TROJAN" : options.Name);
  impl->front = *f;
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<void> Listener::Impl::handleStream(StreamConnPtr conn, Additions additions,
                                             safety::FirstRequestBound* bound) {
  // Kept because `conn` may be replaced by the cipher's wrapper; the final close acts on the
  // stream as it arrived.
  StreamConnPtr received = conn;
  if (cipher) conn = cipher->StreamConn(conn);
  std::array<uint8_t, transport::trojan::KeyLength> key{};
  auto keyRead = co_await net::ReadFull(*conn, key);
  // An unknown key is closed with no answer: there is no fallback.
  const std::string* user = keyRead.ok() ? keys.Find(std::span<const uint8_t>(key)) : nullptr;
  if (user) {
    // A copy with the user name added, so the tunnel sees who opened the flow. Mux sub-streams
    // inherit it, since they carry no key of their own.
    Additions withUser = additions;
    withUser.push_back(adapter::inbound::WithInUser(*user));
    std::array<uint8_t, 2> crlf{};
    // Consumes the two separator bytes after the key, so that handleConn starts reading at the
    // request itself.
    auto sep = co_await net::ReadFull(*conn, crlf);
    if (sep.ok()) co_await handleConn(false, conn, std::move(withUser), bound);
  }
  (void)received->Close();
}

awaitable<void> Listener::HandleConn(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // The local copy keeps the state alive across the await, even if this Listener is destroyed
  // meanwhile.
  auto impl = impl_;
  co_await impl->handleStream(std::move(conn), std::move(additions), bound);
}

Error Listener::Close() {
  // A Listener made around the shared state for one stream owns no socket.
  if (!impl_ || !impl_->front) return {};
  return impl_->front->Close();
}

std::vector<AddrPtr> Listener::AddrList() const { return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{}; }

std::string Listener::Config() const { return config::RecordJSON(impl_->config); }

}  // namespace krav::listener::trojan
