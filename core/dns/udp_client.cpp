#include "dns/udp_client.hpp"

#include "common/defer.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "net/conn/io.hpp"
#include "net/socket/socket_core.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace krav::dns {

namespace {

const Error& ErrIdMismatch() {
  static const Error& e = *new Error(Error::New("id mismatch"));
  return e;
}

void PutId(std::vector<uint8_t>& wire, uint16_t id) {
  wire[0] = uint8_t(id >> 8);
  wire[1] = uint8_t(id);
}

// Closes conn when ctx ends, so that a waiting exchange returns at once.
class CloseOnDone {
 public:
  CloseOnDone(ContextPtr ctx, StreamConnPtr conn) : ctx_(std::move(ctx)) {
    id_ = ctx_->OnDone([conn] { conn->Close(); });
  }
  ~CloseOnDone() { ctx_->RemoveCallback(id_); }

 private:
  ContextPtr ctx_;
  Context::CallbackId id_ = 0;
};

awaitable<Result<StreamConnPtr>> Dial(const client& c, ContextPtr ctx, const std::string& network) {
  co_return co_await c.dialer->DialContext(ctx, network, JoinHostPort(c.host, c.port));
}

// Runs one exchange on a fresh connection of the network, bounded by ctx.
awaitable<Result<Msg>> ExchangeOver(StreamConnPtr conn, ContextPtr ctx, bool tcp, const Msg& query) {
  CloseOnDone guard(ctx, conn);
  auto r = co_await exchangeOn(*conn, tcp, query);
  conn->Close();
  if (ctx->Done()) co_return ctx->Err();
  co_return r;
}

// ---- shared sockets on the lanes ----

// Exchanges over UDP made on a lane share a few connected sockets of that
// lane instead of opening one each (a socket, connect, registration and
// close per query was most of an uncached query's cost). Replies are
// matched by id and question. Each query picks one of the sockets at random
// and a socket is replaced after a number of queries, so the source port a
// forged reply has to hit keeps changing. Only the lane's thread touches its
// sockets: no lock.
constexpr size_t kMuxSocketsPerLane = 4;
constexpr uint32_t kMuxQueriesPerSocket = 512;

struct MuxWait {
  explicit MuxWait(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;  // the wait: ends early when the reply came
  const Msg* query = nullptr;  // the asker's, which waits while this is pending
  std::optional<Msg> reply;
  Error err;
  bool done = false;

  void Finish(Error e) {
    if (done) return;
    done = true;
    err = std::move(e);
    timer.cancel();
  }
};

struct MuxSocket {
  StreamConnPtr conn;
  std::unordered_map<uint16_t, std::shared_ptr<MuxWait>> pending;
  uint32_t used = 0;
  bool retired = false;  // takes no more queries; closed once none waits

  void CloseIfDrained() {
    if (retired && pending.empty()) conn->Close();
  }
};

struct LaneSockets {
  std::array<std::shared_ptr<MuxSocket>, kMuxSocketsPerLane> sockets;
  std::array<bool, kMuxSocketsPerLane> opening{};
  uint64_t resetsSeen = 0;
};

}  // namespace

struct client::Mux {
  explicit Mux(unsigned lanes) : lanes(lanes) {}
  ~Mux() {
    for (auto& lane : lanes)
      for (auto& s : lane.sockets)
        if (s) s->conn->Close();
  }
  std::vector<LaneSockets> lanes;  // lane i's used only on lane i's thread
  std::atomic<uint64_t> resets{0};
};

namespace {

// Reads the replies of one shared socket and hands each to its query.
awaitable<void> MuxRead(std::shared_ptr<MuxSocket> s) {
  std::vector<uint8_t> buf(kUDPSize);
  Error end;
  for (;;) {
    auto n = co_await s->conn->Read(buf);
    if (!n.ok()) {
      end = n.error();
      break;
    }
    auto reply = Msg::Unpack(std::span<const uint8_t>(buf.data(), *n));
    if (!reply.ok()) continue;
    auto it = s->pending.find(reply->Id());
    // A late or forged reply; the right one may still come.
    if (it == s->pending.end() || !sameQuestion(*it->second->query, *reply)) continue;
    auto wait = std::move(it->second);
    s->pending.erase(it);
    wait->reply = std::move(*reply);
    wait->Finish(Error());
    s->CloseIfDrained();
  }
  s->retired = true;
  auto pending = std::move(s->pending);
  s->pending.clear();
  for (auto& [id, wait] : pending) wait->Finish(end);
  s->conn->Close();
}

awaitable<Result<std::shared_ptr<MuxSocket>>> OpenMuxSocket(tunnel::DNSDialerPtr dialer, std::string address) {
  auto conn = co_await dialer->DialContext(Context::Background(), "udp", std::move(address));
  if (!conn.ok()) co_return conn.error();
  auto s = std::make_shared<MuxSocket>();
  s->conn = std::move(*conn);
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, MuxRead(s), "dns-udp-replies");
  co_return s;
}

bool MuxLive(const std::shared_ptr<MuxSocket>& s) { return s && !s->retired; }

// Opens the socket of an empty slot while the lane's other sockets serve.
awaitable<void> FillMuxSlot(std::shared_ptr<client::Mux> mux, unsigned lane, size_t slot,
                            tunnel::DNSDialerPtr dialer, std::string address) {
  auto opened = co_await OpenMuxSocket(std::move(dialer), std::move(address));
  LaneSockets& set = mux->lanes[lane];
  set.opening[slot] = false;
  if (!opened.ok()) co_return;
  if (!MuxLive(set.sockets[slot])) {
    set.sockets[slot] = *opened;
    co_return;
  }
  (*opened)->retired = true;
  (*opened)->CloseIfDrained();
}

// A shared socket of this lane for one more query.
awaitable<Result<std::shared_ptr<MuxSocket>>> PickMuxSocket(std::shared_ptr<client::Mux> mux, const client& c,
                                                            unsigned lane) {
  LaneSockets& set = mux->lanes[lane];
  if (uint64_t resets = mux->resets.load(std::memory_order_acquire); resets != set.resetsSeen) {
    set.resetsSeen = resets;
    for (auto& s : set.sockets) {
      if (!s) continue;
      s->retired = true;
      s->CloseIfDrained();
      s.reset();
    }
  }
  thread_local std::mt19937 rng{std::random_device{}()};
  size_t slot = std::uniform_int_distribution<size_t>(0, kMuxSocketsPerLane - 1)(rng);
  std::shared_ptr<MuxSocket> s = set.sockets[slot];
  if (!MuxLive(s)) {
    s = nullptr;
    for (size_t i = 0; i < kMuxSocketsPerLane && !s; ++i)
      if (MuxLive(set.sockets[i])) {
        s = set.sockets[i];
        slot = i;
      }
    const std::string address = JoinHostPort(c.host, c.port);
    if (s) {
      // This query takes another socket; the empty slot fills meanwhile.
      for (size_t i = 0; i < kMuxSocketsPerLane; ++i) {
        if (MuxLive(set.sockets[i]) || set.opening[i]) continue;
        set.opening[i] = true;
        auto ex = co_await asio::this_coro::executor;
        SpawnOn(ex, FillMuxSlot(mux, lane, i, c.dialer, address), "dns-udp-socket");
        break;
      }
    } else {
      // Nothing open on this lane yet: this query opens a socket itself,
      // kept in the slot unless another query's filled it meanwhile.
      auto opened = co_await OpenMuxSocket(c.dialer, address);
      if (!opened.ok()) co_return opened.error();
      s = *opened;
      if (MuxLive(set.sockets[slot])) s->retired = true;
      else set.sockets[slot] = s;
    }
  }
  if (++s->used >= kMuxQueriesPerSocket && !s->retired) {
    s->retired = true;
    if (set.sockets[slot] == s) set.sockets[slot].reset();
  }
  co_return s;
}

awaitable<Result<Msg>> MuxExchange(std::shared_ptr<client::Mux> mux, const client& c, ContextPtr ctx,
                                   const Msg& query, unsigned lane) {
  auto picked = co_await PickMuxSocket(mux, c, lane);
  if (!picked.ok()) co_return picked.error();
  std::shared_ptr<MuxSocket> s = *picked;
  auto wire = query.Pack();
  if (!wire.ok()) {
    s->CloseIfDrained();
    co_return wire.error();
  }
  // The server sees an id of its own, one no other query on the socket has.
  uint16_t id = RandomId();
  for (int tries = 0; s->pending.contains(id) && tries < 16; ++tries) id = RandomId();
  if (s->pending.contains(id)) {
    s->CloseIfDrained();
    co_return Error::New("dns: no free query id");
  }
  PutId(*wire, id);
  auto wait = std::make_shared<MuxWait>(runtime::LocalContext());
  wait->query = &query;
  s->pending.emplace(id, wait);
  Defer leave{[s, id, wait] {
    if (auto it = s->pending.find(id); it != s->pending.end() && it->second == wait) s->pending.erase(it);
    s->CloseIfDrained();
  }};
  if (auto w = co_await s->conn->Write(*wire); !w.ok()) co_return w.error();
  if (wait->done) {
    // The socket failed while the query was written.
    if (wait->err) co_return wait->err;
  } else {
    asio::io_context& io = runtime::LocalContext();
    auto cb = ctx->OnDone([&io, weak = std::weak_ptr(wait), ctx] {
      asio::post(io, [weak, ctx] {
        if (auto w = weak.lock()) w->Finish(ctx->Err());
      });
    });
    wait->timer.expires_after(kExchangeTimeout);
    auto waited = wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waited);
    ctx->RemoveCallback(cb);
    if (!wait->done) wait->Finish(net::socket::OpError("read", "udp", s->conn->LocalAddr(), s->conn->RemoteAddr(), ErrTimeout()));
  }
  if (ctx->Done()) co_return ctx->Err();
  if (wait->err) co_return wait->err;
  if (!wait->reply) co_return Error::New("dns: no reply");
  Msg reply = std::move(*wait->reply);
  reply.SetId(query.Id());
  co_return reply;
}

}  // namespace

const Error& ErrQuestionMismatch() {
  static const Error& e = *new Error(Error::New("question mismatch"));
  return e;
}

awaitable<Result<Msg>> exchangeOn(StreamConn& conn, bool tcp, const Msg& query) {
  auto wire = query.Pack();
  if (!wire.ok()) co_return wire.error();
  // The server sees an id of its own: whoever asks the core must not
  // choose the id a forged reply has to match.
  const uint16_t id = RandomId();
  PutId(*wire, id);
  conn.SetWriteDeadline(Clock::now() + kExchangeTimeout);
  if (tcp) {
    if (wire->size() > 0xffff) co_return Error::New("dns: message too large");
    std::vector<uint8_t> framed;
    framed.reserve(wire->size() + 2);
    framed.push_back(uint8_t(wire->size() >> 8));
    framed.push_back(uint8_t(wire->size()));
    framed.insert(framed.end(), wire->begin(), wire->end());
    if (auto w = co_await conn.Write(framed); !w.ok()) co_return w.error();
  } else {
    if (auto w = co_await conn.Write(*wire); !w.ok()) co_return w.error();
  }
  conn.SetReadDeadline(Clock::now() + kExchangeTimeout);
  if (tcp) {
    std::array<uint8_t, 2> len{};
    if (auto st = co_await net::ReadFull(conn, len); !st.ok()) co_return st.error();
    std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
    if (auto st = co_await net::ReadFull(conn, body); !st.ok()) co_return st.error();
    auto reply = Msg::Unpack(body);
    if (!reply.ok()) co_return reply.error();
    if (reply->Id() != id) co_return ErrIdMismatch();
    if (!sameQuestion(query, *reply)) co_return ErrQuestionMismatch();
    reply->SetId(query.Id());
    co_return reply;
  }
  std::vector<uint8_t> buf(kUDPSize);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n.ok()) co_return n.error();
    auto reply = Msg::Unpack(std::span<const uint8_t>(buf.data(), *n));
    if (!reply.ok()) co_return reply.error();
    // A late or forged reply; the right one may still come.
    if (reply->Id() != id || !sameQuestion(query, *reply)) continue;
    reply->SetId(query.Id());
    co_return reply;
  }
}

std::string client::Address() const { return schema + "://" + JoinHostPort(host, port); }

client::client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema)
    : port(std::move(port)), host(std::move(host)), dialer(std::move(dialer)), schema(std::move(schema)) {
  // Sockets are shared only where the dial is a plain one to the server:
  // one through a proxy or the rules is a connection of its own.
  if (this->schema == "udp" && this->dialer && !this->dialer->proxyAdapter && this->dialer->proxyName.empty() &&
      runtime::LaneCount() > 0)
    mux_ = std::make_shared<Mux>(runtime::LaneCount());
}

void client::ResetConnection() {
  if (mux_) mux_->resets.fetch_add(1, std::memory_order_acq_rel);
}

awaitable<Result<Msg>> client::ExchangeContext(ContextPtr ctx, const Msg& query) {
  bool tcp = schema == "tcp";
  Result<Msg> reply = Error::New("no reply");
  if (!tcp && mux_ && runtime::OnLane() && runtime::LaneIndex() < mux_->lanes.size()) {
    if (ctx->Done()) co_return ctx->Err();
    reply = co_await MuxExchange(mux_, *this, ctx, query, runtime::LaneIndex());
  } else {
    auto conn = co_await Dial(*this, ctx, schema);
    if (!conn.ok()) co_return conn.error();
    reply = co_await ExchangeOver(*conn, ctx, tcp, query);
  }
  if (tcp || !reply.ok() || !reply->Truncated()) co_return reply;
  log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
               query.FirstQuestion().String());
  auto tcpConn = co_await Dial(*this, ctx, "tcp");
  if (!tcpConn.ok()) {
    // The truncated reply stays usable; the caller sees the dial error too.
    Error e = tcpConn.error();
    co_return e;
  }
  co_return co_await ExchangeOver(*tcpConn, ctx, true, query);
}

ClientPtr newClient(const std::string& addr, component::dialer::ResolverPtr resolver, const std::string& net,
                    const std::map<std::string, std::string>&, std::shared_ptr<ProxyAdapter> proxyAdapter,
                    const std::string& proxyName) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr); hp.ok()) {
    host = hp->first;
    port = hp->second;
  }
  auto dialer = tunnel::NewDNSDialer(std::move(resolver), std::move(proxyAdapter), proxyName);
  std::string schema = net.rfind("tcp", 0) == 0 ? "tcp" : "udp";
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer), std::move(schema));
}

}  // namespace krav::dns
