/*
 * Runs one TrustTunnel service per listen address and passes its tunnels to the core. New checks
 * the TLS settings first, then opens the sockets and starts a service on them, all sharing one TLS
 * configuration and one bridge. The bridge turns a service's connection record into the core's
 * metadata and wraps packet tunnels in a flow adapter. Impl owns sockets and services, and its
 * closeAll serves both a failed start and a normal shutdown.
 */
#include "listener/trusttunnel/trusttunnel.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "component/ntp/ntp.hpp"
#include "component/tls/server.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/sing/handler.hpp"
#include "net/sockopt/reuseaddr.hpp"
#include "transport/trusttunnel/server.hpp"

#include <cctype>
#include <mutex>

namespace krav::listener::trusttunnel {

using adapter::inbound::Additions;
namespace tt = transport::trusttunnel;

namespace {

// Splits a SOCKS address into the bridge's form. A domain goes to `host` and leaves `ap.addr`
// untouched; an IP address goes to `ap.addr` with any IPv4-in-IPv6 mapping removed. The port is
// set either way. With a null `host`, as for a source address, the IP branch is taken even for a
// domain.
void ttMetadataAddr(const SocksAddr& a, AddrPort& ap, std::string* host) {
  ap.port = a.Port();
  if (a.IsFqdn() && host)
    *host = a.Fqdn();
  else
    ap.addr = a.Ip().Unmap();
}

sing::ConnMetadata ttConnMetadata(const tt::ConnRecord& r) {
  sing::ConnMetadata cm;
  ttMetadataAddr(r.Source, cm.Source, nullptr);
  ttMetadataAddr(r.Destination, cm.Destination, &cm.DestinationHost);
  cm.User = r.User;
  return cm;
}

// A "_udp2" tunnel as the bridge's packet flow: each datagram names its
// destination, each reply its source.
class TrustTunnelPacketFlow final : public sing::PacketConn {
 public:
  explicit TrustTunnelPacketFlow(DatagramConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<Datagram>> ReadPacket() override {
    // 65535 is the largest value of UDP's 16-bit length field, so no datagram is cut short. The
    // buffer is then shrunk to the bytes received.
    std::vector<uint8_t> b(65535);
    auto r = co_await inner_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    Datagram d;
    b.resize(r->first);
    d.payload = std::move(b);
    // The SOCKS type is tried first because it can carry a domain name, which a plain address and
    // port would lose. If there is no address at all, the destination keeps its default value.
    if (auto* sa = dynamic_cast<const SocksAddr*>(r->second.get()))
      ttMetadataAddr(*sa, d.destination, &d.host);
    else if (r->second)
      if (auto ap = r->second->GetAddrPort()) d.destination = {ap->addr.Unmap(), ap->port};
    co_return d;
  }
  // Not a coroutine itself: it returns the inner write's awaitable, so the caller must keep `b`
  // valid until that has finished.
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    return inner_->WriteTo(b, std::make_shared<SocksAddr>(from.addr.Unmap(), from.port));
  }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { (void)inner_->SetReadDeadline(t); }
  Error Close() override { return inner_->Close(); }

 private:
  DatagramConnPtr inner_;
};

// Receives tunnels from the services and runs each through the core's handler. Both methods wait
// for the handler to end and then close the connection whatever the result, which is why they keep
// their own reference to it.
class TrustTunnelBridge final : public tt::ServiceHandler {
 public:
  explicit TrustTunnelBridge(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
  awaitable<void> NewConnection(ContextPtr ctx, StreamConnPtr conn, tt::ConnRecord record) override {
    auto op = h_->NewConnection(std::move(ctx), conn, ttConnMetadata(record));
    (void)co_await std::move(op);
    (void)conn->Close();
  }
  awaitable<void> NewPacketConnection(ContextPtr ctx, DatagramConnPtr conn, tt::ConnRecord record) override {
    auto flow = std::make_shared<TrustTunnelPacketFlow>(conn);
    auto op = h_->NewPacketConnection(std::move(ctx), flow, ttConnMetadata(record));
    (void)co_await std::move(op);
    (void)flow->Close();
  }

 private:
  sing::ListenerHandlerPtr h_;
};

}  // namespace

// Matches by prefix, so {"TCP4", "udp"} turns on both, while {"UDP"} gives UDP without TCP. The
// TCP default applies to an empty list and not to a list whose entries match neither prefix.
Transports ParseNetwork(const std::vector<std::string>& network) {
  Transports t;
  if (network.empty()) {
    t.TCP = true;
    return t;
  }
  for (const auto& n : network) {
    std::string lower = n;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("tcp")) t.TCP = true;
    if (lower.starts_with("udp")) t.UDP = true;
  }
  return t;
}

struct Listener::Impl {
  config::TrustTunnelServer config;
  std::vector<StreamListenerPtr> listeners;
  std::vector<DatagramConnPtr> udpListeners;
  component::tls::ConfigPtr tlsConfig;
  std::vector<std::shared_ptr<tt::Service>> services;
  // Guards `closed` and the three vectors once the Listener is in use. New fills them without it,
  // as no other thread can reach the Impl yet.
  std::mutex mu;
  bool closed = false;

  // Closes everything once; a later or concurrent call returns at once with no error, possibly
  // before the first has finished. A failing close does not stop the rest, and the last error is
  // the one returned.
  Error closeAll() {
    std::vector<std::shared_ptr<tt::Service>> services;
    std::vector<StreamListenerPtr> listeners;
    std::vector<DatagramConnPtr> udp;
    {
      std::lock_guard l(mu);
      if (closed) return {};
      closed = true;
      // Services are taken out, but sockets are copied, so AddrList can still go through them
      // after closing. The closes run after the lock is released, because they can block and
      // AddrList needs the same mutex.
      services.swap(this->services);
      listeners = this->listeners;
      udp = udpListeners;
    }
    Error last;
    for (auto& s : services)
      if (Error e = s->Close()) last = e;
    for (auto& l : listeners)
      if (Error e = l->Close()) last = e;
    for (auto& u : udp)
      if (Error e = u->Close()) last = e;
    return last;
  }
};

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions,
                                                config::TrustTunnelServer settings, Options options) {
  namespace tls = component::tls;
  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->Time = [] { return component::ntp::Now(); };
  tlsConfig->NextProtos = {"h2", "http/1.1"};
  bool haveCert = false;
  // Both halves are needed. With just one of them set, this block is skipped and New ends with the
  // missing-certificate error further down.
  if (!settings.Certificate.empty() && !settings.PrivateKey.empty()) {
    auto loader = component::ca::NewTLSKeyPairLoader(settings.Certificate, settings.PrivateKey);
    if (!loader.ok()) return loader.error();
    auto cert = (*loader)->Current();
    if (!cert.ok()) return cert.error();
    tlsConfig->Certificates.push_back(**cert);
    haveCert = true;
    if (!settings.EchKey.empty()) {
      // The key is loaded first so that a malformed one is reported with its own error rather than
      // the general refusal.
      auto keys = component::ech::LoadECHKey(settings.EchKey);
      if (!keys.ok()) return keys.error();
      // No TLS library of the platform serves ECH.
      return Error::New("ech-key: serving ECH is not part of this build");
    }
  }
  auto mode = tls::ParseClientAuth(settings.ClientAuthType, !settings.ClientAuthCert.empty());
  // The pool is loaded just for its error: a broken CA setting is named before the refusal below,
  // which applies to these modes as well.
  if (mode == tls::ClientAuth::VerifyIfGiven || mode == tls::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(settings.ClientAuthCert);
    if (!pool.ok()) return pool.error();
  }
  // The service's TLS server never asks for a client certificate: serving
  // with a policy it cannot keep would let every client in.
  if (mode != tls::ClientAuth::None) return Error::New("trusttunnel client-auth: not part of this build");

  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::TRUSTTUNNEL;
  auto start = safety::StartServer("DEFAULT-TRUSTTUNNEL", options.AllowPrivateDestinations, std::move(additions),
                                   std::move(lc));
  if (!start.ok()) return start.error();
  if (!haveCert) return Error::New("disallow using TrustTunnel without certificates config");

  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  impl->tlsConfig = tlsConfig;
  auto bridge = std::make_shared<TrustTunnelBridge>(start->handler);
  auto transports = ParseNetwork(settings.Network);
  // Closes whatever earlier rounds of the loop have opened, so a failed start leaves no address
  // bound. It is needed from the first socket on; the returns above have nothing to close.
  auto fail = [&impl](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)impl->closeAll();
    return e;
  };
  // Two listen addresses with both transports on give four sockets and two services. A transport
  // that is off leaves its pointer null, and Start receives it that way.
  for (auto part : Split(settings.Listen, ',')) {
    std::string addr(part);
    StreamListenerPtr tcp;
    DatagramConnPtr udp;
    if (transports.TCP) {
      auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", addr);
      if (!l.ok()) return fail(l.error());
      tcp = *l;
      impl->listeners.push_back(tcp);
    }
    if (transports.UDP) {
      auto u = adapter::inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (!u.ok()) return fail(u.error());
      udp = *u;
      // Failure here is logged and not fatal; the socket is already bound and goes on to the
      // service.
      if (Error e = net::sockopt::UDPReuseaddr(*udp)) log::Warnln("Failed to Reuse UDP Address: {}", e);
      impl->udpListeners.push_back(udp);
    }
    tt::ServiceOptions so;
    so.Ctx = Context::Background();
    for (const auto& [name, password] : settings.Users) so.Users[name] = password;
    so.Handler = bridge;
    so.QUICCongestionControl = settings.CongestionController;
    so.QUICCwnd = settings.CWND;
    so.QUICBBRProfile = settings.BBRProfile;
    auto service = std::make_shared<tt::Service>(std::move(so));
    // Stored before Start, so that a service whose start fails is closed by `fail` along with the
    // others.
    impl->services.push_back(service);
    if (auto st = service->Start(tcp, udp, tlsConfig); !st.ok()) return fail(st.error());
  }
  return std::make_shared<Listener>(std::move(impl));
}

Error Listener::Close() {
  if (!impl_) return {};
  return impl_->closeAll();
}

// Needs a non-null Impl, unlike Close, which accepts one that is missing.
std::vector<AddrPtr> Listener::AddrList() const {
  std::vector<AddrPtr> out;
  std::lock_guard l(impl_->mu);
  for (const auto& t : impl_->listeners) out.push_back(t->Addr());
  for (const auto& u : impl_->udpListeners) out.push_back(u->LocalAddr());
  return out;
}

std::string Listener::Config() const { return impl_->config.String(); }

}  // namespace krav::listener::trusttunnel
