/*
 * Binds a TCP socket and runs an accept loop that spawns a closing task for each stream. New
 * parses the address, opens the socket and starts RedirAcceptLoop. The loop shares ownership of
 * the socket and the closed flag but not of the Listener, so it does not keep that object from
 * being destroyed. Close and the loop meet only through these two.
 */
#include "listener/redir/redir.hpp"

#include "common/async.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_listener.hpp"

namespace krav::listener::redir {

Result<AddrPort> ListenAddrPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto port = ParsePort(hp->second);
  if (!port) return errorf("invalid port in listen address: {}", address);
  const std::string& host = hp->first;
  if (host.empty()) return AddrPort{IpAddr(), *port};
  if (host == "localhost") return AddrPort{IpAddr::V4(127, 0, 0, 1), *port};
  auto ip = IpAddr::Parse(host);
  if (!ip.ok()) return errorf("invalid listen address: {}", address);
  return AddrPort{*ip, *port};
}

namespace {

awaitable<void> CloseAtOnce(StreamConnPtr conn) {
  (void)conn->Close();
  co_return;
}

awaitable<void> RedirAcceptLoop(StreamListenerPtr listener, std::shared_ptr<std::atomic<bool>> closed) {
  auto serve = [](StreamConnPtr c) { Spawn(CloseAtOnce(std::move(c)), "redir connection"); };
  auto stopped = [closed] { return closed->load(); };
  (void)co_await net::socket::AcceptLoop(std::move(listener), "redir", stopped, serve);
}

}  // namespace

Listener::Listener(StreamListenerPtr listener, std::string addr)
    : listener(std::move(listener)), addr(std::move(addr)) {}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  // Addr may yield null, which becomes an empty text.
  auto a = listener->Addr();
  return a ? a->String() : "";
}

Error Listener::Close() {
  // The flag goes first so that a loop woken by the closing socket already sees a requested stop.
  closed->store(true);
  return listener->Close();
}

Result<ListenerPtr> New(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions) {
  // Kept for the day this platform can read the original destination.
  (void)tunnel;
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-REDIR"), adapter::inbound::WithSpecialRules("")};
  }
  auto local = ListenAddrPort(addr);
  if (!local.ok()) return local.error();
  auto l = net::socket::TcpListener::Listen(*local);
  if (!l.ok()) return l.error();
  // addr can be moved only here, after ListenAddrPort has read it.
  auto listener = std::make_shared<Listener>(*l, std::move(addr));
  Spawn(RedirAcceptLoop(listener->listener, listener->closed), "redir accept");
  return listener;
}

}  // namespace krav::listener::redir
