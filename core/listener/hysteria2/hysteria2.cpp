/*
 * Runs a Hysteria2 server over one or more UDP addresses and hands its traffic to a sing handler.
 * New checks the settings first and opens sockets last; for each address it then starts an accept
 * loop that passes connections to a protocol server. That server calls back through DialTCP and
 * ListenUDP. A stream becomes a pipe with the handler on its far end, and a UDP session becomes
 * two queues that an engine side and a tunnel side use crosswise. Both run in spawned tasks that
 * share ownership of what they use.
 */
#include "listener/hysteria2/hysteria2.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/async.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "common/utils/bps.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "component/tls/server.hpp"
#include "listener/hysteria2/masquerade_serve.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/sing/handler.hpp"
#include "net/deadline/pipe.hpp"
#include "net/sockopt/reuseaddr.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/hysteria2/obfs.hpp"
#include "transport/hysteria2/server.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/quic.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace krav::listener::hysteria2 {

using adapter::inbound::Additions;
namespace th = transport::hysteria2;
namespace quic = transport::quic;

namespace {

// One direction of a UDP session: datagrams queued by one side, awaited
// by the other; closing wakes every waiter.
template <class T>
class Hy2Queue {
 public:
  // An item pushed after Close is dropped silently, so senders get no error from a closed queue.
  void Push(T item) {
    {
      // The lock ends before the semaphore is released, so a reader woken by it does not run into
      // a mutex still held here.
      std::lock_guard l(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    sem_.Release();
  }
  // Each queued item carries one permit and Close adds one more, so items queued before Close are
  // still delivered. With two items and then Close there are three permits: two calls return the
  // items, and the third finds the queue empty and reports closed.
  awaitable<Result<T>> Pop() {
    if (auto st = co_await sem_.Acquire(); !st.ok()) co_return st.error();
    std::lock_guard l(mu_);
    // A permit without an item can only come from Close. It is put back at once, so it passes from
    // waiter to waiter and later calls fail instead of hanging.
    if (items_.empty()) {
      sem_.Release();  // keep waking the others
      co_return ErrClosed();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  // Only the first call releases a permit; Pop keeps that single one in circulation.
  void Close() {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    sem_.Release();
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  AsyncSemaphore sem_{0};
};

struct Hy2Datagram {
  std::vector<uint8_t> data;
  std::string address;
};

// The two ends of one UDP session: the engine sends to and receives from
// the tunnel's flow, which reads and writes the other way round.
struct Hy2Session {
  Hy2Queue<Hy2Datagram> toTunnel, toClient;
  // Ends both directions, so closing from either end also wakes a reader waiting on the other one.
  void Close() {
    toTunnel.Close();
    toClient.Close();
  }
};

// The engine's end: Send fills toTunnel and Receive drains toClient. Hy2TunnelFlow uses the same
// two queues the other way round, and swapping them in one class only would make a side read its
// own datagrams.
class Hy2EngineTarget final : public th::UdpTarget {
 public:
  explicit Hy2EngineTarget(std::shared_ptr<Hy2Session> s) : s_(std::move(s)) {}
  awaitable<Error> Send(std::span<const uint8_t> data, const std::string& address) override {
    // The bytes are copied because the span belongs to the caller, while the datagram may wait in
    // the queue after Send has returned.
    s_->toTunnel.Push({std::vector<uint8_t>(data.begin(), data.end()), address});
    co_return Error{};
  }
  awaitable<Result<Packet>> Receive() override {
    auto d = co_await s_->toClient.Pop();
    if (!d.ok()) co_return d.error();
    co_return Packet{std::move(d->data), std::move(d->address)};
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<Hy2Session> s_;
};

void hy2SetDestination(std::string_view address, AddrPort& ap, std::string& host) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return;
  uint16_t port = 0;
  for (char c : hp->second) port = uint16_t(port * 10 + (c - '0'));
  ap.port = port;
  if (auto ip = IpAddr::Parse(hp->first); ip.ok())
    ap.addr = ip->Unmap();
  else
    host = std::string(hp->first);
}

class Hy2TunnelFlow final : public sing::PacketConn {
 public:
  explicit Hy2TunnelFlow(std::shared_ptr<Hy2Session> s) : s_(std::move(s)) {}
  awaitable<Result<Datagram>> ReadPacket() override {
    auto d = co_await s_->toTunnel.Pop();
    if (!d.ok()) co_return d.error();
    Datagram out;
    out.payload = std::move(d->data);
    // The destination is worked out per datagram, since one session may send to many addresses.
    hy2SetDestination(d->address, out.destination, out.host);
    co_return out;
  }
  // Reports the full size as soon as the datagram is queued; it says nothing about delivery to the
  // client. The sender's address is unmapped first, so an IPv4 peer seen through an IPv6 socket is
  // reported in its IPv4 form.
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    AddrPort src{from.addr.Unmap(), from.port};
    s_->toClient.Push({std::vector<uint8_t>(b.begin(), b.end()), src.String()});
    co_return b.size();
  }
  void SetReadDeadline(TimePoint) override {}  // the engine ends idle sessions
  Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<Hy2Session> s_;
};

// Runs as a spawned task, so its arguments are taken by value and live in the coroutine's own
// frame. The connection is closed whatever result the handler gives, which ends the relay on the
// engine's side of the pipe.
awaitable<void> hy2ServeStream(sing::ListenerHandlerPtr h, StreamConnPtr conn, std::string address,
                               std::string user) {
  sing::ConnMetadata cm;
  hy2SetDestination(address, cm.Destination, cm.DestinationHost);
  cm.User = std::move(user);
  auto op = h->NewConnection(Context::Background(), conn, std::move(cm));
  (void)co_await std::move(op);
  (void)conn->Close();
}

// Only the user goes into the metadata, because the destinations arrive with the single datagrams.
// Closing the session once the handler is done makes a Receive that is waiting on the engine's
// side fail instead of waiting on.
awaitable<void> hy2ServeSession(sing::ListenerHandlerPtr h, std::shared_ptr<Hy2Session> s, std::string user) {
  auto flow = std::make_shared<Hy2TunnelFlow>(s);
  sing::ConnMetadata cm;
  cm.User = std::move(user);
  auto op = h->NewPacketConnection(Context::Background(), flow, std::move(cm));
  (void)co_await std::move(op);
  s->Close();
}

// The engine relays its stream to one end of a pipe; the bridge takes the
// other.
awaitable<Result<StreamConnPtr>> hy2DialTCP(sing::ListenerHandlerPtr handler, std::string address, std::string user) {
  // The engine gets its end at once, before the handler has reached the destination. A failed
  // connection therefore shows up as a closed pipe, not as an error of this function.
  auto [engineEnd, tunnelEnd] = net::deadline::Pipe();
  Spawn(hy2ServeStream(std::move(handler), tunnelEnd, std::move(address), std::move(user)), "hysteria2 stream");
  co_return engineEnd;
}

awaitable<Result<std::shared_ptr<th::UdpTarget>>> hy2ListenUDP(sing::ListenerHandlerPtr handler, std::string user) {
  // The session is shared by the spawned task and the returned target, so it lives until the later
  // of the two lets go.
  auto s = std::make_shared<Hy2Session>();
  Spawn(hy2ServeSession(std::move(handler), s, std::move(user)), "hysteria2 session");
  co_return std::shared_ptr<th::UdpTarget>(std::make_shared<Hy2EngineTarget>(s));
}

// Holds its own references to the listener and the server, so clearing the lists in Impl does not
// pull them away from a running loop. The first failing Accept ends the loop; closing the listener
// is the way to stop it.
awaitable<void> hy2AcceptLoop(quic::ListenerPtr l, th::ServerPtr server) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c.ok()) co_return;
    server->Serve(*c);
  }
}

}  // namespace

struct Listener::Impl {
  config::Hysteria2Server config;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<DatagramConnPtr> udpListeners;
  std::vector<quic::ListenerPtr> quicListeners;
  std::vector<th::ServerPtr> services;

  Error closeAll() {
    // The exchange lets exactly one caller do the closing. Later or concurrent calls return
    // without an error, even if the first is still at work or has failed.
    if (closed.exchange(true)) return {};
    std::vector<quic::ListenerPtr> quics;
    std::vector<DatagramConnPtr> udp;
    {
      std::lock_guard l(mu);
      // The listeners are moved out under the lock and closed after it is released, so a slow
      // close does not block AddrList. The sockets are only copied, which lets AddrList keep
      // listing them afterwards.
      quics.swap(quicListeners);
      udp = udpListeners;
      services.clear();
    }
    // QUIC goes first because its close packets still travel over these sockets.
    for (auto& q : quics) q->Close();
    Error last;
    // A failing socket does not stop the others from being closed; the last error is the one
    // returned.
    for (auto& u : udp)
      if (Error e = u->Close()) last = e;
    return last;
  }
};

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions,
                                                config::Hysteria2Server settings, Options options) {
  namespace tls = component::tls;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::HYSTERIA2;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-HYSTERIA2", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  auto handler = start->handler;

  // Both empty: the loader makes a fresh self-signed pair.
  auto loader = component::ca::NewTLSKeyPairLoader(settings.Certificate, settings.PrivateKey);
  if (!loader.ok()) return loader.error();
  auto cert = (*loader)->Current();
  if (!cert.ok()) return cert.error();
  quic::Listener::Options lo;
  for (const auto& c : (*cert)->Chain) lo.CertificatePEM += c.PEM();
  auto key = (*cert)->PrivateKey.PKCS8PEM();
  if (!key.ok()) return key.error();
  lo.KeyPEM = *key;
  auto mode = tls::ParseClientAuth(settings.ClientAuthType, !settings.ClientAuthCert.empty());
  // The certificates are loaded only to let a bad setting fail with its own error. Any mode but
  // None is refused just below.
  if (mode == tls::ClientAuth::VerifyIfGiven || mode == tls::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(settings.ClientAuthCert);
    if (!pool.ok()) return pool.error();
  }
  // The QUIC layer's TLS never asks for a client certificate: a policy it
  // cannot keep would let every client in.
  if (mode != tls::ClientAuth::None) return Error::New("hysteria2 client-auth: not part of this build");
  // A key that does not load gives the loader's error; one that loads is refused too, so the
  // server never starts with ECH silently left out.
  if (!settings.EchKey.empty()) {
    auto keys = component::ech::LoadECHKey(settings.EchKey);
    if (!keys.ok()) return keys.error();
    return Error::New("ech-key: serving ECH is not part of this build");
  }
  lo.ALPN = settings.ALPN.empty() ? std::vector<std::string>{"h3"} : settings.ALPN;

  std::function<th::PacketObfsPtr()> makeObfs;
  if (!settings.Obfs.empty()) {
    if (settings.ObfsPassword.empty()) return Error::New("missing obfs password");
    std::string pw = settings.ObfsPassword;
    if (settings.Obfs == "salamander") {
      makeObfs = [pw] { return th::NewSalamanderObfs(pw); };
    } else if (settings.Obfs == "gecko") {
      auto sizes = th::CheckGeckoSizes(settings.ObfsMinPacketSize, settings.ObfsMaxPacketSize);
      if (!sizes.ok()) return sizes.error();
      th::GeckoSizes gs = *sizes;
      makeObfs = [pw, gs] { return th::NewGeckoObfs(pw, gs); };
    } else {
      return errorf("unknown obfs type: {}", settings.Obfs);
    }
  }

  auto masquerade = ParseMasquerade(settings.Masquerade);
  if (!masquerade.ok()) return masquerade.error();
  if (settings.RealmOpts.Enable) return Error::New("hysteria2 realm: not part of this build");

  lo.Transport = th::ServerQuicConfig();
  // Zero means not set: the value from ServerQuicConfig stays in place for each of these four
  // windows.
  if (settings.InitialStreamReceiveWindow) lo.Transport.InitialStreamWindow = settings.InitialStreamReceiveWindow;
  if (settings.MaxStreamReceiveWindow) lo.Transport.MaxStreamWindow = settings.MaxStreamReceiveWindow;
  if (settings.InitialConnectionReceiveWindow)
    lo.Transport.InitialConnWindow = settings.InitialConnectionReceiveWindow;
  if (settings.MaxConnectionReceiveWindow) lo.Transport.MaxConnWindow = settings.MaxConnectionReceiveWindow;

  th::ServerOptions so;
  // The map is turned round, from password to name, so a login can be looked up by its password.
  // Two names with the same password end up as one entry, holding the name that comes later in the
  // iteration.
  for (const auto& [name, password] : settings.Users) so.Users[password] = name;
  so.SendBps = utils::StringToBps(settings.Up);
  so.RecvBps = utils::StringToBps(settings.Down);
  so.IgnoreClientBandwidth = settings.IgnoreClientBandwidth;
  int cwnd = settings.CWND == 0 ? 32 : settings.CWND;
  std::string profile = settings.BBRProfile;
  // The window and the profile are captured by value because the callback outlives this function.
  so.UseBBR = [cwnd, profile](const quic::ConnPtr& c) { quic::SetCongestionController(*c, "bbr", cwnd, profile); };
  // Plain lambdas around free coroutines: what a coroutine uses must not
  // live in the lambda object.
  so.DialTCP = [handler](ContextPtr, std::string address, std::string user) {
    return hy2DialTCP(handler, std::move(address), std::move(user));
  };
  so.ListenUDP = [handler](std::string user) { return hy2ListenUDP(handler, std::move(user)); };
  // With no masquerade set, the handler in the options is left as it was built.
  if (*masquerade) so.Masquerade = NewMasqueradeHandler(**masquerade, tunnel);

  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  // Closes whatever has been opened so far before passing the error on. If the second of three
  // addresses fails, the first one's listener and socket are closed and the third is never tried.
  auto fail = [&impl](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)impl->closeAll();
    return e;
  };
  for (auto part : Split(settings.Listen, ',')) {
    auto u = adapter::inbound::ListenPacketContext(Context::Background(), "udp", std::string(part));
    if (!u.ok()) return fail(u.error());
    // Recorded before anything else can fail, so that fail also closes this socket when the QUIC
    // listener cannot start on it.
    impl->udpListeners.push_back(*u);
    if (Error e = net::sockopt::UDPReuseaddr(**u)) log::Warnln("Failed to Reuse UDP Address: {}", e);
    // QUIC sees the wrapped connection, while udpListeners keeps the plain socket for closing and
    // for reading its address.
    DatagramConnPtr pc = makeObfs ? th::NewObfsConn(*u, makeObfs()) : *u;
    // The options are copied, not moved, since the next address needs them again.
    auto server = std::make_shared<th::Server>(so);
    auto ql = quic::Listener::Listen(pc, lo);
    if (!ql.ok()) return fail(ql.error());
    {
      std::lock_guard l(impl->mu);
      impl->quicListeners.push_back(*ql);
      impl->services.push_back(server);
    }
    Spawn(hy2AcceptLoop(*ql, server), "hysteria2 accept");
  }
  return std::make_shared<Listener>(std::move(impl));
}

Error Listener::Close() {
  if (!impl_) return {};
  return impl_->closeAll();
}

std::vector<AddrPtr> Listener::AddrList() const {
  std::vector<AddrPtr> out;
  std::lock_guard l(impl_->mu);
  for (const auto& u : impl_->udpListeners) out.push_back(u->LocalAddr());
  return out;
}

std::string Listener::Config() const { return impl_->config.String(); }

}  // namespace krav::listener::hysteria2
