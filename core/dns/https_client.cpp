/*
 * Sends DNS queries as HTTP GET requests over HTTP/1.1, HTTP/2 or HTTP/3 and checks the replies.
 * ExchangeContext gets the shared transport from getClient, which has createClient build one when
 * none is stored; createClient takes HTTP/3 if it is allowed and probeH3 agrees, else the TCP
 * transport. exchangeHTTPS packs the message into the request path and validates the answer, and
 * failures lead to resetClient, which closes the transport and builds another. createMu_ is held
 * across building and replacing, while clientMu_ covers just the access to the stored pointer and
 * is not held across an await.
 */
#include "dns/https_client.hpp"

#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/client.hpp"
#include "dns/quic_client.hpp"
#include "transport/h2/h2.hpp"
#include "transport/quic/h3.hpp"
#include "transport/quic/quic.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <algorithm>
#include <deque>
#include <optional>

namespace krav::dns {

namespace ca = component::ca;
namespace tls = component::tls;
namespace bhttp = boost::beast::http;
namespace quic = transport::quic;

namespace {

// Applies to one attempt in exchangeHTTPS, so each retry starts with a full five seconds, within
// the caller's context.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// Counts requests that dial or use HTTP/1.1. Requests on an HTTP/2 session give their slot back or
// take none.
constexpr size_t kMaxConnsPerHost = 2;
constexpr size_t kMaxIdleConns = 2;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr auto kProbeTLSTimeout = std::chrono::seconds(10);

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Closes conn when ctx ends, so that a waiting request returns at once.
class CloseOnDone {
 public:
  CloseOnDone(ContextPtr ctx, std::function<void()> close) : ctx_(std::move(ctx)) {
    id_ = ctx_->OnDone(std::move(close));
  }
  // Without the removal, a context that ends after the request would still run the callback and
  // close a connection that another request may be using by then.
  ~CloseOnDone() { ctx_->RemoveCallback(id_); }

 private:
  ContextPtr ctx_;
  Context::CallbackId id_ = 0;
};

}  // namespace

// What one request gave: the status and body, or where it failed.
struct HttpAnswer {
  int status = 0;
  std::vector<uint8_t> body;
};
// exchangeHTTPS looks at requestErr first, then readErr, and uses the answer when both are unset.
// The status may already be filled in when readErr is set.
struct HttpOutcome {
  Error requestErr;  // sending, or waiting for the response head
  Error readErr;     // reading the body
  HttpAnswer answer;
};

// Close differs between the two transports: h12Transport dials again for a later request,
// h3Transport refuses further ones.
class dohRoundTripper {
 public:
  virtual ~dohRoundTripper() = default;
  // GET target (path and query) of the server.
  virtual awaitable<HttpOutcome> Get(ContextPtr ctx, std::string target) = 0;
  // Closes every idle connection and the HTTP/2 ones.
  virtual Error Close() = 0;
  virtual bool IsHTTP3() const { return false; }
};

namespace {

// The HTTP/1.1 and HTTP/2 transport: TLS connections whose negotiated
// protocol decides; one shared HTTP/2 session, or up to two HTTP/1.1
// connections kept alive.
class h12Transport final : public dohRoundTripper, public std::enable_shared_from_this<h12Transport> {
 public:
  h12Transport(const url::URL& u, tls::ConfigPtr tlsConfig, tunnel::DNSDialerPtr dialer)
      : scheme_(u.scheme), authority_(u.host), tls_(std::move(tlsConfig)), dialer_(std::move(dialer)) {
    // A host that carries a port is used as it stands; otherwise the scheme decides, so
    // "dns.example" becomes "dns.example:443" for https and "dns.example:80" for http.
    dialAddr_ = u.Port().empty() ? JoinHostPort(u.Hostname(), scheme_ == "http" ? "80" : "443") : u.host;
  }
  ~h12Transport() override { (void)Close(); }

  awaitable<HttpOutcome> Get(ContextPtr ctx, std::string target) override;
  Error Close() override;

 private:
  struct Idle {
    StreamConnPtr conn;
    Clock::time_point since;
  };

  // Dropping an unusable session here is what makes Get go on to dial a new one instead of failing
  // on the old one again.
  transport::h2::SessionPtr liveSession() {
    std::lock_guard l(mu_);
    if (session_ && !session_->Usable()) session_.reset();
    return session_;
  }
  // Takes the connection used last, since putIdle appends at the back. If that one has been idle
  // too long, the older ones in front have been too, and the loop closes them all before returning
  // null.
  StreamConnPtr takeIdle() {
    std::lock_guard l(mu_);
    auto now = Clock::now();
    while (!idle_.empty()) {
      Idle i = std::move(idle_.back());
      idle_.pop_back();
      if (now - i.since < kIdleTimeout) return i.conn;
      i.conn->Close();
    }
    return nullptr;
  }
  // With two connections already kept, the one idle longest makes room for the new one. It is
  // closed after the lock is released, so other requests do not wait for that.
  void putIdle(StreamConnPtr conn) {
    StreamConnPtr drop;
    {
      std::lock_guard l(mu_);
      if (idle_.size() >= kMaxIdleConns) {
        drop = std::move(idle_.front().conn);
        idle_.pop_front();
      }
      idle_.push_back({std::move(conn), Clock::now()});
    }
    if (drop) drop->Close();
  }

  awaitable<Result<StreamConnPtr>> dial(ContextPtr ctx, std::string* protocol);
  awaitable<HttpOutcome> h1(ContextPtr ctx, StreamConnPtr conn, const std::string& target, bool* sentNothing);
  awaitable<HttpOutcome> h2(ContextPtr ctx, transport::h2::SessionPtr s, const std::string& target);

  const std::string scheme_;
  const std::string authority_;
  std::string dialAddr_;
  const tls::ConfigPtr tls_;  // null for plain HTTP
  const tunnel::DNSDialerPtr dialer_;

  std::mutex mu_;
  std::deque<Idle> idle_;
  transport::h2::SessionPtr session_;
  AsyncSemaphore h1Slots_{kMaxConnsPerHost};
  AsyncMutex dialMu_;
};

// For plain HTTP the raw connection is returned and *protocol stays empty, which Get treats as
// HTTP/1.1. On a TLS failure the connection is closed here, since the caller receives just the
// error.
awaitable<Result<StreamConnPtr>> h12Transport::dial(ContextPtr ctx, std::string* protocol) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", dialAddr_);
  if (!raw.ok()) co_return raw.error();
  if (!tls_) co_return raw;
  auto conn = tls::Client(*raw, tls_);
  if (!conn.ok()) {
    (*raw)->Close();
    co_return conn.error();
  }
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto st = co_await (*conn)->Handshake(hctx);
  cancel(Error());
  if (!st.ok()) {
    (*conn)->Close();
    co_return st.error();
  }
  *protocol = (*conn)->ConnectionState().NegotiatedProtocol;
  co_return StreamConnPtr(*conn);
}

awaitable<HttpOutcome> h12Transport::Get(ContextPtr ctx, std::string target) {
  // A connection that was reused and failed before any answer is retried
  // once on a new one (the server may have closed it while idle).
  for (int attempt = 0;; ++attempt) {
    // An HTTP/2 session carries many requests at once, so a request that finds one needs no slot.
    if (auto s = liveSession()) {
      auto out = co_await h2(ctx, s, target);
      // Retries when the session itself has become unusable; liveSession then drops it and the
      // second pass dials. A failed stream on a session that still works is reported as it is.
      if (out.requestErr && !s->Usable() && attempt == 0 && !ctx->Done()) continue;
      co_return out;
    }
    // A request whose context ends stops waiting for a connection slot.
    Status turn = co_await h1Slots_.Acquire(ctx);
    if (!turn.ok()) {
      HttpOutcome out;
      out.requestErr = turn.error();
      co_return out;
    }
    // The destructor gives the slot back on every way out of the loop body, including continue.
    // Now() does it earlier, and the flag keeps the slot from being released twice, which would
    // let more than two requests through.
    struct Release {
      AsyncSemaphore& s;
      bool on = true;
      void Now() {
        if (std::exchange(on, false)) s.Release();
      }
      ~Release() { Now(); }
    } slot{h1Slots_};
    StreamConnPtr conn = takeIdle();
    const bool reused = conn != nullptr;
    if (!conn) {
      // Held while dialing, so that requests starting together do not each open a session: the
      // first dials, the others wait and find its session in the check below. It ends with this
      // block, so an HTTP/1.1 exchange does not hold it.
      auto g = co_await dialMu_.Lock();
      // Another request may have opened the HTTP/2 session meanwhile.
      if (auto s = liveSession()) {
        g.Unlock();
        slot.Now();
        auto out = co_await h2(ctx, s, target);
        co_return out;
      }
      std::string protocol;
      auto dialed = co_await dial(ctx, &protocol);
      if (!dialed.ok()) {
        HttpOutcome out;
        out.requestErr = dialed.error();
        co_return out;
      }
      if (protocol == "h2") {
        auto s = transport::h2::Session::Client(*dialed, {.PingInterval = std::chrono::seconds(30)});
        if (!s.ok()) {
          (*dialed)->Close();
          HttpOutcome out;
          out.requestErr = s.error();
          co_return out;
        }
        {
          // Stored before the dial lock is released, so that a request waiting for that lock finds
          // the session.
          std::lock_guard l(mu_);
          session_ = *s;
        }
        g.Unlock();
        // Keeping the slot during the request would limit the first requests of a session to the
        // HTTP/1.1 count.
        slot.Now();
        auto out = co_await h2(ctx, *s, target);
        co_return out;
      }
      conn = *dialed;
    }
    bool sentNothing = false;
    auto out = co_await h1(ctx, conn, target, &sentNothing);
    // h1 sets sentNothing when no byte of an answer arrived, even if the request was written. A
    // GET can be repeated without harm, so a kept connection that the server had closed costs one
    // more pass. A newly dialed connection gets no such retry.
    if (out.requestErr && reused && sentNothing && attempt == 0 && !ctx->Done()) continue;
    co_return out;
  }
}

awaitable<HttpOutcome> h12Transport::h1(ContextPtr ctx, StreamConnPtr conn, const std::string& target,
                                        bool* sentNothing) {
  HttpOutcome out;
  // Closing the connection makes a pending Write or Read fail; the error paths below then report
  // the context's error in place of the one that the closing caused.
  CloseOnDone guard(ctx, [conn] { conn->Close(); });
  // No User-Agent and no Accept-Encoding: the request is the message alone.
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + authority_ +
                     "\r\nAccept: application/dns-message\r\n\r\n";
  if (auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      !w.ok()) {
    conn->Close();
    out.requestErr = ctx->Done() ? ctx->Err() : w.error();
    *sentNothing = true;
    co_return out;
  }
  using Parser = bhttp::response_parser<bhttp::vector_body<uint8_t>>;
  std::optional<Parser> p;
  // A parser handles one message, and the limits belong to the parser, so each new one has to be
  // given both again.
  auto fresh = [&] {
    p.emplace();
    p->header_limit(kMaxHeaderBytes);
    p->body_limit(kMaxDoHBody);
  };
  fresh();
  std::vector<uint8_t> pending, chunk(16 * 1024);
  bool gotAny = false;
  // Closes the connection and files the error under the body or the request. The caller passes
  // whether the header was complete, so a failure before that counts as a request error and may be
  // retried by Get.
  auto fail = [&](Error e, bool body) {
    conn->Close();
    if (ctx->Done()) e = ctx->Err();
    (body ? out.readErr : out.requestErr) = e;
    *sentNothing = !gotAny;
  };
  for (;;) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      // put may take just part of the bytes; the rest stays in pending for the next round.
      // need_more is not a failure but means that another Read has to come first.
      size_t n = p->put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(n));
      if (ec == bhttp::error::need_more) ec = {};
      if (ec == bhttp::error::body_limit) {
        fail(errorf("response body longer than {} bytes", kMaxDoHBody), true);
        co_return out;
      }
      if (ec) {
        fail(errorf("malformed HTTP response: {}", ec.message()), p->is_header_done());
        co_return out;
      }
      // A status such as 103 gives 103 / 100 == 1. Bytes after the interim answer are still in
      // pending and go to the new parser.
      if (p->is_header_done() && p->get().result_int() / 100 == 1) {
        // An interim answer; the final one follows.
        fresh();
        continue;
      }
      if (p->is_done()) break;
      // The parser can stop after the header with body bytes left over. They are parsed before the
      // next Read, which could otherwise wait for data that has already arrived. Without progress
      // (n is 0) more input is needed, so the loop reads.
      if (n > 0 && !pending.empty()) continue;
    }
    auto r = co_await conn->Read(chunk);
    if (!r.ok()) {
      // A body without a stated length ends when the server closes the connection. put_eof lets
      // the parser accept that case and refuse a body that is shorter than its stated length.
      if (r.error().Is(ErrEof()) && p->is_header_done()) {
        boost::system::error_code ec;
        p->put_eof(ec);
        if (!ec && p->is_done()) break;
        fail(Error::New("unexpected EOF", ErrorKind::Eof), true);
        co_return out;
      }
      fail(r.error(), p->is_header_done());
      co_return out;
    }
    gotAny = true;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*r));
  }
  // The connection is kept if the message allows it and nothing follows it. Bytes left in pending
  // would belong to no request and would be lost to the next one, so the connection is closed
  // then.
  auto msg = p->release();
  out.answer.status = int(msg.result_int());
  out.answer.body = std::move(msg.body());
  if (msg.keep_alive() && pending.empty() && !ctx->Done())
    putIdle(std::move(conn));
  else
    conn->Close();
  co_return out;
}

awaitable<HttpOutcome> h12Transport::h2(ContextPtr ctx, transport::h2::SessionPtr s, const std::string& target) {
  HttpOutcome out;
  auto stream = s->Open({{":method", "GET"},
                         {":scheme", scheme_},
                         {":authority", authority_},
                         {":path", target},
                         {"accept", "application/dns-message"}});
  if (!stream.ok()) {
    out.requestErr = stream.error();
    co_return out;
  }
  transport::h2::StreamPtr st = *stream;
  // Closes this stream alone, so other requests on the shared session go on.
  CloseOnDone guard(ctx, [st] { st->Close(); });
  // A GET has no body; ending the sending side tells the server that the request is complete.
  st->CloseWrite();
  auto head = co_await st->ResponseHeaders();
  if (!head.ok()) {
    out.requestErr = ctx->Done() ? ctx->Err() : head.error();
    co_return out;
  }
  // Text that is not a number gives 0, which exchangeHTTPS refuses like every status other than
  // 200.
  out.answer.status = std::atoi(transport::h2::Get(*head, ":status").c_str());
  std::vector<uint8_t> chunk(16 * 1024);
  for (;;) {
    auto r = co_await st->Read(chunk);
    if (!r.ok()) {
      if (r.error().Is(ErrEof())) break;
      out.readErr = ctx->Done() ? ctx->Err() : r.error();
      co_return out;
    }
    // Checked before appending, so the collected body does not grow past the limit.
    if (out.answer.body.size() + *r > kMaxDoHBody) {
      st->Close();
      out.readErr = errorf("response body longer than {} bytes", kMaxDoHBody);
      co_return out;
    }
    out.answer.body.insert(out.answer.body.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*r));
  }
  co_return out;
}

Error h12Transport::Close() {
  // The connections are moved out under the lock and closed after it. An HTTP/1.1 connection in
  // use is not in idle_, so its request goes on and may put it back afterwards.
  std::deque<Idle> idle;
  transport::h2::SessionPtr s;
  {
    // The transport stays usable: a later request dials anew.
    std::lock_guard l(mu_);
    idle.swap(idle_);
    s = std::move(session_);
  }
  for (auto& i : idle) i.conn->Close();
  if (s) s->Close();
  return Error();
}

const Error& ErrClosedConnection() {
  // Allocated and not freed, so the reference stays valid even while static objects are destroyed
  // at exit.
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

}  // namespace

// The QUIC setting of one server: lasts across its HTTP clients, renewed
// after a rejected 0-RTT.
struct dohQUICState {
  // Covers quicConfig; the counter below is atomic and needs no lock.
  std::mutex quicConfigGuard;
  // HTTP/3 dials resume sessions with early data.
  quic::Config quicConfig = [] {
    auto c = dnsQUICConfig();
    c.Sessions = std::make_shared<quic::SessionStore>();
    return c;
  }();
  std::atomic<int> earlyAccepted{0};

  // Returns a copy, so a dial can change its settings without affecting others. The session store
  // is held by shared pointer, so sessions saved through one copy are found through the next.
  quic::Config get() {
    std::lock_guard l(quicConfigGuard);
    return quicConfig;
  }
  // Replaces the token store alone; the session store stays the same object. A config copied out
  // earlier keeps the old tokens.
  void reset() {
    std::lock_guard l(quicConfigGuard);
    auto fresh = dnsQUICConfig();
    quicConfig.Tokens = fresh.Tokens;
  }
};

namespace {

// Opens a QUIC connection to address (IP and port) through the dialer,
// early data allowed when the setting has a session for it.
awaitable<Result<quic::ConnPtr>> dialQuic(ContextPtr ctx, tunnel::DNSDialerPtr dialer,
                                          const std::string& address, tls::ConfigPtr tlsConfig, quic::Config qc) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  // The address must hold an IP, since a host name fails to parse here. probeH3 supplies one from
  // the remote address of a dialed socket.
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) co_return ip.error();
  auto port = ParsePort(hp->second);
  if (!port) co_return errorf("invalid port {:?}", hp->second);
  auto pc = co_await dialer->ListenPacket(ctx, "udp", address);
  if (!pc.ok()) co_return pc.error();
  // qc was passed by value, so these changes end with this dial.
  qc.EarlyData = true;
  qc.PeerUniStreams = 10;
  AddrPtr remote = std::make_shared<UdpAddr>(*ip, *port);
  auto conn = co_await quic::Conn::Dial(ctx, *pc, remote, std::move(tlsConfig), std::move(qc));
  co_return conn;
}

// HTTP/3 to the probed address: one QUIC connection kept and used by every
// request while it lasts, a new one when it is gone.
class h3Transport final : public dohRoundTripper {
 public:
  h3Transport(const url::URL& u, std::string address, tls::ConfigPtr tlsConfig, tunnel::DNSDialerPtr dialer,
              std::shared_ptr<dohQUICState> state)
      : authority_(u.host), address_(std::move(address)), tls_(std::move(tlsConfig)), dialer_(std::move(dialer)),
        state_(std::move(state)) {}
  ~h3Transport() override { (void)Close(); }

  bool IsHTTP3() const override { return true; }

  awaitable<HttpOutcome> Get(ContextPtr ctx, std::string target) override {
    HttpOutcome out;
    const quic::H3Headers headers = {{":method", "GET"},
                                     {":scheme", "https"},
                                     {":authority", authority_},
                                     {":path", target},
                                     {"accept", "application/dns-message"}};
    for (int attempt = 0;; ++attempt) {
      // Set by connection() when this very request opened the connection. A request on a kept
      // connection leaves it false, and a rejection reported there goes back to ExchangeContext
      // instead of being repeated here.
      bool fresh = false;
      auto conn = co_await connection(ctx, &fresh);
      // A rejected 0-RTT cost the request, not the answer: once more on a
      // connection without early data (the rejection dropped the session).
      // The rejection can come while the new connection is still being
      // set up for HTTP/3 (its control streams went early too) or with the
      // request's answer.
      const auto rejected = [&](const Error& e) {
        // The attempt check allows one repeat. A second rejection is returned to the caller as an
        // ordinary error.
        return e && e.Is(quic::ErrEarlyDataRejected()) && attempt == 0 && !ctx->Done();
      };
      if (!conn.ok()) {
        if (rejected(conn.error())) continue;
        out.requestErr = conn.error();
        co_return out;
      }
      auto got = co_await (*conn)->Request(ctx, headers, kMaxDoHBody);
      if (fresh && rejected(got.requestErr)) continue;
      // Just the request that opened the connection sees fresh set, so an accepted connection is
      // counted once, however many requests follow on it.
      if (fresh && (*conn)->Quic()->EarlyDataAccepted()) state_->earlyAccepted.fetch_add(1);
      out.requestErr = got.requestErr;
      out.readErr = got.readErr;
      out.answer.status = got.response.Status;
      out.answer.body = std::move(got.response.Body);
      co_return out;
    }
  }

  Error Close() override {
    quic::H3ConnPtr c;
    {
      std::lock_guard l(mu_);
      // Stays set for good. A dial under way checks it again before storing its connection, so
      // none is left open behind a closed transport.
      closed_ = true;
      c = std::move(conn_);
    }
    return c ? c->Close() : Error();
  }

 private:
  // The kept connection, or a new one when there is none that is usable.
  awaitable<Result<quic::H3ConnPtr>> connection(ContextPtr ctx, bool* fresh) {
    // Has three results: an error once closed, the kept connection, or a null pointer, which means
    // that the caller has to dial.
    auto cached = [&]() -> Result<quic::H3ConnPtr> {
      std::lock_guard l(mu_);
      if (closed_) return ErrClosedConnection();
      if (conn_ && conn_->Usable()) return conn_;
      return quic::H3ConnPtr();
    };
    if (auto c = cached(); !c.ok() || *c) co_return c;
    auto g = co_await dialMu_.Lock();
    // Repeats the check because another request may have finished its dial, or Close may have run,
    // while this one waited for the lock. Without it, requests that start together would each open
    // a connection.
    if (auto c = cached(); !c.ok() || *c) co_return c;
    auto q = co_await dialQuic(ctx, dialer_, address_, tls_, state_->get());
    if (!q.ok()) co_return q.error();
    auto h = quic::H3Conn::Client(*q);
    if (!h.ok()) {
      (void)(*q)->CloseWithError(quic::kH3NoError, "");
      co_return h.error();
    }
    std::lock_guard l(mu_);
    // Close may have run during the dial. It could not see this connection, so it is closed here.
    if (closed_) {
      (void)(*h)->Close();
      co_return ErrClosedConnection();
    }
    conn_ = *h;
    *fresh = true;
    co_return *h;
  }

  const std::string authority_;
  const std::string address_;
  const tls::ConfigPtr tls_;
  const tunnel::DNSDialerPtr dialer_;
  const std::shared_ptr<dohQUICState> state_;
  std::mutex mu_;
  bool closed_ = false;
  quic::H3ConnPtr conn_;
  AsyncMutex dialMu_;
};

const Error& ErrIdMismatch() {
  static const Error& e = *new Error(Error::New("id mismatch"));
  return e;
}

// A time-out, or a QUIC error after which a new connection may succeed.
bool shouldRetry(const Error& e) { return e && (e.Timeout() || isQUICRetryError(e)); }

bool contextError(const Error& e) { return e && (e.Is(ErrorKind::Canceled) || e.Is(ErrorKind::Timeout)); }

}  // namespace

// Encodes with the URL alphabet and no padding, as the dns parameter of a DNS over HTTPS GET
// requires.
std::string base64URL(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give 3, 3
  // give 4 and 4 give 6.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One leftover byte gives two characters, two give three, with the missing low bits zero. The
    // single byte 0xff makes v 0xff0000, whose top groups are 63 and 48, so the text is "_w".
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Makes a body fit for an error message: quotes and backslashes are escaped and other bytes
// outside printable ASCII become hex, so a newline shows as \x0a. At four characters for each of
// 64 bytes, two quotes and three dots, the result is at most 261 characters.
std::string bodyPreview(std::span<const uint8_t> body) {
  constexpr size_t kShown = 64;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < body.size() && i < kShown; ++i) {
    uint8_t c = body[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  if (body.size() > kShown) out += "...";
  return out;
}

// The list becomes the protocol offer of the TLS handshake, in this order. With h3 alone, probeH3
// skips its race and createClient has no TCP transport to fall back on.
std::vector<std::string> dohVersions(bool preferH3, const std::map<std::string, std::string>& params) {
  if (paramOn(params, "h3")) return {"h3"};
  std::vector<std::string> v = {"http/1.1", "h2"};
  if (preferH3) v.push_back("h3");
  return v;
}

dnsOverHTTPS::dnsOverHTTPS(url::URL u, std::vector<std::string> versions, tunnel::DNSDialerPtr d, bool skip)
    : url(std::move(u)), httpVersions(std::move(versions)), dialer(std::move(d)), addr(url.String()),
      skipCertVerify(skip), quicState_(std::make_shared<dohQUICState>()) {}

dnsOverHTTPS::~dnsOverHTTPS() { (void)Close(); }

// The pointer stays stored, and the closing happens outside the lock.
Error dnsOverHTTPS::Close() {
  std::shared_ptr<dohRoundTripper> c;
  {
    std::lock_guard l(clientMu_);
    c = client_;
  }
  return c ? c->Close() : Error();
}

// Takes the pointer out as well, so the next query finds no client and builds one. Requests still
// running hold their own reference to the old transport.
void dnsOverHTTPS::ResetConnection() {
  std::shared_ptr<dohRoundTripper> c;
  {
    std::lock_guard l(clientMu_);
    c = std::move(client_);
  }
  if (c) (void)c->Close();
}

std::string dnsOverHTTPS::hostPort() const {
  return url.Port().empty() ? JoinHostPort(url.Hostname(), url.scheme == "http" ? "80" : "443") : url.host;
}

// Decides between HTTP/3 and TCP: a value is the address to use for HTTP/3, an error tells
// createClient to use TCP where that is allowed. The socket opened first serves to learn which IP
// address the dialer picked and is closed at once.
awaitable<Result<std::string>> dnsOverHTTPS::probeH3(ContextPtr ctx, tls::ConfigPtr tlsConfig) {
  auto udp = co_await dialer->DialContext(ctx, "udp", hostPort());
  if (!udp.ok()) co_return wrapf(udp.error(), "failed to dial: {}", udp.error());
  AddrPtr remote = (*udp)->RemoteAddr();
  (*udp)->Close();
  if (!remote) co_return Error::New("failed to dial: no remote address");
  const std::string address = remote->String();
  // With neither TCP version allowed there is nothing to compare with, so no probe runs.
  if (!Has(httpVersions, "http/1.1") && !Has(httpVersions, "h2")) co_return address;

  // Both probes start now; the first report decides, the other one ends
  // on its own. The probes resume no session.
  struct Race {
    // The first report is stored and releases the semaphore once; a later one returns without
    // effect. Both probes share ownership of the object, because the slower one may report after
    // probeH3 has returned.
    std::mutex mu;
    std::optional<std::pair<bool, Error>> first;  // (from QUIC, error)
    AsyncSemaphore done{0};
    void report(bool fromQUIC, Error e) {
      {
        std::lock_guard l(mu);
        if (first) return;
        first.emplace(fromQUIC, std::move(e));
      }
      done.Release();
    }
  };
  auto race = std::make_shared<Race>();
  auto probeConfig = std::make_shared<tls::Config>(*tlsConfig);
  quic::Config qc = quicState_->get();
  // Works on a copy, so the server's stored sessions remain available for the real connection.
  qc.Sessions = nullptr;
  auto quicTLS = std::make_shared<tls::Config>(*probeConfig);
  quicTLS->NextProtos = {"h3"};
  // The lambda captures nothing and gets its values as parameters, which are copied into the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this statement
  // ends while the probe may still run.
  Spawn([](ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string address, std::string addr, tls::ConfigPtr t,
           quic::Config qc, std::shared_ptr<Race> race) -> awaitable<void> {
    auto start = Clock::now();
    auto c = co_await dialQuic(ctx, dialer, address, t, qc);
    if (!c.ok()) {
      race->report(true, wrapf(c.error(), "opening QUIC connection to {}: {}", addr, c.error()));
      co_return;
    }
    (void)(*c)->CloseWithError(0, "");
    race->report(true, Error());
    log::Debugln("elapsed on establishing a QUIC connection: {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }(ctx, dialer, address, addr, quicTLS, qc, race), "doh quic probe");
  Spawn([](ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string hostPort, tls::ConfigPtr t,
           std::shared_ptr<Race> race) -> awaitable<void> {
    auto start = Clock::now();
    auto raw = co_await dialer->DialContext(ctx, "tcp", hostPort);
    if (!raw.ok()) {
      race->report(false, wrapf(raw.error(), "opening TLS connection: {}", raw.error()));
      co_return;
    }
    auto conn = tls::Client(*raw, t);
    if (!conn.ok()) {
      (*raw)->Close();
      race->report(false, wrapf(conn.error(), "opening TLS connection: {}", conn.error()));
      co_return;
    }
    auto [hctx, cancel] = Context::WithTimeout(ctx, kProbeTLSTimeout);
    auto st = co_await (*conn)->Handshake(hctx);
    cancel(Error());
    (*conn)->Close();
    if (!st.ok()) {
      race->report(false, wrapf(st.error(), "opening TLS connection: {}", st.error()));
      co_return;
    }
    race->report(false, Error());
    log::Debugln("elapsed on establishing a TLS connection: {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }(ctx, dialer, hostPort(), probeConfig, race), "doh tls probe");
  Status decided = co_await race->done.Acquire();
  if (!decided.ok()) co_return decided.error();
  // Needs no lock, since first does not change once set. QUIC finishing first decides by its own
  // result. TLS failing first selects HTTP/3 without waiting for QUIC, and TLS succeeding first is
  // returned as an error, so that createClient takes TCP.
  auto [fromQUIC, err] = *race->first;
  if (fromQUIC) {
    if (err) co_return err;
    co_return address;
  }
  if (err) {
    log::Debugln("probing TLS: {}", err);
    co_return address;
  }
  co_return Error::New("TLS was faster than QUIC, prefer it");
}

awaitable<Result<std::shared_ptr<dohRoundTripper>>> dnsOverHTTPS::createClient(ContextPtr ctx) {
  auto fail = [&](const Error& e) { return wrapf(e, "[{}] initializing http transport: {}", addr, e); };
  // Plain HTTP gets no TLS config and no probe, so it stays on the TCP transport even when the
  // versions name h3.
  if (url.scheme == "http") {
    created_.fetch_add(1);
    co_return std::shared_ptr<dohRoundTripper>(std::make_shared<h12Transport>(url, nullptr, dialer));
  }
  auto base = std::make_shared<tls::Config>();
  base->InsecureSkipVerify = skipCertVerify;
  base->MinVersion = tls::VersionTLS12;
  base->ServerName = url.Hostname();
  auto cfg = ca::GetTLSConfig(ca::Option{.TLSConfig = base});
  if (!cfg.ok()) co_return fail(cfg.error());
  tls::ConfigPtr tlsConfig = *cfg;
  tlsConfig->NextProtos = httpVersions;
  Error h3Err;
  // A failed or lost probe is not fatal: its error is kept for the log line below, and the TCP
  // transport follows if a TCP version is allowed.
  if (Has(httpVersions, "h3")) {
    auto address = co_await probeH3(ctx, tlsConfig);
    if (address.ok()) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr);
      auto h3TLS = std::make_shared<tls::Config>(*tlsConfig);
      h3TLS->NextProtos = {"h3"};
      created_.fetch_add(1);
      co_return std::shared_ptr<dohRoundTripper>(
          std::make_shared<h3Transport>(url, *address, h3TLS, dialer, quicState_));
    }
    h3Err = address.error();
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr, h3Err ? h3Err.Message() : "<nil>");
  if (!Has(httpVersions, "http/1.1") && !Has(httpVersions, "h2"))
    co_return fail(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
  // h3 is left out because it cannot run over TCP; if a server picked it, Get would treat the
  // connection as HTTP/1.1.
  auto h12TLS = std::make_shared<tls::Config>(*tlsConfig);
  h12TLS->NextProtos.clear();
  for (const auto& v : httpVersions)
    if (v != "h3") h12TLS->NextProtos.push_back(v);
  created_.fetch_add(1);
  co_return std::shared_ptr<dohRoundTripper>(std::make_shared<h12Transport>(url, h12TLS, dialer));
}

bool dnsOverHTTPS::UsesHTTP3() const {
  std::lock_guard l(clientMu_);
  return client_ && client_->IsHTTP3();
}

// The counter lives in quicState_, so it continues across replaced transports.
int dnsOverHTTPS::EarlyDataAccepted() const { return quicState_->earlyAccepted.load(); }

quic::TokenStorePtr dnsOverHTTPS::QUICTokens() const { return quicState_->get().Tokens; }

// The flag in the result says whether the client was already stored. ExchangeContext retries for
// stored ones, whose connections may have gone stale, and not for one built just now.
awaitable<Result<dnsOverHTTPS::Got>> dnsOverHTTPS::getClient(ContextPtr ctx) {
  auto start = Clock::now();
  // Held until createClient has finished, so queries that arrive together wait for one transport
  // instead of each building its own.
  auto g = co_await createMu_.Lock();
  {
    std::lock_guard l(clientMu_);
    if (client_) co_return Got{client_, true};
  }
  // Measures the wait for the lock. A query that waited 31 seconds and still finds no client gives
  // up instead of starting another build; a stored client is returned however long the wait was.
  if (auto waited = Clock::now() - start; waited > std::chrono::seconds(30))
    co_return errorf("timeout exceeded: {}s", std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  log::Debugln("creating a new http client");
  auto c = co_await createClient(ctx);
  std::lock_guard l(clientMu_);
  // A failed build leaves null, so the next query tries again.
  client_ = c.ok() ? *c : nullptr;
  if (!c.ok()) co_return c.error();
  co_return Got{*c, false};
}

awaitable<Result<std::shared_ptr<dohRoundTripper>>> dnsOverHTTPS::resetClient(ContextPtr ctx, Error cause) {
  auto g = co_await createMu_.Lock();
  // Comes before createClient, so that the new transport dials with the fresh tokens.
  if (cause.Is(quic::ErrEarlyDataRejected())) quicState_->reset();
  std::shared_ptr<dohRoundTripper> old;
  {
    std::lock_guard l(clientMu_);
    old = std::move(client_);
  }
  if (old) {
    // The old transport is given up either way, so a failed close is logged and does not stop the
    // replacement.
    if (Error e = old->Close()) log::Warnln("warning: failed to close the old http client: {}", e);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  auto c = co_await createClient(ctx);
  std::lock_guard l(clientMu_);
  client_ = c.ok() ? *c : nullptr;
  co_return c;
}

// Runs one attempt on the given transport and returns a reply that has status 200, unpacks, and
// matches the query's ID and question. Retrying is left to ExchangeContext.
awaitable<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(ContextPtr ctx, std::shared_ptr<dohRoundTripper> client,
                                                   const Msg& query) {
  auto wire = query.Pack();
  if (!wire.ok()) co_return wrapf(wire.error(), "packing message: {}", wire.error());
  // The configured query string is dropped: the message is the only one.
  std::string target = url.EscapedPath();
  if (target.empty()) target = "/";
  target += "?dns=" + base64URL(*wire);
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  auto out = co_await client->Get(rctx, target);
  cancel(Error());
  if (out.requestErr) co_return wrapf(out.requestErr, "requesting {}: {}", addr, out.requestErr);
  if (out.readErr) co_return wrapf(out.readErr, "reading {}: {}", addr, out.readErr);
  if (out.answer.status != 200) co_return errorf("expected status {}, got {} from {}", 200, out.answer.status, addr);
  auto reply = Msg::Unpack(out.answer.body);
  if (!reply.ok())
    co_return wrapf(reply.error(), "unpacking response from {}: body is {}: {}", addr, bodyPreview(out.answer.body),
                    reply.error());
  // ExchangeContext sends the ID as 0, so the reply has to carry 0 as well.
  if (reply->Id() != query.Id()) co_return ErrIdMismatch();
  if (!sameQuestion(query, *reply)) co_return ErrQuestionMismatch();
  co_return reply;
}

awaitable<Result<Msg>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, const Msg& query) {
  Msg copy(query);
  const uint16_t id = copy.Id();
  // With the ID zero, equal questions give equal URLs, which HTTP caches can answer. The caller's
  // ID goes back into the reply at the end, and the caller's message is not changed.
  copy.SetId(0);
  auto got = co_await getClient(ctx);
  if (!got.ok()) co_return wrapf(got.error(), "failed to init http client: {}", got.error());
  auto reply = co_await exchangeHTTPS(ctx, got->client, copy);
  // Allows two retries after the first try, each on a rebuilt transport, so three requests at
  // most. If all of them time out, that is up to 15 seconds of waiting, plus the time for
  // building.
  for (int retries = 0; got->cached && !reply.ok() && shouldRetry(reply.error()) && !ctx->Done() && retries < 2;
       ++retries) {
    auto fresh = co_await resetClient(ctx, reply.error());
    if (!fresh.ok()) co_return wrapf(fresh.error(), "failed to reset http client: {}", fresh.error());
    reply = co_await exchangeHTTPS(ctx, *fresh, copy);
  }
  if (!reply.ok()) {
    Error err = reply.error();
    // When the caller cancelled or ran out of time, the failure says nothing about the transport,
    // so it is kept.
    if (ctx->Done() && contextError(ctx->Err())) co_return err;
    // Prepares a new transport for the next query. This query still fails with its own error; the
    // outcome of the rebuild is just added to the text.
    auto fresh = co_await resetClient(ctx, err);
    std::string resErr = fresh.ok() ? "<nil>" : fresh.error().Message();
    co_return wrapf(err, "{} (resErr:{})", err, resErr);
  }
  reply->SetId(id);
  co_return reply;
}

ClientPtr newDoHClient(const std::string& urlText, component::dialer::ResolverPtr resolver, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<ProxyAdapter> proxyAdapter, const std::string& proxyName) {
  auto u = url::ParseURL(urlText);
  // A text that does not parse gives an empty URL; the client is built all the same and no error
  // is returned from here.
  url::URL parsed = u.ok() ? *u : url::URL{};
  auto dialer = tunnel::NewDNSDialer(std::move(resolver), std::move(proxyAdapter), proxyName);
  return std::make_shared<dnsOverHTTPS>(std::move(parsed), dohVersions(preferH3, params), std::move(dialer),
                                        paramOn(params, "skip-cert-verify"));
}

}  // namespace krav::dns
