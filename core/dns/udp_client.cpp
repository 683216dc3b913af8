#include "dns/udp_client.hpp"

#include "common/log/log.hpp"
#include "net/conn/io.hpp"

#include <array>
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

awaitable<Result<Msg>> client::ExchangeContext(ContextPtr ctx, const Msg& query) {
  bool tcp = schema == "tcp";
  auto conn = co_await Dial(*this, ctx, schema);
  if (!conn.ok()) co_return conn.error();
  auto reply = co_await ExchangeOver(*conn, ctx, tcp, query);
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
