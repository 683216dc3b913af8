/*
 * Accepts TCP connections, passes each through the HTTP mask wrapper and the server handshake, and
 * then serves the session it announces: one stream, many multiplexed streams, or UDP datagrams
 * framed on the stream. Streams go to the handler, while datagrams and connections to the fallback
 * go straight to the tunnel. With a fallback set, refused requests and suspicious handshakes are
 * relayed there along with the bytes already read. New does its checks before it opens the socket.
 * The accept loop holds the shared state weakly and each connection task holds it strongly, so
 * closing the listener leaves running sessions alone.
 */
#include "listener/sudoku/sudoku.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/context.hpp"
#include "common/log/log.hpp"
#include "common/structure/text.hpp"
#include "common/utils/uuid.hpp"
#include "listener/inner/inner.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/sing/handler.hpp"
#include "net/conn/custom_addr.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/accept_loop.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/mux.hpp"
#include "transport/sudoku/text.hpp"
#include "transport/sudoku/tunnel/wire.hpp"
#include "transport/sudoku/tunnel_binding.hpp"

#include <atomic>

namespace krav::listener::sudoku {

using adapter::inbound::Additions;
namespace sdk = transport::sudoku;

// State shared by the Listener and its connection tasks. New fills it before the accept loop
// starts; after that just the flag and the counter change, and both are atomic, so tasks read the
// rest without a lock.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  StreamListenerPtr listener;
  std::string addr;
  std::atomic<bool> closed{false};
  std::shared_ptr<const sdk::ProtocolConfig> protoConf;
  std::shared_ptr<sdk::HTTPMaskTunnelServer> tunnelSrv;
  std::string fallback;
  sing::ListenerHandlerPtr handler;
  TunnelPtr tunnel;
  Additions additions;
  std::atomic<uint64_t> handshakes{0};

  awaitable<void> handleConn(StreamConnPtr conn);
  awaitable<void> handleUoTSession(StreamConnPtr session, AddrPtr client);
  awaitable<void> serveMultiplex(StreamConnPtr session, StreamConnPtr client);
};

namespace {

// Peer name for log lines; a missing connection or address gives "unknown" instead of a null
// dereference.
std::string sudokuPeerText(const StreamConnPtr& c) {
  auto a = c ? c->RemoteAddr() : nullptr;
  return a ? a->String() : std::string("unknown");
}

// One datagram of a UDP-over-TCP session; replies go back framed on the
// same connection.
class SudokuUoTPacket final : public UDPPacket {
 public:
  SudokuUoTPacket(std::vector<uint8_t> data, std::shared_ptr<sdk::UoTPacketConn> pc, AddrPtr local)
      : data_(std::move(data)), pc_(std::move(pc)), local_(std::move(local)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  // Swapping with an empty temporary frees the memory at once, where clear() would keep the
  // capacity. A second Drop does nothing, and views from an earlier Data() are invalid afterwards.
  void Drop() override { std::vector<uint8_t>().swap(data_); }
  AddrPtr LocalAddr() const override { return local_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    // pc_ is shared by the packets of a session, so a reply that comes after handleUoTSession has
    // returned still has a live object to call, even though the session connection is closed by
    // then.
    co_return co_await pc_->WriteTo(b, std::move(from));
  }

 private:
  std::vector<uint8_t> data_;
  std::shared_ptr<sdk::UoTPacketConn> pc_;
  AddrPtr local_;
};

// A session stream inside a tunnel has no socket addresses of its own: it
// shows those of the client's connection, so the flow's source is the
// client.
class SudokuClientAddrConn final : public StreamConn {
 public:
  SudokuClientAddrConn(StreamConnPtr inner, AddrPtr local, AddrPtr remote)
      : inner_(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  StreamConnPtr Upstream() const override { return inner_; }

 private:
  StreamConnPtr inner_;
  AddrPtr local_, remote_;
};

// Returns s untouched when it already reports a valid IP and port; otherwise wraps it. The wrapper
// keeps the two addresses of accepted, not that connection itself.
StreamConnPtr sudokuWithClientAddrs(StreamConnPtr s, const StreamConnPtr& accepted) {
  if (auto r = s->RemoteAddr())
    if (auto ap = r->GetAddrPort(); ap && ap->IsValid()) return s;
  return std::make_shared<SudokuClientAddrConn>(std::move(s), accepted->LocalAddr(), accepted->RemoteAddr());
}

// The bytes the client sent during the handshake go first, then the two
// are relayed.
awaitable<void> sudokuRelayToFallback(std::shared_ptr<sdk::recordingConn> recorded, StreamConnPtr client,
                                      StreamConnPtr fallback) {
  // Without a recording there is nothing to replay and the relay starts directly.
  if (recorded) {
    auto data = recorded->GetBufferedAndRecorded();
    if (!data.empty()) {
      (void)fallback->SetWriteDeadline(Clock::now() + std::chrono::seconds(3));
      // The three-second write deadline is set once, so it bounds the whole replay and not each
      // write. It is cleared afterwards, or it would cut off the relay.
      size_t off = 0;
      while (off < data.size()) {
        // A write may take less than it was given: of 100 bytes with 60 accepted, off becomes 60
        // and the next round sends the last 40.
        auto w = co_await fallback->Write(std::span<const uint8_t>(data).subspan(off));
        // Zero bytes written without an error also ends the replay, since off would never advance
        // and the loop would spin.
        if (!w.ok() || *w == 0) {
          (void)fallback->Close();
          (void)client->Close();
          co_return;
        }
        off += *w;
      }
      (void)fallback->SetWriteDeadline(TimePoint{});
    }
  }
  co_await net::Relay(std::move(client), std::move(fallback));
}

}  // namespace

// Takes one accepted connection from the mask wrapper to the end of its session. conn stays in
// this frame throughout, because later steps need its addresses even when the session runs over a
// wrapped stream.
awaitable<void> Listener::Impl::handleConn(StreamConnPtr conn) {
  const std::string peer = sudokuPeerText(conn);
  log::Debugln("[Sudoku] accepted {}", peer);
  auto wrapped = co_await tunnelSrv->WrapConn(conn);
  if (wrapped.err) {
    (void)conn->Close();
    co_return;
  }
  // The wrapper has dealt with this connection itself, so it is neither read nor closed here.
  if (wrapped.handled) co_return;
  StreamConnPtr hsConn = wrapped.conn;
  // A private copy: the handshake takes a mutable pointer, while protoConf is const and shared by
  // all connections. A configuration supplied by the wrapper takes precedence over the shared one.
  sdk::ProtocolConfig cfg = wrapped.cfg ? *wrapped.cfg : *protoConf;

  // The cast gives null for any other kind of connection, which then goes on to the handshake. So
  // does every connection when no fallback is set.
  if (!fallback.empty())
    if (auto* pre = dynamic_cast<sdk::tunnel::preBufferedConn*>(hsConn.get()); pre && pre->IsHTTPMaskRejected()) {
      // The refused request's bytes are read again from hsConn, so the
      // fallback sees the whole request.
      auto fb = inner::HandleTcp(tunnel, fallback, "");
      if (!fb.ok()) {
        (void)hsConn->Close();
        (void)conn->Close();
        co_return;
      }
      co_await net::Relay(hsConn, *fb);
      co_return;
    }

  auto hs = co_await sdk::ServerHandshake(hsConn, &cfg);
  if (!hs.ok()) {
    // A suspicious failure brings the recorded connection along, which is what makes the replay to
    // the fallback possible. With no fallback, or when it can't be reached, control drops to the
    // two closes below, as for an ordinary failure.
    if (hs.suspicious && hs.suspicious->Conn) {
      log::Warnln("[Sudoku] suspicious handshake from {}: {}", peer, hs.err.Message());
      if (!fallback.empty()) {
        auto fb = inner::HandleTcp(tunnel, fallback, "");
        if (fb.ok()) {
          // What the handshake did not take is read from the rest.
          StreamConnPtr rest = hs.suspicious->Conn->Rest();
          // When there is no rest stream, the relay reads the accepted connection directly.
          co_await sudokuRelayToFallback(hs.suspicious->Conn, rest ? rest : conn, *fb);
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", peer, hs.err.Message());
    }
    (void)hsConn->Close();
    (void)conn->Close();
    co_return;
  }
  // Counted before the session is read, so a client that completes the handshake and then sends a
  // bad session still counts. Relaxed order is enough because no other data is published through
  // the counter.
  handshakes.fetch_add(1, std::memory_order_relaxed);
  StreamConnPtr sessionConn = hs.conn;
  auto session = co_await sdk::ReadServerSession(sessionConn, &hs.meta);
  if (!session.ok()) {
    log::Warnln("[Sudoku] read session failed from {}: {}", peer, session.error().Message());
    (void)sessionConn->Close();
    (void)conn->Close();
    co_return;
  }
  // The UDP branch needs just the client's address, and the multiplex branch takes the connection
  // to give its addresses to every stream. A TCP session leaves the switch and is served below.
  switch (session->Type) {
    case sdk::SessionType::UoT:
      co_await handleUoTSession(session->Conn, conn->RemoteAddr());
      co_return;
    case sdk::SessionType::Multiplex:
      co_await serveMultiplex(session->Conn, conn);
      co_return;
    case sdk::SessionType::TCP:
      break;
  }
  auto target = transport::socks5::ParseAddr(session->Target);
  if (!target) {
    log::Warnln("[Sudoku] invalid target from {}: {}", peer, structure::text::Quote(session->Target));
    (void)session->Conn->Close();
    co_return;
  }
  auto bytes = target->Bytes();
  // The copy sits in this coroutine's frame, so it outlives the whole HandleSocket call.
  std::vector<uint8_t> targetBytes(bytes.begin(), bytes.end());
  co_await handler->HandleSocket(targetBytes, sudokuWithClientAddrs(session->Conn, conn), additions);
}

// Serves the streams of one multiplexed session until accepting fails, then closes the mux server.
// Each stream gets its own task, so a slow one doesn't hold up the accepting of the next.
awaitable<void> Listener::Impl::serveMultiplex(StreamConnPtr sessionConn, StreamConnPtr client) {
  auto mux = sdk::AcceptMultiplexServer(sessionConn);
  if (!mux.ok()) {
    (void)sessionConn->Close();
    co_return;
  }
  auto server = *mux;
  // Each stream task gets its own reference, as it may outlive both this loop and the Listener.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await server->AcceptTCP();
    if (!accepted.ok()) break;
    auto target = transport::socks5::ParseAddr(accepted->target);
    // A bad target costs the client that one stream; the session and its other streams go on.
    if (!target) {
      (void)accepted->stream->Close();
      continue;
    }
    auto bytes = target->Bytes();
    // target dies with this iteration while the stream's task runs on, so the bytes are copied and
    // then moved into the task.
    std::vector<uint8_t> targetBytes(bytes.begin(), bytes.end());
    // The lambda takes its state as parameters, not captures. Parameters are moved into the
    // coroutine frame, while captures would stay in the temporary lambda object, which is gone
    // before the task finishes.
    SpawnOn(ex,
            [](std::shared_ptr<Impl> impl, std::vector<uint8_t> t, StreamConnPtr s) -> awaitable<void> {
              co_await impl->handler->HandleSocket(t, s, impl->additions);
            }(self, std::move(targetBytes), sudokuWithClientAddrs(accepted->stream, client)),
            "sudoku mux stream");
  }
  (void)server->Close();
}

// Reads datagrams off the session stream one by one and gives each to the tunnel; a read error
// ends the session.
awaitable<void> Listener::Impl::handleUoTSession(StreamConnPtr sessionConn, AddrPtr client) {
  auto pc = sdk::NewUoTPacketConn(sessionConn);
  // All datagrams of one session share one UDP session of the tunnel.
  AddrPtr local = net::NewCustomAddr("Sudoku", utils::NewUUIDV4().String(), std::move(client));
  Error end;
  for (;;) {
    auto d = co_await sdk::ReadDatagram(*sessionConn);
    if (!d.ok()) {
      end = d.error();
      break;
    }
    auto target = transport::socks5::ParseAddr(d->addr);
    // The datagram has already been read in full, so skipping it leaves the stream at the start of
    // the next one.
    if (!target) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->addr);
      continue;
    }
    auto packet = std::make_shared<SudokuUoTPacket>(std::move(d->payload), pc, local);
    // Built in a statement of its own because it reads *packet: inside the call below, the move of
    // packet could be evaluated first.
    Metadata m = adapter::inbound::NewPacket(target->Bytes(), *packet, Type::SUDOKU, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
  // End of stream is the normal way for a session to finish and isn't logged.
  if (end && !end.Is(ErrEof())) log::Debugln("[Sudoku][UoT] session closed: {}", end.Message());
  (void)sessionConn->Close();
}

Listener::~Listener() { (void)Close(); }

namespace {

// Tells whether a listen address is reachable from this host alone. "[::1]:8443" is cut at its
// last colon to "[::1]", loses its brackets and parses as the loopback ::1. A name other than
// localhost is not resolved and counts as not loopback.
bool sudokuLoopbackListen(const std::string& listen) {
  std::string_view host = listen;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  auto ip = IpAddr::Parse(host);
  return ip.ok() && ip->Unmap().IsLoopback();
}

}  // namespace

// Checks and builds the configuration first and binds the port last, so a refused setting leaves
// no open socket behind. Nothing after the bind returns an error.
Result<std::shared_ptr<Listener>> Listener::New(config::SudokuServer settings, TunnelPtr tunnel, Additions additions,
                                                Options options) {
  // A blank key seeds tables and record keys that anyone can compute.
  if (sdk::trimSpace(settings.Key).empty()) return Error::New("sudoku inbound requires key");
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::SUDOKU;
  lc.MuxOption = settings.MuxOption;
  // additions is moved away here; the code below must use the set that comes back in start.
  auto start =
      safety::StartServer("DEFAULT-SUDOKU", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();

  auto tableType = sdk::NormalizeTableType(settings.TableType);
  if (!tableType.ok()) return tableType.error();
  auto cfg = std::make_shared<sdk::ProtocolConfig>(sdk::DefaultConfig());
  cfg->Key = settings.Key;
  // An empty method keeps the one from DefaultConfig.
  if (!settings.AEADMethod.empty()) cfg->AEADMethod = settings.AEADMethod;
  auto [lo, hi] = sdk::ResolvePadding(settings.PaddingMin, settings.PaddingMax, 10, 30);
  cfg->PaddingMin = lo;
  cfg->PaddingMax = hi;
  cfg->EnablePureDownlink = sdk::DerefBool(settings.EnablePureDownlink, true);
  cfg->HandshakeTimeoutSeconds = sdk::DerefInt(settings.HandshakeTimeoutSecond, 5);
  cfg->DisableHTTPMask = settings.DisableHTTPMask;
  cfg->HTTPMaskMode = settings.HTTPMaskMode;
  cfg->HTTPMaskPathRoot = std::string(sdk::trimSpace(settings.PathRoot));
  // Drops whatever DefaultConfig put here; no listener setting feeds this field.
  cfg->HTTPMaskMultiplex.clear();
  auto tables = sdk::NewServerTablesWithCustomPatterns(sdk::ServerAEADSeed(settings.Key), *tableType,
                                                       settings.CustomTable, settings.CustomTables);
  if (!tables.ok()) return tables.error();
  // Exactly one of the two fields is assigned: Table for a single table, Tables for any other
  // number.
  if (tables->size() == 1)
    cfg->Table = (*tables)[0];
  else
    cfg->Tables = std::move(*tables);
  // Checked now: a configuration that fails every handshake must not show
  // as a running listener.
  if (auto st = cfg->Validate(); !st.ok()) return wrapf(st.error(), "invalid config: {}", st.error());
  // Tests the resulting configuration, not the setting, so a default of "none" would be caught as
  // well.
  if (cfg->AEADMethod == "none" && !sudokuLoopbackListen(settings.Listen))
    return Error::New("aead-method none is refused off loopback");

  auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", settings.Listen);
  if (!l.ok()) return l.error();

  auto impl = std::make_shared<Impl>();
  impl->listener = *l;
  impl->addr = settings.Listen;
  impl->protoConf = cfg;
  // Trimmed, so a fallback of blanks counts as none both here and in handleConn.
  impl->fallback = std::string(sdk::trimSpace(settings.Fallback));
  impl->tunnelSrv = impl->fallback.empty() ? sdk::NewHTTPMaskTunnelServer(cfg)
                                           : sdk::NewHTTPMaskTunnelServerWithFallback(cfg);
  impl->handler = start->handler;
  impl->tunnel = tunnel;
  impl->additions = start->additions;

  // The accept callbacks don't own the state, so it can be freed once the Listener and its
  // connection tasks are gone, even if the accept loop is still winding down.
  std::weak_ptr<Impl> weak = impl;
  auto serve = [weak](StreamConnPtr c) {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      return;
    }
    // Taken before the call below, whose arguments may be evaluated in any order and include the
    // move of c.
    auto ex = net::socket::ConnStrand(c);
    SpawnOn(ex, [](std::shared_ptr<Impl> i, StreamConnPtr conn) -> awaitable<void> {
      co_await i->handleConn(std::move(conn));
    }(impl, std::move(c)), "sudoku connection");
  };
  auto stopped = [weak] {
    auto impl = weak.lock();
    // State that is already gone counts as closed.
    return !impl || impl->closed.load();
  };
  // The loop gets its own reference to the socket, which stays valid if Impl is destroyed first.
  Spawn([](StreamListenerPtr sl, std::function<bool()> st, net::socket::ServeAccepted sv) -> awaitable<void> {
    (void)co_await net::socket::AcceptLoop(std::move(sl), "sudoku", std::move(st), std::move(sv));
  }(impl->listener, stopped, serve), "sudoku accept");
  return std::make_shared<Listener>(std::move(impl));
}

std::string Listener::Address() const {
  if (!impl_ || !impl_->listener) return "";
  // Asks the socket for its address instead of repeating the configured text.
  auto a = impl_->listener->Addr();
  return a ? a->String() : "";
}

Error Listener::Close() {
  if (!impl_ || !impl_->listener) return {};
  // The exchange lets one caller through, so an explicit Close followed by the destructor closes
  // the socket once. The flag is set before the socket closes, so an accept that fails because of
  // it already finds the listener marked as stopped.
  if (impl_->closed.exchange(true)) return {};
  return impl_->listener->Close();
}

uint64_t Listener::Handshakes() const { return impl_ ? impl_->handshakes.load() : 0; }

}  // namespace krav::listener::sudoku
