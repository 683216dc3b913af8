/*
 * Accepts AnyTLS connections and hands the streams inside them to the tunnel bridge. New fills a
 * shared Impl with the user table, padding and bridge handler, then opens the front, whose
 * callback leads into Impl::serve. There the authentication header picks the user, and a session
 * runs on the same connection, passing its new streams to serveAnyTLSStream with the user and
 * client address found for the connection.
 */
#include "listener/anytls/anytls.hpp"

#include "listener/front/front.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/safety/secret_table.hpp"
#include "listener/safety/server_safety.hpp"
#include "listener/sing/handler.hpp"
#include "net/conn/io.hpp"
#include "transport/anytls/client.hpp"
#include "transport/anytls/padding.hpp"
#include "transport/anytls/session.hpp"
#include "transport/socks5/socks5.hpp"

namespace krav::listener::anytls {

using adapter::inbound::Additions;
namespace ta = transport::anytls;

// Shared with the connections being served, so it can outlive its Listener. serve works through a
// plain this, so its caller has to hold a reference until it finishes.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::AnyTLSServer config;
  safety::SecretTable<std::string> users;  // keyed by the password's digest
  ta::padding::HolderPtr padding;
  sing::ListenerHandlerPtr handler;
  front::FrontPtr front;

  awaitable<void> serve(StreamConnPtr conn, safety::FirstRequestBound* bound);
};

namespace {

// A SOCKS5 destination as the bridge's.
void anytlsDestination(sing::ConnMetadata& cm, const transport::socks5::Addr& a) {
  // The port is set either way. A domain name fills DestinationHost and leaves the address alone;
  // an IP text does the reverse, and one that does not parse sets neither.
  cm.Destination.port = a.Port();
  auto bytes = a.Bytes();
  if (!bytes.empty() && bytes[0] == transport::socks5::AtypDomainName) {
    cm.DestinationHost = a.Host();
  } else if (auto ip = IpAddr::Parse(a.Host()); ip.ok()) {
    cm.Destination.addr = ip->Unmap();
  }
}

awaitable<void> serveAnyTLSStream(sing::ListenerHandlerPtr handler, ta::session::StreamPtr s, AddrPort source,
                                  std::string user) {
  auto dst = co_await transport::socks5::ReadAddr0(*s);
  if (!dst.ok()) {
    (void)s->Close();
    co_return;
  }
  // Reported before any dial: an unreachable destination shows only as the
  // stream's close.
  if (auto st = co_await s->HandshakeSuccess(); !st.ok()) {
    (void)s->Close();
    co_return;
  }
  sing::ConnMetadata cm;
  cm.Source = source;
  anytlsDestination(cm, *dst);
  cm.User = std::move(user);
  auto op = handler->NewConnection(Context::Background(), s, std::move(cm));
  (void)co_await std::move(op);
  (void)s->Close();
}

}  // namespace

awaitable<void> Listener::Impl::serve(StreamConnPtr conn, safety::FirstRequestBound* bound) {
  std::vector<uint8_t> head;
  AuthHeader h;
  // Read as far as the header goes and no further: the session's frames
  // start right behind it.
  for (;;) {
    h = ParseAuthHeader(head);
    if (h.digest) break;
    size_t have = head.size();
    // need is 34 at first, then the full length once the padding length is known: with 30 bytes of
    // padding the reads are 34 and 30 bytes. Without a digest need exceeds have, so each pass asks
    // for at least one byte.
    head.resize(h.need);
    auto st = co_await net::ReadFull(*conn, std::span<uint8_t>(head).subspan(have));
    if (!st.ok()) {
      (void)conn->Close();
      co_return;
    }
  }
  const std::string* user = users.Find(std::span<const uint8_t>(*h.digest));
  if (!user) {
    (void)conn->Close();
    co_return;
  }
  // Done comes only after the digest has matched, so a peer that stalls inside the header stays
  // under the bound. The pointer may be null.
  if (bound) bound->Done();
  AddrPort source;
  if (auto a = conn->RemoteAddr())
    if (auto ap = a->GetAddrPort()) source = *ap;
  auto handler = this->handler;
  std::string name = *user;
  ta::session::Session::NewStreamFunc onStream = [handler, source, name](ta::session::StreamPtr s) {
    return serveAnyTLSStream(handler, std::move(s), source, name);
  };
  auto session = ta::session::Session::NewServerSession(conn, padding, std::move(onStream));
  co_await session->Run();
  (void)session->Close();
  (void)conn->Close();
}

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::AnyTLSServer settings,
                                                Options options) {
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  for (const auto& [name, password] : settings.Users) {
    auto d = ta::PasswordSha256(password);
    impl->users.Put(std::span<const uint8_t>(d), name);
  }
  impl->padding = ta::padding::NewDefaultHolder();
  if (!settings.PaddingScheme.empty() && !ta::padding::UpdatePaddingScheme(settings.PaddingScheme, *impl->padding))
    return Error::New("incorrect padding scheme format");
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::ANYTLS;
  auto start =
      safety::StartServer("DEFAULT-ANYTLS", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  // The old additions were moved from, so the ones handed back must replace them before Front::New
  // takes them. The handler is also set first, since serve reads it for its connections.
  additions = start->additions;
  impl->handler = start->handler;

  front::Settings fs = front::SocketSettingsOf(settings, tunnel);
  // Impl owns the front, and the front is given this callback; a strong pointer kept there would
  // form a cycle. The locked copy inside holds Impl while one connection is served.
  std::weak_ptr<Impl> weak = impl;
  front::ConnHandler serve = [weak](StreamConnPtr c, Additions, safety::FirstRequestBound* b) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    co_await impl->serve(std::move(c), b);
  };
  bool insecure = false;
  // Refers to locals of New, so it may only be called while New runs; insecure is read once
  // Front::New has returned.
  front::PlainSocketRule rule = [&settings, &insecure]() -> Error {
    if (!settings.AllowInsecure)
      return Error::New("disallow using AnyTLS without certificates/allow-insecure config");
    insecure = true;
    return {};
  };
  auto f = front::Front::New(fs, std::move(serve), additions, rule, "anytls");
  if (!f.ok()) return f.error();
  if (insecure) safety::WarnInsecure("AnyTLS", options.Name.empty() ? "DEFAULT-ANYTLS" : options.Name);
  impl->front = *f;
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<void> Listener::HandleConn(StreamConnPtr conn, safety::FirstRequestBound* bound) {
  // The local copy keeps Impl alive if the Listener is destroyed while this coroutine is
  // suspended.
  auto impl = impl_;
  co_await impl->serve(std::move(conn), bound);
}

Error Listener::Close() {
  if (!impl_ || !impl_->front) return {};
  return impl_->front->Close();
}

std::vector<AddrPtr> Listener::AddrList() const {
  return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{};
}

std::string Listener::Config() const { return impl_->config.String(); }

}  // namespace krav::listener::anytls
