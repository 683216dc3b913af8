/*
 * Sends each DNS query on its own stream of a kept QUIC connection and reads one reply from it.
 * ExchangeContext passes a copy with id 0 to exchangeQUIC, which frames it and gets a connection
 * from getConnection; that returns the kept one or dials through openConnection. The shared State
 * holds the connection and the QUIC settings, each under its own lock. Errors travel back to
 * ExchangeContext, which drops the connection and may try again.
 */
#include "dns/quic_client.hpp"

#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "net/conn/io.hpp"
#include "transport/quic/quic.hpp"

#include <array>

namespace krav::dns {

namespace ca = component::ca;
namespace tls = component::tls;
namespace quic = transport::quic;

namespace {

// The largest length the 2-byte prefix can carry.
constexpr size_t kMaxMessage = 65535;

}  // namespace

quic::Config dnsQUICConfig() {
  quic::Config c;
  c.KeepAlivePeriod = std::chrono::seconds(20);
  // Copies of the config share this store through the pointer, so tokens from one connection are
  // there for the next dial.
  c.Tokens = std::make_shared<quic::TokenStore>(1, 10);
  return c;
}

// quicConfigGuard covers quicConfig. Both std::mutexes are held only for short copies or swaps,
// not across a co_await; openMu is the one held while a dial is suspended.
struct dnsOverQUIC::State {
  std::mutex quicConfigGuard;
  quic::Config quicConfig = dnsQUICConfig();
  mutable std::mutex connMu;  // guards conn
  quic::ConnPtr conn;
  AsyncMutex openMu;  // connections are opened one at a time
  std::atomic<int> opened{0};
};

bool isQUICRetryError(const Error& e) { return quic::IsRetryable(e); }

dnsOverQUIC::dnsOverQUIC(std::string a, tunnel::DNSDialerPtr d, bool skip)
    : addr(std::move(a)), dialer(std::move(d)), skipCertVerify(skip), state_(std::make_shared<State>()) {}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

Error dnsOverQUIC::Close() {
  quic::ConnPtr c;
  {
    std::lock_guard l(state_->connMu);
    c = state_->conn;
  }
  return c ? c->CloseWithError(0, "") : Error();
}

int dnsOverQUIC::ConnectionsOpened() const { return state_->opened.load(); }

bool dnsOverQUIC::hasConnection() const {
  std::lock_guard l(state_->connMu);
  return state_->conn != nullptr;
}

// Takes the connection out under the lock and closes it outside, so of two concurrent callers only
// one closes it and the other finds null. Rejected early data also swaps in an empty token store
// for later dials.
void dnsOverQUIC::closeConnWithError(Error err) {
  quic::ConnPtr c;
  {
    std::lock_guard l(state_->connMu);
    c = std::move(state_->conn);
  }
  if (!c) return;
  if (err && err.Is(quic::ErrEarlyDataRejected())) {
    std::lock_guard g(state_->quicConfigGuard);
    state_->quicConfig.Tokens = dnsQUICConfig().Tokens;
  }
  if (Error e = c->CloseWithError(err ? 1 : 0, "")) log::Errorln("failed to close the conn: {}", e);
}

awaitable<Result<Msg>> dnsOverQUIC::ExchangeContext(ContextPtr ctx, const Msg& query) {
  Msg copy(query);
  const uint16_t id = copy.Id();
  copy.SetId(0);
  // Retries are only for queries that found a connection, which may have gone stale since; an
  // error on a first dial is returned at once. With two retries, a query makes at most three
  // attempts.
  const bool existed = hasConnection();
  auto reply = co_await exchangeQUIC(ctx, copy);
  for (int retries = 0; retries < 2 && existed && !reply.ok() && isQUICRetryError(reply.error()) && !ctx->Done();
       ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", reply.error());
    closeConnWithError(reply.error());
    reply = co_await exchangeQUIC(ctx, copy);
  }
  // Whatever error is left, a mismatched question included, drops the kept connection, so the next
  // query dials anew.
  if (!reply.ok()) {
    closeConnWithError(reply.error());
    co_return reply;
  }
  reply->SetId(id);
  co_return reply;
}

awaitable<Result<Msg>> dnsOverQUIC::exchangeQUIC(ContextPtr ctx, const Msg& query) {
  auto wire = query.Pack();
  if (!wire.ok()) co_return wrapf(wire.error(), "failed to pack DNS message for DoQ: {}", wire.error());
  if (wire->size() > kMaxMessage) co_return errorf("DNS message is too large: {} > {}", wire->size(), kMaxMessage);
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  // High byte first: a 300-byte message gets the prefix 0x01 0x2C.
  framed.push_back(uint8_t(wire->size() >> 8));
  framed.push_back(uint8_t(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());

  auto conn = co_await getConnection(ctx, true);
  if (!conn.ok()) co_return conn.error();
  // A stream that cannot be opened costs one new connection.
  auto [sctx, cancel] = Context::WithCancel(ctx);
  auto stream = co_await (*conn)->OpenStream(sctx);
  if (!stream.ok() && !ctx->Done()) {
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh.ok()) {
      cancel(Error());
      co_return fresh.error();
    }
    stream = co_await (*fresh)->OpenStream(sctx);
  }
  cancel(Error());
  if (!stream.ok()) co_return stream.error();
  quic::StreamPtr s = *stream;
  // Aborting the stream wakes a read or write still waiting on it once the caller's context ends.
  auto cb = ctx->OnDone([s, ctx] { s->Abort(ctx->Err()); });
  // Runs on every return below: the callback goes first, then the stream is closed.
  struct Unregister {
    ContextPtr ctx;
    Context::CallbackId id;
    quic::StreamPtr s;
    ~Unregister() {
      ctx->RemoveCallback(id);
      s->Close();
    }
  } unregister{ctx, cb, s};

  if (auto w = co_await s->Write(framed); !w.ok())
    co_return wrapf(w.error(), "failed to write to a QUIC stream: {}", w.error());
  // Ends the sending side only; the reply still arrives on this stream.
  s->CloseWrite();
  std::array<uint8_t, 2> len{};
  if (auto st = co_await net::ReadFull(*s, len); !st.ok())
    co_return wrapf(st.error(), "reading response length from {}: {}", addr, st.error());
  // The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  size_t n = size_t(len[0]) << 8 | len[1];
  if (n == 0) co_return errorf("received empty response from {}", addr);
  std::vector<uint8_t> body(n);
  if (auto st = co_await net::ReadFull(*s, body); !st.ok())
    co_return wrapf(st.error(), "reading response from {}: {}", addr, st.error());
  auto reply = Msg::Unpack(body);
  if (!reply.ok()) co_return wrapf(reply.error(), "unpacking response from {}: {}", addr, reply.error());
  // The stream ties the reply to the query, its id (0) does not: the
  // question must still be the one asked.
  if (!sameQuestion(query, *reply)) co_return ErrQuestionMismatch();
  co_return reply;
}

awaitable<Result<quic::ConnPtr>> dnsOverQUIC::getConnection(ContextPtr ctx, bool reuse) {
  {
    std::lock_guard l(state_->connMu);
    if (state_->conn && reuse) co_return state_->conn;
  }
  // connMu is already released here, as closeConnWithError locks it itself. The empty error means
  // close code 0 and leaves the token store alone.
  if (!reuse) closeConnWithError(Error());
  auto g = co_await state_->openMu.Lock();
  auto c = co_await openConnection(ctx);
  if (!c.ok()) co_return c.error();
  std::lock_guard l(state_->connMu);
  state_->conn = *c;
  co_return *c;
}

awaitable<Result<quic::ConnPtr>> dnsOverQUIC::openConnection(ContextPtr ctx) {
  // This first UDP connection only serves to learn the server's resolved address; it is closed at
  // once, and QUIC runs over the packet socket opened next.
  auto probe = co_await dialer->DialContext(ctx, "udp", addr);
  if (!probe.ok()) co_return wrapf(probe.error(), "failed to open a QUIC connection: {}", probe.error());
  AddrPtr remote = (*probe)->RemoteAddr();
  (*probe)->Close();
  if (!remote) co_return Error::New("failed to open a QUIC connection: no remote address");
  auto pc = co_await dialer->ListenPacket(ctx, "udp", remote->String());
  if (!pc.ok()) co_return pc.error();
  auto base = std::make_shared<tls::Config>();
  auto hp = SplitHostPort(addr);
  // The certificate name is the host without its port, "dns.example" for "dns.example:853"; an
  // address that does not split is used whole.
  base->ServerName = hp.ok() ? hp->first : addr;
  base->InsecureSkipVerify = skipCertVerify;
  base->NextProtos = {"doq"};
  auto cfg = ca::GetTLSConfig(ca::Option{.TLSConfig = base});
  if (!cfg.ok()) {
    (*pc)->Close();
    co_return cfg.error();
  }
  quic::Config qc;
  {
    // Copied under the guard because closeConnWithError can replace the token store meanwhile; the
    // dial then works on its own copy with no lock held.
    std::lock_guard g(state_->quicConfigGuard);
    qc = state_->quicConfig;
  }
  auto conn = co_await quic::Conn::Dial(ctx, *pc, remote, *cfg, qc);
  if (!conn.ok()) co_return wrapf(conn.error(), "opening quic connection to {}: {}", addr, conn.error());
  state_->opened.fetch_add(1);
  co_return conn;
}

ClientPtr newDoQ(const std::string& addr, component::dialer::ResolverPtr resolver,
                 const std::map<std::string, std::string>& params, std::shared_ptr<ProxyAdapter> proxyAdapter,
                 const std::string& proxyName) {
  auto dialer = tunnel::NewDNSDialer(std::move(resolver), std::move(proxyAdapter), proxyName);
  return std::make_shared<dnsOverQUIC>(addr, std::move(dialer), paramOn(params, "skip-cert-verify"));
}

}  // namespace krav::dns
