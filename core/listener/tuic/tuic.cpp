/*
 * Runs TUIC servers from one configuration entry, one QUIC server on one UDP socket for each
 * comma-separated address. Listener::New checks the settings and fills a single option set before
 * it opens a socket, then builds the servers from that set. Accepted streams are passed to the
 * bridge handler on tasks of their own, while relayed packets get their metadata here and enter
 * the tunnel directly. Impl holds the sockets and servers for closing, and its closeAll serves
 * both Close and a New that fails halfway.
 */
#include "listener/tuic/tuic.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "common/structure/text.hpp"
#include "common/utils/uuid.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "component/tls/server.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/sing/handler.hpp"
#include "net/sockopt/reuseaddr.hpp"
#include "transport/tuic/server.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"

#include <algorithm>
#include <mutex>

namespace krav::listener::tuic {

using adapter::inbound::Additions;
namespace tt = transport::tuic;

// The frame is capped at 1400 and the relay size is what the overhead leaves of it, so the two
// always differ by exactly the overhead. With the setting at 0 the sum is overhead + 1500, the cap
// applies, and RelaySize becomes 1400 - overhead. A setting that fits under the cap comes back
// unchanged as RelaySize.
UdpSizes ComputeUdpSizes(const config::TuicServer& settings) {
  int overhead = int(settings.Token.empty() ? tt::v5::PacketOverheadEstimate : tt::v4::PacketOverheadEstimate);
  int relay = settings.MaxUdpRelayPacketSize == 0 ? 1500 : settings.MaxUdpRelayPacketSize;
  UdpSizes s;
  s.FrameSize = std::min(overhead + relay, 1400);
  s.RelaySize = s.FrameSize - overhead;
  return s;
}

struct Listener::Impl {
  config::TuicServer config;
  std::vector<DatagramConnPtr> udpListeners;
  std::vector<tt::ServerPtr> servers;
  std::mutex mu;
  bool closed = false;

  // The lists are taken under the lock but closed outside it, so AddrList is not held up while the
  // servers shut down. A second call returns at once without an error, even if the first is still
  // closing. Of several socket errors the last is reported; those of the servers are dropped.
  Error closeAll() {
    std::vector<tt::ServerPtr> servers;
    std::vector<DatagramConnPtr> udp;
    {
      std::lock_guard l(mu);
      if (closed) return {};
      closed = true;
      servers.swap(this->servers);
      // Copied, not swapped like the servers: AddrList still walks udpListeners after closing.
      udp = udpListeners;
    }
    for (auto& s : servers) (void)s->Close();
    Error last;
    for (auto& u : udp)
      if (Error e = u->Close()) last = e;
    return last;
  }
};

namespace {

// Takes the loader's current pair once, as PEM text: the certificates of the chain joined in their
// order, and the key as PKCS#8. The servers are configured from this text, not from the loader.
Result<std::pair<std::string, std::string>> tuicKeyPairPEM(const config::TuicServer& s) {
  // Both empty: the loader makes a fresh self-signed pair.
  auto loader = component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
  if (!loader.ok()) return loader.error();
  auto cert = (*loader)->Current();
  if (!cert.ok()) return cert.error();
  std::string chain;
  for (const auto& c : (*cert)->Chain) chain += c.PEM();
  auto key = (*cert)->PrivateKey.PKCS8PEM();
  if (!key.ok()) return key.error();
  return std::pair{std::move(chain), std::move(*key)};
}

// On a task of its own: the TUIC server never waits for the tunnel.
awaitable<Error> tuicHandleStream(sing::ListenerHandlerPtr handler, StreamConnPtr conn, std::vector<uint8_t> target,
                                  Additions extra) {
  // The lambda captures nothing and gets its values as parameters, because those are kept in the
  // coroutine's frame. Captures would die with the temporary lambda while the task still runs.
  Spawn(
      [](sing::ListenerHandlerPtr h, StreamConnPtr c, std::vector<uint8_t> t, Additions x) -> awaitable<void> {
        co_await h->HandleSocket(t, c, std::move(x));
      }(std::move(handler), std::move(conn), std::move(target), std::move(extra)),
      "tuic stream");
  co_return Error{};
}

// Straight to the tunnel, the packet's own additions after the listener's.
awaitable<Error> tuicHandlePacket(TunnelPtr tunnel, Additions additions, std::vector<uint8_t> target,
                                  UDPPacketPtr packet, Additions extra) {
  // additions is this call's own copy, so what one packet adds does not show up on the next.
  additions.insert(additions.end(), extra.begin(), extra.end());
  // Built before the packet is moved into the tunnel on the next line, since it reads from it.
  Metadata m = adapter::inbound::NewPacket(target, *packet, Type::TUIC, additions);
  tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  co_return Error{};
}

}  // namespace

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::TuicServer settings,
                                                Options options) {
  namespace tls = component::tls;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::TUIC;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-TUIC", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  // The caller's additions were moved into StartServer; the list it returns is the one the packet
  // callback below must capture.
  additions = start->additions;
  auto handler = start->handler;

  auto pem = tuicKeyPairPEM(settings);
  if (!pem.ok()) return pem.error();
  auto mode = tls::ParseClientAuth(settings.ClientAuthType, !settings.ClientAuthCert.empty());
  if (mode == tls::ClientAuth::VerifyIfGiven || mode == tls::ClientAuth::RequireAndVerify) {
    // Loaded for its error alone: a bad CA is reported as such before the mode itself is refused
    // below.
    auto pool = component::ca::LoadCertificates(settings.ClientAuthCert);
    if (!pool.ok()) return pool.error();
  }
  // The QUIC layer's TLS never asks for a client certificate: a policy it
  // cannot keep would let every client in.
  if (mode != tls::ClientAuth::None) return Error::New("tuic client-auth: not part of this build");
  if (!settings.EchKey.empty()) {
    auto keys = component::ech::LoadECHKey(settings.EchKey);
    if (!keys.ok()) return keys.error();
    return Error::New("ech-key: serving ECH is not part of this build");
  }

  // Zero means the default: 15 s idle and 1 s to authenticate, both in milliseconds. settings is a
  // private copy, and impl->config later receives it with these values filled in.
  if (settings.MaxIdleTime == 0) settings.MaxIdleTime = 15000;
  if (settings.AuthenticationTimeout == 0) settings.AuthenticationTimeout = 1000;

  tt::ServerOption so;
  so.TlsConfig.CertificatePEM = pem->first;
  so.TlsConfig.KeyPEM = pem->second;
  so.TlsConfig.ALPN = settings.ALPN.empty() ? std::vector<std::string>{"h3"} : settings.ALPN;
  auto& q = so.QuicConfig;
  q.MaxIdleTimeout = std::chrono::milliseconds(settings.MaxIdleTime);
  q.PeerStreams = int64_t(4294967295LL);
  q.PeerUniStreams = 4294967295ULL;
  q.EarlyData = true;
  // Path validation stays on: one forged packet must not move a
  // connection to another address.
  q.InitialStreamWindow = 1572864;
  // Flow control windows in bytes: a stream starts at 1.5 MiB and may reach 15 MiB, the whole
  // connection starts near 6.4 MiB and may reach 64 MiB.
  q.MaxStreamWindow = 15728640;
  q.InitialConnWindow = 0x666666;
  q.MaxConnWindow = 67108864;
  auto sizes = ComputeUdpSizes(settings);
  q.MaxDatagramFrameSize = uint64_t(sizes.FrameSize);
  so.MaxUdpRelayPacketSize = sizes.RelaySize;
  so.CWND = settings.CWND == 0 ? 32 : settings.CWND;
  so.CongestionController = settings.CongestionController;
  so.BBRProfile = settings.BBRProfile;
  so.AuthenticationTimeout = std::chrono::milliseconds(settings.AuthenticationTimeout);
  for (const auto& t : settings.Token) so.Tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [id, password] : settings.Users) {
    auto u = utils::UUID::Parse(id);
    if (!u.ok()) return errorf("invalid tuic user uuid {}", structure::text::Quote(id));
    // Keyed by the parsed bytes, so two spellings of one UUID share an entry and the later one
    // sets the password.
    so.Users[u->bytes] = password;
  }
  so.HandleTcpFn = [handler](StreamConnPtr conn, std::vector<uint8_t> target, Additions extra) {
    return tuicHandleStream(handler, std::move(conn), std::move(target), std::move(extra));
  };
  // Captured by value, because the servers call this long after New has returned.
  so.HandleUdpFn = [tunnel, additions](std::vector<uint8_t> target, UDPPacketPtr packet, Additions extra) {
    return tuicHandlePacket(tunnel, additions, std::move(target), std::move(packet), std::move(extra));
  };

  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  // Needed from here on, as sockets and running servers now have to be undone; the earlier errors
  // can return directly.
  auto fail = [&impl](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)impl->closeAll();
    return e;
  };
  for (auto part : Split(settings.Listen, ',')) {
    auto u = adapter::inbound::ListenPacketContext(Context::Background(), "udp", std::string(part));
    if (!u.ok()) return fail(u.error());
    // Recorded before the next step that can fail, so that fail closes this socket too.
    impl->udpListeners.push_back(*u);
    if (Error e = net::sockopt::UDPReuseaddr(**u)) log::Warnln("Failed to Reuse UDP Address: {}", e);
    auto server = tt::Server::NewServer(so, *u);
    if (!server.ok()) return fail(server.error());
    impl->servers.push_back(*server);
    // The task holds its own pointer to the server, which therefore outlives its removal from the
    // list in closeAll.
    Spawn(
        [](tt::ServerPtr s) -> awaitable<void> { (void)co_await s->Serve(); }(*server), "tuic accept");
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

}  // namespace krav::listener::tuic
