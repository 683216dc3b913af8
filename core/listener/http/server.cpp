#include "listener/http/server.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/client.hpp"
#include "listener/http/request.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/deadline/pipe.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/socket_core.hpp"
#include "transport/socks5/socks5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace krav::listener::http {

namespace socks5 = transport::socks5;
namespace tls = component::tls;
using namespace adapter::inbound;

namespace {

constexpr size_t kMaxIdleConns = 100;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kCopyBufferSize = 32 * 1024;
// A sized body's block: large, so a big download takes few reads and writes;
// held only while the body moves.
constexpr size_t kMoveBlockSize = 128 * 1024;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

awaitable<Status> WriteAll(StreamConn& c, std::string_view s) {
  if (s.empty()) co_return Status{};
  auto r = co_await c.Write(Bytes(s));
  if (!r) co_return r.error();
  co_return Status{};
}

// A connection to one upstream target, through the tunnel.
struct Upstream {
  StreamConnPtr conn;
  std::string key;
  std::vector<uint8_t> pending;  // received, not yet parsed
  TimePoint idleSince{};

  Upstream() = default;
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  // A connection the tunnel lists stays listed until it is closed: none is
  // left behind by a way out that forgot it.
  ~Upstream() {
    if (conn) (void)conn->Close();
  }

  // One read into pending; false at the end of the stream.
  awaitable<Result<bool>> Receive() {
    // Not zeroed: a small answer should not cost clearing a whole block.
    auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
    auto r = co_await conn->Read(std::span<uint8_t>(chunk.get(), kCopyBufferSize));
    if (!r) {
      if (r.error().Is(ErrEof())) co_return false;
      co_return r.error();
    }
    pending.insert(pending.end(), chunk.get(), chunk.get() + *r);
    co_return true;
  }
};
using UpstreamPtr = std::shared_ptr<Upstream>;

// The idle upstream connections of one client connection.
class Pool {
 public:
  UpstreamPtr Take(const std::string& key) {
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > kIdleConnTimeout) {
        (*it)->conn->Close();
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      UpstreamPtr up = *it;
      idle_.erase(std::next(it).base());
      return up;
    }
    return nullptr;
  }

  void Put(UpstreamPtr up) {
    up->idleSince = Clock::now();
    idle_.push_back(std::move(up));
    if (idle_.size() > kMaxIdleConns) {
      idle_.front()->conn->Close();
      idle_.erase(idle_.begin());
    }
  }

  void CloseIdle() {
    for (auto& up : idle_) up->conn->Close();
    idle_.clear();
  }

 private:
  // Oldest first; a vector, since a deque allocates even while empty and
  // most clients never pool a connection.
  std::vector<UpstreamPtr> idle_;
};

// What one client connection's task owns.
struct ConnState {
  TunnelPtr tunnel;
  net::BufferedConnPtr conn;
  // The listener's additions and the user slot last; dials read it as set
  // for the request that made them.
  Additions additions;
  Pool pool;
  ContextPtr ctx;
  CancelFunc cancel;
  AsyncMutex peekLock;
  Executor ex;
  bool viaPipe = false;  // the tunnel wants the streams handed to it
};
using StatePtr = std::shared_ptr<ConnState>;

awaitable<void> RunTunnel(TunnelPtr tunnel, StreamConnPtr conn, Metadata metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

// A tunnel that must see the stream itself gets the far end of a pipe
// whose near end this task talks to; the tunnel routes it in a task of its
// own on this strand.
StreamConnPtr PipeThroughTunnel(const StatePtr& st, Metadata metadata) {
  auto [nearEnd, farEnd] = net::deadline::Pipe();
  // Reset from the tunnel's side (the connection closed from the list):
  // the client is cut off at once, also while a write to it is stuck.
  if (auto* p = dynamic_cast<net::deadline::pipe*>(nearEnd.get()))
    p->OnPeerAbort([weak = std::weak_ptr(st->conn)] {
      if (auto c = weak.lock()) net::CloseAborting(*c);
    });
  // On the client connection's strand: every hand-over through the pipe
  // then stays on one thread instead of waking another.
  SpawnOn(st->ex, RunTunnel(st->tunnel, std::move(farEnd), std::move(metadata)), "http upstream");
  return nearEnd;
}

// A new connection to address through the tunnel. Dialled here and talked
// to directly where the tunnel allows: no pipe and no second relay.
awaitable<Result<StreamConnPtr>> DialThroughTunnel(StatePtr st, std::string address) {
  auto target = socks5::ParseAddr(address);
  if (!target) co_return socks5::ErrAddressNotSupported();
  Metadata metadata = NewHTTP(target->Bytes(), *st->conn, st->additions);
  if (!st->viaPipe) {
    StreamConnPtr inbound = st->conn;
    auto direct = co_await st->tunnel->DialTCPConn(std::move(metadata), std::move(inbound));
    if (direct || !direct.error().Is(ErrDialNeedsStream())) co_return direct;
    st->viaPipe = true;  // the tunnel's answer holds for this client
    metadata = NewHTTP(target->Bytes(), *st->conn, st->additions);
  }
  co_return PipeThroughTunnel(st, std::move(metadata));
}

awaitable<Result<UpstreamPtr>> Dial(StatePtr st, URL url, std::string key) {
  std::string address = DialAddress(url);
  auto conn = co_await DialThroughTunnel(st, address);
  if (!conn) co_return conn.error();
  auto up = std::make_shared<Upstream>();
  up->key = std::move(key);
  up->conn = *conn;
  if (url.Scheme != "https") co_return up;
  // The client side of https URLs: TLS inside the tunnel connection.
  auto cfg = component::ca::GetTLSConfig(component::ca::Option{});
  if (!cfg) {
    up->conn->Close();
    co_return cfg.error();
  }
  auto c = tls::Clone(**cfg);
  if (auto hp = SplitHostPort(address)) c->ServerName = hp->first;
  c->NextProtos = {"http/1.1"};
  auto client = tls::Client(up->conn, c);
  if (!client) {
    up->conn->Close();
    co_return client.error();
  }
  auto [hctx, hcancel] = Context::WithTimeout(st->ctx, kTLSHandshakeTimeout);
  auto hs = co_await (*client)->Handshake(hctx);
  hcancel(Error());
  if (!hs) {
    (*client)->Close();
    co_return hs.error();
  }
  up->conn = *client;
  co_return up;
}

// One request head from the client, exactly: bytes after it stay buffered.
awaitable<Result<Request>> ReadRequestHead(net::BufferedConn& c, RequestParser& parser) {
  (void)c.SetReadDeadline(Clock::now() + kReadHeadTimeout);
  std::string head;
  size_t scanned = 0;
  bool lineDone = false;
  Error failure;
  for (;;) {
    if (c.Buffered() == 0) {
      auto p = co_await c.Peek(1);
      if (p.data.empty()) {
        failure = p.err ? p.err : ErrEof();
        break;
      }
    }
    auto reader = c.Reader();
    if (!reader) {
      failure = net::ErrReaderDetached();
      break;
    }
    auto view = reader->BufferedBytes();
    size_t before = head.size();
    head.append(reinterpret_cast<const char*>(view.data()), view.size());
    if (!lineDone) {
      size_t nl = head.find('\n');
      lineDone = nl != std::string::npos;
      if ((lineDone ? nl : head.size()) > kMaxRequestLineBytes) {
        reader->DiscardBuffered(view.size());
        failure = ErrRequestLineTooLong();
        break;
      }
    }
    if (auto end = FindHeadEnd(head, scanned)) {
      reader->DiscardBuffered(*end - before);
      head.resize(*end);
      if (head.size() > kMaxRequestHeadBytes) failure = ErrRequestHeadTooLarge();
      break;
    }
    reader->DiscardBuffered(view.size());
    if (head.size() > kMaxRequestHeadBytes) {
      failure = ErrRequestHeadTooLarge();
      break;
    }
  }
  (void)c.SetReadDeadline(TimePoint{});
  if (failure) co_return failure;
  auto req = parser.ParseHead(head);
  if (!req) co_return wrapf(ErrMalformedRequest(), "{}", req.error());
  co_return req;
}

// The answer to a head that was refused, before the close. The client may
// still be sending (a head over the bound): what it sends is read and
// dropped for a short while, since closing with unread bytes would reset
// the connection and take the answer with it.
awaitable<void> Refuse(StreamConn& c, int code) {
  Response resp = responseWith(code, Request{});
  resp.Close = true;
  if (!co_await WriteAll(c, WriteResponseHead(resp))) co_return;
  (void)c.CloseWrite();
  (void)c.SetReadDeadline(Clock::now() + std::chrono::seconds(2));
  std::vector<uint8_t> sink(16 * 1024);
  for (size_t drained = 0; drained < 1024 * 1024;) {
    auto n = co_await c.Read(sink);
    if (!n) break;
    drained += *n;
  }
}

// Waits for one byte of the client without consuming it; a client that
// goes away cancels what is being forwarded for it.
awaitable<void> BackgroundRead(StatePtr st, AsyncMutex::Guard guard) {
  auto p = co_await st->conn->Peek(1);
  if (p.data.empty()) st->cancel(Error());
  guard.Unlock();
}

// Takes the peek lock at once, so the next request head is read only after
// the peek returned.
void ArmBackgroundRead(const StatePtr& st, bool& armed) {
  if (armed) return;
  armed = true;
  if (!st->peekLock.TryLock()) return;
  SpawnOn(st->ex, BackgroundRead(st, AsyncMutex::Guard(&st->peekLock)), "http background read");
}

std::string ChunkHeader(size_t n) { return fmt::format("{:x}\r\n", n); }

// The client's body, decoded, to the upstream in the request's framing.
awaitable<Status> SendBody(StatePtr st, RequestParser& parser, StreamConnPtr up, bool chunked) {
  std::vector<uint8_t> out(kCopyBufferSize);
  bool needMore = st->conn->Buffered() == 0;
  while (!parser.Done()) {
    if (needMore) {
      auto p = co_await st->conn->Peek(st->conn->Buffered() + 1);
      if (p.err) co_return p.err.Is(ErrEof()) ? Error::New("unexpected EOF") : p.err;
    }
    auto reader = st->conn->Reader();
    if (!reader) co_return net::ErrReaderDetached();
    auto step = parser.ParseBody(reader->BufferedBytes(), out);
    if (!step) co_return step.error();
    reader->DiscardBuffered(step->consumed);
    if (step->produced > 0) {
      std::string_view data(reinterpret_cast<const char*>(out.data()), step->produced);
      if (chunked) {
        std::string framed = ChunkHeader(data.size());
        framed.append(data);
        framed += "\r\n";
        auto w = co_await WriteAll(*up, framed);
        if (!w) co_return w.error();
      } else {
        auto w = co_await WriteAll(*up, data);
        if (!w) co_return w.error();
      }
    }
    needMore = step->consumed == 0 && step->produced == 0;
  }
  if (chunked) co_return co_await WriteAll(*up, "0\r\n\r\n");
  co_return Status{};
}

// The final response head from the upstream; interim answers are skipped.
awaitable<Result<std::unique_ptr<ResponseParser>>> ReadResponseHead(Upstream& up, bool head) {
  for (;;) {
    auto parser = std::make_unique<ResponseParser>(head);
    for (;;) {
      auto n = parser->PutHead(up.pending);
      if (!n) co_return n.error();
      up.pending.erase(up.pending.begin(), up.pending.begin() + static_cast<std::ptrdiff_t>(*n));
      if (parser->HeadDone()) break;
      if (up.pending.size() > kMaxResponseHeadBytes) co_return Error::New("http: response head too large");
      auto more = co_await up.Receive();
      if (!more) co_return more.error();
      if (!*more) co_return up.pending.empty() ? ErrEof() : Error::New("unexpected EOF");
    }
    int code = parser->Head().StatusCode;
    if (code >= 100 && code < 200 && code != 101) continue;
    co_return parser;
  }
}

struct Exchange {
  UpstreamPtr up;
  std::unique_ptr<ResponseParser> parser;
  Response resp;
  Context::CallbackId cancelHook = 0;
};

void EndExchange(const StatePtr& st, Exchange& ex) {
  if (ex.cancelHook) st->ctx->RemoveCallback(ex.cancelHook);
  ex.cancelHook = 0;
}

// Sends the request and reads the response head. A pooled connection that
// fails before any answer is replaced by a fresh one once, when nothing of
// a body was sent.
awaitable<Result<Exchange>> RoundTrip(StatePtr st, Request& req, RequestParser& reqParser, bool& bodyDone,
                                      bool& armed) {
  std::string key = req.URL.Scheme + " " + DialAddress(req.URL);
  bool hasBody = !reqParser.Done();
  if (!hasBody) ArmBackgroundRead(st, armed);
  std::string head = WriteRequestHead(req);
  for (int attempt = 0;; ++attempt) {
    if (st->ctx->Done()) co_return st->ctx->Err();
    UpstreamPtr up = attempt == 0 ? st->pool.Take(key) : nullptr;
    bool reused = up != nullptr;
    if (!up) {
      auto dialed = co_await Dial(st, req.URL, key);
      if (!dialed) co_return dialed.error();
      up = *dialed;
    }
    Exchange ex;
    ex.up = up;
    StreamConnPtr c = up->conn;
    ex.cancelHook = st->ctx->OnDone([c] { c->Close(); });
    bool retryable = reused && !hasBody;
    auto w = co_await WriteAll(*up->conn, head);
    if (w && hasBody) {
      w = co_await SendBody(st, reqParser, up->conn, req.Body.Chunked);
      if (w) {
        bodyDone = true;
        ArmBackgroundRead(st, armed);
      }
    }
    Result<std::unique_ptr<ResponseParser>> parser = Error::New("request not sent");
    if (w) parser = co_await ReadResponseHead(*up, req.Method == "HEAD");
    else parser = w.error();
    if (!parser) {
      EndExchange(st, ex);
      up->conn->Close();
      if (st->ctx->Done()) co_return st->ctx->Err();
      if (retryable && attempt == 0) continue;
      co_return parser.error();
    }
    ex.resp = (*parser)->Head();
    ex.parser = std::move(*parser);
    co_return ex;
  }
}

// The rest of a body of declared length is moved without parsing it chunk
// by chunk: 0 when the body has no such rest.
int64_t PlainBodyLeft(const ResponseParser& parser, bool chunked) {
  if (chunked || !parser.HeadDone()) return 0;
  const Framing body = parser.Head().Body;
  if (body.Chunked || body.ContentLength <= 0) return 0;
  return body.ContentLength;
}

// data to the client behind head, what still waits to go before it: the
// response head goes out with the first bytes of its body, in one write.
awaitable<Status> WriteBehind(StreamConn& client, std::string& head, std::string_view data) {
  if (head.empty()) co_return co_await WriteAll(client, data);
  std::string out = std::exchange(head, {});
  out.append(data);
  co_return co_await WriteAll(client, out);
}

// Exactly n bytes from source to the client, behind head; "unexpected EOF"
// when the source ends first. Through a pipe, the tunnel's task writes them.
awaitable<Status> MoveBody(StreamConnPtr client, StreamConnPtr source, int64_t n, std::string& head) {
  if (auto* p = dynamic_cast<net::deadline::pipe*>(source.get())) {
    const std::string_view nothing;
    if (Status w = co_await WriteBehind(*client, head, nothing); !w) co_return w;
    auto moved = co_await p->WriteTo(client, n);
    if (!moved) co_return moved.error();
    if (*moved < n) co_return Error::New("unexpected EOF");
    co_return Status{};
  }
  const size_t size = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(kMoveBlockSize)));
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(size);
  int empty = 0;
  while (n > 0) {
    auto room = std::span<uint8_t>(chunk.get(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(size))));
    auto r = co_await source->Read(room);
    if (!r) co_return r.error().Is(ErrEof()) ? Error::New("unexpected EOF") : r.error();
    if (*r == 0) {
      if (++empty > 100) co_return Error::New("http: no progress from the upstream");
      continue;
    }
    empty = 0;
    std::string_view data(reinterpret_cast<const char*>(chunk.get()), *r);
    if (Status w = co_await WriteBehind(*client, head, data); !w) co_return w;
    n -= static_cast<int64_t>(*r);
  }
  co_return Status{};
}

// CopyBody's work; head is left with what did not go out.
awaitable<Status> CopyBodyBehind(StreamConnPtr client, Upstream& up, ResponseParser& parser, bool chunked,
                                 bool& complete, std::string& head) {
  complete = false;
  std::unique_ptr<uint8_t[]> out;  // taken when the body needs parsing
  bool needMore = up.pending.empty();
  int64_t left = PlainBodyLeft(parser, chunked);
  const bool plain = left > 0;
  while (!parser.Done()) {
    if (plain && up.pending.empty()) {
      if (Status moved = co_await MoveBody(client, up.conn, left, head); !moved) co_return moved;
      complete = true;
      co_return Status{};
    }
    if (needMore) {
      auto more = co_await up.Receive();
      if (!more) co_return more.error();
      if (!*more) {
        if (auto eof = parser.PutEof(); !eof) co_return eof.error();
        break;
      }
    }
    if (!out) out = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
    auto step = parser.ParseBody(up.pending, std::span<uint8_t>(out.get(), kCopyBufferSize));
    if (!step) co_return step.error();
    up.pending.erase(up.pending.begin(), up.pending.begin() + static_cast<std::ptrdiff_t>(step->consumed));
    left -= static_cast<int64_t>(step->produced);
    if (step->produced > 0) {
      std::string_view data(reinterpret_cast<const char*>(out.get()), step->produced);
      std::string framed;
      if (chunked) {
        framed = ChunkHeader(data.size());
        framed.append(data);
        framed += "\r\n";
        data = framed;
      }
      if (Status w = co_await WriteBehind(*client, head, data); !w) co_return w;
    }
    needMore = step->consumed == 0 && step->produced == 0;
  }
  complete = parser.Done();
  if (chunked) co_return co_await WriteBehind(*client, head, "0\r\n\r\n");
  co_return Status{};
}

// The response head and body from the upstream to the client; the body
// chunked when both sides speak it. complete: the whole body went through,
// so the upstream connection may serve the next request. A body that fails
// before its first byte still leaves the head with the client.
awaitable<Status> CopyBody(StreamConnPtr client, Upstream& up, ResponseParser& parser, bool chunked,
                           bool& complete, std::string head) {
  Status copied = co_await CopyBodyBehind(client, up, parser, chunked, complete, head);
  if (!head.empty()) {
    Status w = co_await WriteAll(*client, head);
    if (copied.ok() && !w.ok()) copied = w;
  }
  co_return copied;
}

struct AuthOutcome {
  int code = 0;  // 0: accepted
  std::string user;
};

AuthOutcome authenticate(const Request& req, const component::auth::AuthenticatorPtr& authenticator) {
  auto creds = ProxyCredentials(req.Header);
  if (!creds && authenticator) return {407, ""};
  std::string user;
  bool verified = false;
  if (creds && creds->ok()) {
    user = (*creds)->first;
    verified = authenticator && authenticator->Verify(user, (*creds)->second);
  }
  if (!authenticator || verified) {
    log::Debugln("Auth success from {} -> {}", req.RemoteAddr, user);
    return {0, user};
  }
  log::Infoln("Auth failed from {}", req.RemoteAddr);
  return {403, user};
}

// A WebSocket-like upgrade: the request goes out as it came, and a 101
// answer turns the connection into a relay.
awaitable<void> handleUpgrade(StatePtr st, Request req, RequestParser& reqParser) {
  removeProxyHeaders(req.Header);
  removeExtraHTTPHostPort(req);
  std::string address = req.Host;
  if (!SplitHostPort(address)) {
    std::string host = address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address = JoinHostPort(host, "80");
  }
  auto conn = co_await DialThroughTunnel(st, std::move(address));
  if (!conn) {
    st->conn->Close();
    co_return;
  }
  auto up = std::make_shared<Upstream>();
  up->conn = *conn;
  bool ok = false;
  bool switched = false;
  do {
    if (!co_await WriteAll(*up->conn, WriteRequestHead(req))) break;
    if (!reqParser.Done() && !co_await SendBody(st, reqParser, up->conn, req.Body.Chunked)) break;
    auto parser = co_await ReadResponseHead(*up, req.Method == "HEAD");
    if (!parser) break;
    Response resp = (*parser)->Head();
    removeProxyHeaders(resp.Header);
    switched = resp.StatusCode == 101;
    if (!switched) resp.Close = true;
    if (!switched) {
      bool chunked = resp.Body.Chunked && !resp.NoBody;
      bool complete = false;
      std::string head = WriteResponseHead(resp);
      (void)co_await CopyBody(st->conn, *up, **parser, chunked, complete, std::move(head));
      break;
    }
    if (!co_await WriteAll(*st->conn, WriteResponseHead(resp))) break;
    // Bytes the upstream sent right after its answer.
    if (!up->pending.empty()) {
      std::string_view early(reinterpret_cast<const char*>(up->pending.data()), up->pending.size());
      if (!co_await WriteAll(*st->conn, early)) break;
      up->pending.clear();
    }
    ok = true;
  } while (false);
  if (ok) co_await net::Relay(up->conn, st->conn);
  up->conn->Close();
  st->conn->Close();
}

// The client's side of one response: framing and connection fields.
void PrepareForClient(Response& resp, const Request& req, bool keepAlive, bool bodyDone, bool& chunkedOut) {
  if (!keepAlive) resp.Close = true;
  else if (resp.Body.ContentLength > 0) resp.Close = false;
  // Unread body bytes of the request would be taken for the next request.
  if (!bodyDone) resp.Close = true;
  chunkedOut = resp.Body.Chunked && !resp.NoBody;
  if (chunkedOut && (req.ProtoMajor == 1 && req.ProtoMinor == 0)) {
    // An HTTP/1.0 client reads the body up to the end of the stream.
    chunkedOut = false;
    resp.Body = {false, -1};
    resp.Close = true;
  }
  if (!resp.Close) {
    resp.Header.Set("Proxy-Connection", "keep-alive");
    resp.Header.Set("Connection", "keep-alive");
    resp.Header.Set("Keep-Alive", "timeout=4");
  }
}

// The request loop; true when the connection was handed over.
awaitable<bool> ServeHttp(StatePtr st, component::auth::AuthenticatorPtr authenticator) {
  bool trusted = !authenticator;
  std::string lastUser;
  AddrPtr remote = st->conn->RemoteAddr();
  std::string remoteText = remote ? remote->String() : "";
  for (;;) {
    RequestParser reqParser;
    Result<Request> parsed = Error::New("no request");
    {
      auto guard = co_await st->peekLock.Lock();
      parsed = co_await ReadRequestHead(*st->conn, reqParser);
    }
    if (!parsed) {
      if (int code = RejectStatus(parsed.error())) co_await Refuse(*st->conn, code);
      co_return false;
    }
    Request req = std::move(*parsed);
    req.RemoteAddr = remoteText;
    bool keepAlive = wantsKeepAlive(req);
    auto auth = authenticate(req, authenticator);
    if (auth.code == 403) {
      // Wrong credentials are never served, not even on a connection that
      // authenticated before.
      Response resp = responseWith(403, req);
      resp.Close = true;
      (void)co_await WriteAll(*st->conn, WriteResponseHead(resp));
      co_return false;
    }
    if (auth.code == 0) trusted = true;
    st->additions.back() = WithInUser(auth.user);

    Response resp;
    Exchange ex;
    bool bodyDone = reqParser.Done();
    bool armed = false;
    if (!trusted) {
      resp = responseWith(407, req);
      resp.Header.Set("Proxy-Authenticate", "Basic");
    } else if (req.Method == "CONNECT") {
      // Refused before anything is dialled: a port outside 1-65535, a name
      // no host may have.
      if (!ValidAuthority(req.URL.Host, true)) {
        co_await Refuse(*st->conn, 400);
        co_return false;
      }
      std::string line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200,
                                     "Connection established");
      if (!co_await WriteAll(*st->conn, line)) co_return false;
      Metadata metadata = NewHTTPS(req.URL.Host, *st->conn, st->additions);
      co_await st->tunnel->HandleTCPConn(st->conn, std::move(metadata));
      co_return true;
    } else {
      // An absolute URL's authority decides where the request goes and what
      // the upstream reads in Host; the Host header only stands in for a
      // URL without one.
      if (!req.URL.Host.empty()) req.Host = req.URL.Host;
      else if (auto host = req.Header.Get("Host"); !host.empty()) req.Host = host;
      req.RequestURI.clear();
      if (!req.URL.Host.empty() && !ValidAuthority(req.URL.Host, false)) {
        co_await Refuse(*st->conn, 400);
        co_return false;
      }
      if (isUpgradeRequest(req)) {
        co_await handleUpgrade(st, std::move(req), reqParser);
        co_return true;
      }
      if (auth.user != lastUser) {
        st->pool.CloseIdle();
        lastUser = auth.user;
      }
      removeHopByHopHeaders(req.Header);
      removeExtraHTTPHostPort(req);
      if (req.URL.Scheme.empty() || req.URL.Host.empty()) {
        resp = responseWith(400, req);
      } else {
        auto rt = co_await RoundTrip(st, req, reqParser, bodyDone, armed);
        if (!rt) {
          log::Debugln("[HTTP] {} {}: {}", req.Method, DialAddress(req.URL), rt.error());
          resp = responseWith(502, req);
        } else {
          ex = std::move(*rt);
          resp = ex.resp;
          removeHopByHopHeaders(resp.Header);
        }
      }
    }
    bool upstreamClose = resp.Close;
    bool chunkedOut = false;
    PrepareForClient(resp, req, keepAlive, bodyDone, chunkedOut);
    std::string head = WriteResponseHead(resp);
    bool ok = true;
    if (!ex.parser) {
      ok = static_cast<bool>(co_await WriteAll(*st->conn, head));
    } else {
      bool complete = false;
      Status copied = co_await CopyBody(st->conn, *ex.up, *ex.parser, chunkedOut, complete, std::move(head));
      ok = copied.ok();
      const bool reset = !ok && copied.error().Is(net::socket::ErrConnectionReset());
      EndExchange(st, ex);
      if (ok && complete && !upstreamClose && ex.up->pending.empty() && !st->ctx->Done())
        st->pool.Put(ex.up);
      else
        ex.up->conn->Close();
      // A body cut off by a reset (the connection closed from the list) is
      // passed on as one: the client's side is not handed what still waits
      // for it, nor an orderly end that looks like a finished body.
      if (reset) net::CloseAborting(*st->conn);
    }
    if (!ok || resp.Close) co_return false;
  }
}

}  // namespace

awaitable<void> HandleConn(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto st = std::make_shared<ConnState>();
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->additions.push_back(Placeholder());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st->ctx = ctx;
  st->cancel = cancel;
  st->conn = net::NewBufferedConn(std::move(conn));
  st->ex = co_await asio::this_coro::executor;
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool handedOver = co_await ServeHttp(st, std::move(authenticator));
  if (!handedOver) st->conn->Close();
  st->cancel(Error());
  st->pool.CloseIdle();
}

// ---- listener ----

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions) {
  auth::GatedPortOptions options;
  options.defaultName = "DEFAULT-HTTP";
  options.kind = "http";
  options.handler = HandleConn;
  return auth::GatedPort::Start(config, std::move(tunnel), std::move(additions), std::move(options));
}

Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = address;
  config.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

}  // namespace krav::listener::http
