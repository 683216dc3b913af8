/*
 * Sorts accepted connections into those that carry an HTTP tunnel, those answered on the spot and
 * those given back with the bytes already read put in front. HandleConn reads the head, picks a
 * kind and hands on to the WebSocket path or the shared stream and poll path. Authorize makes a
 * half pipe: one end becomes the caller's tunnel, the other goes into the session table under a
 * fresh token. Later pushes write request bodies into that end, and pulls read from it into
 * chunked answers. The table is guarded by mu_; a session leaves it by an explicit close, a failed
 * transfer or its reaper.
 */
#include "transport/sudoku/tunnel/server.hpp"

#include "common/structure/text.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/sudoku/httpmask.hpp"
#include "transport/sudoku/text.hpp"
#include "transport/ws/ws.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

namespace krav::transport::sudoku::tunnel {

namespace {

using namespace std::chrono_literals;

std::string tunnelLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string tunnelUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::span<const uint8_t> tunnelBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

awaitable<Status> writeAllTo(StreamConn& c, std::string_view s) {
  auto r = co_await c.Write(tunnelBytes(s));
  if (!r.ok()) co_return r.error();
  co_return Status();
}


Result<url::URL> parseRequestTarget(std::string_view target) {
  if (target.empty() || (target[0] != '/' && target.find("://") == std::string_view::npos))
    return errorf("invalid URI for request");
  auto u = url::ParseURL(target);
  if (!u) return u.error();
  return std::move(*u);
}

// The value of the authorization header, else the first "auth" value.
std::string presentedToken(const httpRequestHeader& head, const url::Query& q) {
  auto v = head.Get("authorization");
  if (!v.empty()) return std::string(v);
  return q.Get("auth");
}

// Pull reads that end the answer but keep the session.
bool quietPullEnd(const Error& e) {
  // These mean the pipe was shut, by the tunnel's side or a close elsewhere, so the pull has no
  // failure of its own to end the session for.
  return e == ErrEof() || e == net::deadline::ErrClosedPipe() || e == ErrClosed() || e.Is(ErrorKind::Closed);
}

// The single-request tunnel: reads give the request body, writes go out as
// chunks of the answer, close ends the answer.
class bodyConn final : public StreamConn {
 public:
  bodyConn(StreamConnPtr c, requestBodyReaderPtr r) : conn_(std::move(c)), reader_(std::move(r)) {}
  // Without a Close the answer is cut off: the connection just closes.
  ~bodyConn() override {
    if (!closed_.load()) (void)conn_->Close();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return reader_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // A chunk of size zero ends a chunked body, so an empty write must send nothing.
    if (b.empty()) co_return size_t(0);
    auto st = co_await writePullChunk(*conn_, b, false);
    if (!st.ok()) co_return st.error();
    co_return b.size();
  }
  Error Close() override {
    // The exchange lets only the first call start the ending, and the flag then keeps the
    // destructor from closing conn_ under it. finish gets its own pointer because it can outlive
    // this object.
    if (!closed_.exchange(true)) {
      // The terminating chunk goes out on the closing task; the answer is over.
      Spawn(finish(conn_), "sudoku tunnel body close");
    }
    return Error();
  }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  static awaitable<void> finish(StreamConnPtr c) {
    (void)co_await writeAllTo(*c, "0\r\n\r\n");
    (void)c->Close();
  }
  StreamConnPtr conn_;
  requestBodyReaderPtr reader_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::string, bool> EarlyHandshakeUserHash(const StreamConnPtr& c) {
  if (auto e = std::dynamic_pointer_cast<earlyHandshakeConn>(c)) return {e->HTTPMaskEarlyHandshakeUserHash(), true};
  return {std::string(), false};
}

// Connection is a comma list: for "keep-alive, Upgrade" the first pass compares "keep-alive" and
// drops it with the comma, and the second matches "upgrade" after trimming and lowering.
bool looksLikeWebSocketUpgrade(const httpRequestHeader& head) {
  if (tunnelLower(trimSpace(head.Get("upgrade"))) != "websocket") return false;
  std::string_view conn = head.Get("connection");
  for (;;) {
    auto comma = conn.find(',');
    if (tunnelLower(trimSpace(conn.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    conn.remove_prefix(comma + 1);
  }
}

// " Poll " becomes "poll"; an unknown or empty mode becomes "legacy", under which HandleConn
// refuses each request it recognises as a tunnel's.
std::string normalizeTunnelMode(std::string_view mode) {
  auto m = tunnelLower(trimSpace(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

Result<std::string> newSessionToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return errorf("session token: no random bytes");
  return encodeRawURL(b);
}

// Zero or negative times take the defaults, 10 s for a pull's read and 120 s for an idle session,
// so the later code can rely on positive values.
TunnelServer::TunnelServer(TunnelServerSettings s)
    : mode_(normalizeTunnelMode(s.Mode)),
      pathRoot_(normalizePathRoot(s.PathRoot)),
      passThroughOnReject_(s.PassThroughOnReject),
      auth_(newTunnelAuth(s.AuthKey, s.AuthSkew)),
      pullReadTimeout_(s.PullReadTimeout > 0ns ? s.PullReadTimeout : std::chrono::nanoseconds(10s)),
      sessionTTL_(s.SessionTTL > 0ns ? s.SessionTTL : std::chrono::nanoseconds(120s)),
      earlyHandshake_(std::move(s.EarlyHandshake)) {}

// The server must be owned by a shared_ptr: sessionAuthorize gives weak_from_this() to the reaper,
// and without an owner that pointer is empty and the reaper would stop at its first look.
TunnelServerPtr NewTunnelServer(TunnelServerSettings s) { return std::make_shared<TunnelServer>(std::move(s)); }

size_t TunnelServer::SessionCount() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// Only looks: unlike sessionGet it leaves lastActive alone, so asking does not prolong the
// session.
bool TunnelServer::sessionHas(const std::string& token) const {
  std::lock_guard l(mu_);
  return sessions_.count(token) > 0;
}

// Each successful lookup counts as activity and puts the reaper off. The returned pointer keeps
// the pipe alive after the table drops it; a concurrent sessionClose then shows in the pipe's own
// results.
halfPipePtr TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.lastActive = Clock::now();
  return it->second.conn;
}

// Makes the caller's pull the session's current one, or returns 0 when the session is gone. The
// earlier cancel function runs after mu_ is released, so whatever it sets off may use the table.
uint64_t TunnelServer::takeOverPull(const std::string& token, CancelFunc endPull) {
  CancelFunc before;
  uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return 0;
    before = std::exchange(it->second.endPull, std::move(endPull));
    id = it->second.pullId = ++nextPullId_;
  }
  if (before) before(Error());
  return id;
}

// The id protects a successor: if pull 7 was replaced by pull 8, the late pullDone for 7 finds 8
// and leaves its cancel function in place.
void TunnelServer::pullDone(const std::string& token, uint64_t id) {
  CancelFunc mine;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || it->second.pullId != id) return;
    mine = std::move(it->second.endPull);
    it->second.endPull = nullptr;
  }
}

// The entry is removed under the lock and the pipe closed outside it, since closing wakes waiting
// reads and writes. A repeated call finds no entry and does nothing.
void TunnelServer::sessionClose(const std::string& token) {
  halfPipePtr c;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    c = std::move(it->second.conn);
    sessions_.erase(it);
  }
  (void)c->Close();
}

// Ends the tunnel's reads while its own writes still reach the pulls; the session stays in the
// table.
void TunnelServer::sessionCloseWrite(const std::string& token) {
  if (auto c = sessionGet(token)) (void)c->CloseWrite();
}

bool TunnelServer::tokenValid(const httpRequestHeader& head, std::string_view mode, std::string_view path,
                              const url::Query& q) const {
  return verifyValue(auth_, presentedToken(head, q), mode, head.method, path, now());
}

HandleResult TunnelServer::passThrough(StreamConnPtr c, std::span<const uint8_t> replay) const {
  return HandleResult{HandleOutcome::PassThrough, newPreBufferedConn(std::move(c), replay), Error()};
}

// With pass-through the caller gets the connection back with replay in front and nothing written
// to it, so this must be called before any byte of an answer. Otherwise the client gets the status
// and the connection is closed.
awaitable<HandleResult> TunnelServer::refuse(StreamConnPtr c, std::span<const uint8_t> replay, int status,
                                             std::string_view body) const {
  if (passThroughOnReject_)
    co_return HandleResult{HandleOutcome::PassThrough, newRejectedPreBufferedConn(std::move(c), replay), Error()};
  (void)co_await writeSimpleHTTPResponse(*c, status, body);
  (void)c->Close();
  co_return HandleResult{};
}

// The 5 s deadline spans the first bytes and the whole header, so a silent client cannot hold the
// task. It is cleared before the connection is handed on, or it would strike the next reader.
awaitable<HandleResult> TunnelServer::HandleConn(StreamConnPtr c) {
  if (!c) co_return HandleResult{HandleOutcome::Done, nullptr, errorf("nil conn")};
  (void)c->SetReadDeadline(Clock::now() + 5s);
  uint8_t first[4];
  size_t got = 0;
  // A read may give fewer than the four bytes needed to recognise a request. If the stream fails
  // after two, those two are passed on; with none there is nothing to replay and the error is
  // returned.
  while (got < 4) {
    auto r = co_await c->Read(std::span<uint8_t>(first + got, 4 - got));
    if (!r.ok()) {
      (void)c->SetReadDeadline(TimePoint{});
      if (got == 0) co_return HandleResult{HandleOutcome::Done, nullptr, r.error()};
      co_return passThrough(c, std::span<const uint8_t>(first, got));
    }
    got += *r;
  }
  auto pre = newPreBufferedConn(c, first);
  if (!LooksLikeHTTPRequestStart(first)) {
    (void)c->SetReadDeadline(TimePoint{});
    co_return HandleResult{HandleOutcome::PassThrough, pre, Error()};
  }
  net::BufferedReader br(pre, 4096);
  auto h = co_await readHTTPHeader(br);
  (void)c->SetReadDeadline(TimePoint{});
  // The reader may have taken bytes past the header, so replay is the header's bytes followed by
  // those, in the order they arrived.
  std::vector<uint8_t> replay = h.consumed;
  replay.insert(replay.end(), h.buffered.begin(), h.buffered.end());
  if (!h.head) {
    if (h.consumed.size() < 4 || !std::equal(first, first + 4, h.consumed.begin()))
      replay.insert(replay.begin(), first, first + 4);
    co_return passThrough(c, replay);
  }
  httpRequestHeader head = std::move(*h.head);
  std::string kind = tunnelLower(trimSpace(head.Get("x-sudoku-tunnel")));
  // Without the kind header the token itself tells the mode: it is tried as stream and as poll,
  // and only a single match counts. None or both leave kind empty, and the connection passes
  // through.
  if (kind.empty() && auth_) {
    if (auto u = parseRequestTarget(head.target); u.ok()) {
      auto [path, ok] = isAllowedBasePath(pathRoot_, u->path);
      if (ok) {
        auto q = u->QueryValues();
        bool s = tokenValid(head, "stream", path, q);
        bool p = tokenValid(head, "poll", path, q);
        if (s != p) kind = s ? "stream" : "poll";
      }
    }
  }
  if (kind.empty()) co_return passThrough(c, replay);
  if (mode_ == "legacy") co_return co_await refuse(c, replay, 404, "not found");
  bool any = mode_ == "auto";
  if (kind == "poll" && (any || mode_ == "poll"))
    co_return co_await handlePoll(c, std::move(head), std::move(replay), std::move(h.buffered));
  if (kind == "stream" && (any || mode_ == "stream"))
    co_return co_await handleStream(c, std::move(head), std::move(replay), std::move(h.buffered));
  if (kind == "ws" && (any || mode_ == "ws")) co_return co_await handleWS(c, std::move(head), std::move(replay));
  co_return co_await refuse(c, replay, 404, "not found");
}

awaitable<HandleResult> TunnelServer::handleStream(StreamConnPtr c, httpRequestHeader head,
                                                   std::vector<uint8_t> replay, std::vector<uint8_t> buffered) {
  co_return co_await handleSessionRequest(false, std::move(c), std::move(head), std::move(replay),
                                          std::move(buffered));
}

awaitable<HandleResult> TunnelServer::handlePoll(StreamConnPtr c, httpRequestHeader head, std::vector<uint8_t> replay,
                                                 std::vector<uint8_t> buffered) {
  co_return co_await handleSessionRequest(true, std::move(c), std::move(head), std::move(replay),
                                          std::move(buffered));
}

awaitable<HandleResult> TunnelServer::handleWS(StreamConnPtr c, httpRequestHeader head, std::vector<uint8_t> replay) {
  auto u = parseRequestTarget(head.target);
  if (!u) co_return co_await refuse(c, replay, 400, "bad request");
  auto [path, under] = stripPathRoot(pathRoot_, u->path);
  if (!under || path != "/ws") co_return co_await refuse(c, replay, 404, "not found");
  if (tunnelUpper(trimSpace(head.method)) != "GET" || !looksLikeWebSocketUpgrade(head))
    co_return co_await refuse(c, replay, 400, "bad request");
  auto q = u->QueryValues();
  if (!verifyValue(auth_, presentedToken(head, q), "ws", head.method, "/ws", now()))
    co_return co_await refuse(c, replay, 404, "not found");
  auto ed = parseEarlyDataQuery(&*u);
  if (!ed) co_return co_await refuse(c, replay, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  // Prepared before the upgrade because its answer travels in the upgrade response's headers;
  // WrapConn has to wait until there is an upgraded connection to wrap.
  if (!ed->empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto p = earlyHandshake_->Prepare(*ed);
    if (!p) co_return co_await refuse(c, replay, 404, "not found");
    prepared = std::move(*p);
  }
  // The WebSocket layer reads the whole request again.
  auto bc = net::NewBufferedConn(newPreBufferedConn(c, replay));
  auto req = co_await ws::ReadUpgradeRequest(*bc);
  if (!req || req->Get("Sec-WebSocket-Key").empty() || req->Get("Sec-WebSocket-Version") != "13") {
    // Without a key the layer would answer the raw HTTP-upgrade form.
    (void)co_await writeSimpleHTTPResponse(*c, 400, "bad request");
    (void)c->Close();
    co_return HandleResult{};
  }
  ws::ResponseHeaders extra;
  if (prepared && !prepared->ResponsePayload.empty())
    extra.emplace_back("X-Sudoku-Early", encodeRawURL(prepared->ResponsePayload));
  auto up = co_await ws::StreamUpgradedWebsocketConn(bc, *req, &extra);
  if (!up) {
    (void)c->Close();
    co_return HandleResult{};
  }
  StreamConnPtr conn = *up;
  if (prepared && prepared->WrapConn) {
    auto wrapped = prepared->WrapConn(conn);
    if (!wrapped) {
      (void)conn->Close();
      co_return HandleResult{};
    }
    if (*wrapped) co_return HandleResult{HandleOutcome::Tunnel, std::make_shared<earlyHandshakeConn>(*wrapped, prepared->UserHash), Error()};
  }
  co_return HandleResult{HandleOutcome::Tunnel, conn, Error()};
}

// Routes by method, token and path once the base path and auth value are accepted: GET /session
// without a token opens a session, GET /stream with one pulls, and POST /api/v1/upload with one
// pushes or closes. In stream mode other POST requests are tunnels of their own.
awaitable<HandleResult> TunnelServer::handleSessionRequest(bool poll, StreamConnPtr c, httpRequestHeader head,
                                                           std::vector<uint8_t> replay,
                                                           std::vector<uint8_t> buffered) {
  auto u = parseRequestTarget(head.target);
  if (!u) co_return co_await refuse(c, replay, 400, "bad request");
  auto [path, allowed] = isAllowedBasePath(pathRoot_, u->path);
  if (!allowed) co_return co_await refuse(c, replay, 404, "not found");
  auto q = u->QueryValues();
  if (!tokenValid(head, poll ? "poll" : "stream", path, q)) co_return co_await refuse(c, replay, 404, "not found");
  std::string token = q.Get("token");
  // The first value decides, so "close=0&close=1" is no close; Has keeps front() off an empty
  // list. When both flags are set, close wins below.
  bool closeFlag = q.Has("close") && q.All("close").front() == "1";
  bool finFlag = q.Has("fin") && q.All("fin").front() == "1";
  std::string method = tunnelUpper(head.method);
  if (method == "GET") {
    if (token.empty() && path == "/session") {
      auto ed = parseEarlyDataQuery(&*u);
      if (!ed) co_return co_await refuse(c, replay, 400, "bad request");
      co_return co_await sessionAuthorize(c, std::move(*ed));
    }
    if (!token.empty() && path == "/stream") {
      // The lookup matters only with pass-through: there an unknown token must reach refuse before
      // pull writes a 403 of its own.
      if (!passThroughOnReject_ || sessionHas(token)) co_return co_await pull(poll, c, token);
      co_return co_await refuse(c, replay, 404, "not found");
    }
    co_return co_await refuse(c, replay, 400, "bad request");
  }
  if (method == "POST") {
    if (!token.empty() && path == "/api/v1/upload") {
      if (passThroughOnReject_ && !sessionHas(token)) co_return co_await refuse(c, replay, 404, "not found");
      if (closeFlag || finFlag) {
        if (closeFlag) sessionClose(token);
        else sessionCloseWrite(token);
        (void)co_await writeSimpleHTTPResponse(*c, 200, "");
        (void)c->Close();
        co_return HandleResult{};
      }
      // Body bytes may have come in with the header, so buffered is read before the connection.
      auto body = newRequestBodyReader(newPreBufferedConn(c, buffered), head);
      if (!body) {
        (void)co_await writeSimpleHTTPResponse(*c, 400, "bad request");
        (void)c->Close();
        co_return HandleResult{};
      }
      co_return co_await push(poll, c, token, std::move(*body));
    }
    if (!poll) co_return co_await singleRequest(c, head, std::move(buffered));
  }
  co_return co_await refuse(c, replay, 400, "bad request");
}

// The answer's head goes out before the request body is read, letting both directions run at once.
// After that no other status can be sent, so a bad body just closes the connection.
awaitable<HandleResult> TunnelServer::singleRequest(StreamConnPtr c, const httpRequestHeader& head,
                                                    std::vector<uint8_t> buffered) {
  if (auto st = co_await writeAllTo(*c, kStreamingHead); !st.ok()) {
    (void)c->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, st.error()};
  }
  auto body = newRequestBodyReader(newPreBufferedConn(c, buffered), head);
  if (!body) {
    (void)c->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, body.error()};
  }
  co_return HandleResult{HandleOutcome::Tunnel, std::make_shared<bodyConn>(c, std::move(*body)), Error()};
}

awaitable<HandleResult> TunnelServer::sessionAuthorize(StreamConnPtr c, std::vector<uint8_t> early) {
  auto token = newSessionToken();
  {
    // Each session holds a pipe and a reaper task: the table has a ceiling.
    std::lock_guard l(mu_);
    if (sessions_.size() >= kMaxTunnelSessions) token = errorf("too many sessions");
  }
  if (!token) {
    (void)co_await writeSimpleHTTPResponse(*c, 500, "internal error");
    (void)c->Close();
    co_return HandleResult{};
  }
  // tunnelEnd goes to the caller and sessionEnd into the table; what push writes to sessionEnd is
  // read from tunnelEnd, and pull serves the opposite direction.
  auto [tunnelEnd, sessionEnd] = newHalfPipe();
  StreamConnPtr tunnelConn = tunnelEnd;
  std::vector<uint8_t> answer;
  if (!early.empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto prepared = earlyHandshake_->Prepare(early);
    if (!prepared) {
      (void)tunnelEnd->Close();
      (void)sessionEnd->Close();
      if (passThroughOnReject_)
        co_return HandleResult{HandleOutcome::PassThrough, newRejectedPreBufferedConn(c, {}), Error()};
      (void)co_await writeSimpleHTTPResponse(*c, 404, "not found");
      (void)c->Close();
      co_return HandleResult{};
    }
    answer = prepared->ResponsePayload;
    if (prepared->WrapConn) {
      // Wraps the tunnel's end only, so push and pull carry the bytes beneath the wrapper as they
      // are.
      auto wrapped = prepared->WrapConn(tunnelConn);
      if (!wrapped) {
        (void)tunnelEnd->Close();
        (void)sessionEnd->Close();
        (void)co_await writeSimpleHTTPResponse(*c, 500, "internal error");
        (void)c->Close();
        co_return HandleResult{};
      }
      if (*wrapped) tunnelConn = std::make_shared<earlyHandshakeConn>(*wrapped, prepared->UserHash);
    }
  }
  {
    std::lock_guard l(mu_);
    // Stored before the answer is sent: a client may use the token the moment it reads it and
    // would otherwise get 403.
    sessions_[*token] = tunnelSession{sessionEnd, Clock::now()};
  }
  Spawn(reapLater(weak_from_this(), *token, sessionTTL_), "sudoku tunnel reaper");
  std::string body = "token=" + *token;
  if (!answer.empty()) body += "\ned=" + encodeRawURL(answer);
  (void)co_await writeAllTo(*c, authorizeHTTPResponse(body));
  (void)c->Close();
  co_return HandleResult{HandleOutcome::Tunnel, tunnelConn, Error()};
}

// Runs once per session and holds the server strongly only during a look at the table, so a
// sleeping reaper does not keep a dropped server alive.
awaitable<void> TunnelServer::reapLater(std::weak_ptr<TunnelServer> weak, std::string token,
                                        std::chrono::nanoseconds ttl) {
  if (ttl <= 0ns) co_return;
  auto wait = std::chrono::duration_cast<Clock::duration>(ttl);
  for (;;) {
    co_await Sleep(wait);
    auto self = weak.lock();
    if (!self) co_return;
    halfPipePtr idleConn;
    {
      std::lock_guard l(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end()) co_return;
      auto idle = Clock::now() - it->second.lastActive;
      if (idle >= ttl) {
        idleConn = std::move(it->second.conn);
        self->sessions_.erase(it);
      } else {
        // Sleeps just the rest of the idle time: with a ttl of 120 s and activity at 100 s, the
        // wake at 120 s finds 20 s idle and waits 100 more. The 50 ms floor prevents a burst of
        // tiny waits.
        wait = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(ttl) - idle, 50ms);
      }
    }
    if (idleConn) {
      (void)idleConn->Close();
      co_return;
    }
  }
}

awaitable<HandleResult> TunnelServer::push(bool poll, StreamConnPtr c, std::string token, requestBodyReaderPtr body) {
  auto s = sessionGet(token);
  int status = 200;
  std::string_view text;
  if (!s) {
    status = 403, text = "forbidden";
  } else {
    // One byte past the ceiling is asked for, so a body of exactly kMaxUploadBody passes while a
    // longer one shows as too large.
    auto data = co_await readBodyLimited(*body, kMaxUploadBody + 1);
    if (!data) {
      status = 400, text = "bad request";
    } else if (data->size() > kMaxUploadBody) {
      // Poll bodies are held to the same ceiling as stream ones.
      status = 413, text = "too large";
    } else {
      std::vector<std::vector<uint8_t>> pieces;
      Error decodeErr;
      if (poll) {
        auto up = decodePollUpload(*data);
        pieces = std::move(up.pieces);
        decodeErr = up.err;
      } else if (!data->empty()) {
        pieces.push_back(std::move(*data));
      }
      for (auto& p : pieces) {
        if (p.empty()) continue;
        (void)s->SetWriteDeadline(Clock::now() + 30s);
        // The write ends when the tunnel's end has taken the piece, so an upload is paced by
        // whoever reads there; the deadline is set anew for each piece and gives that reader 30 s.
        auto w = co_await s->Write(p);
        (void)s->SetWriteDeadline(TimePoint{});
        if (!w.ok()) {
          // A failed write may have delivered part of the piece, and the count is not known, so
          // the session ends instead of risking a gap or a repeat.
          sessionClose(token);
          status = 410, text = "gone";
          break;
        }
      }
      // Pieces decoded before an error were still delivered above; a 410 from the loop is kept
      // over the decoding error.
      if (status == 200 && decodeErr) status = 400, text = "bad request";
    }
  }
  (void)co_await writeSimpleHTTPResponse(*c, status, text);
  (void)c->Close();
  co_return HandleResult{};
}

awaitable<HandleResult> TunnelServer::pull(bool poll, StreamConnPtr c, std::string token) {
  auto s = sessionGet(token);
  if (!s) {
    (void)co_await writeSimpleHTTPResponse(*c, 403, "forbidden");
    (void)c->Close();
    co_return HandleResult{};
  }
  // One pull serves a session at a time. A client asks again only once it
  // gave the last one up (its idle limit, a lost connection), and that one
  // may still wait here: left waiting, it would take the session's next
  // bytes into a connection nobody reads.
  auto [pullCtx, endPull] = Context::WithCancel(Context::Background());
  const uint64_t id = takeOverPull(token, endPull);
  if (auto st = co_await writeAllTo(*c, kStreamingHead); !st.ok()) {
    pullDone(token, id);
    endPull(Error());
    (void)c->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, st.error()};
  }
  const auto started = Clock::now();
  pullChunkWriter chunks(poll);
  Error readErr;
  bool aged = false;
  for (;;) {
    (void)s->SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(pullReadTimeout_));
    // Tied to pullCtx so that a successor's takeOverPull can end the wait. The deadline above
    // limits the quiet time of one read, not the whole pull.
    auto r = co_await WithContext(pullCtx, s->Read(chunks.Space()));
    if (!r.ok()) {
      readErr = r.error();
      break;
    }
    if (*r == 0) continue;
    auto w = co_await chunks.Write(*c, *r);
    if (!w.ok()) {
      // Bytes taken from the session are lost: the stream would have a hole.
      sessionClose(token);
      (void)c->Close();
      endPull(Error());
      co_return HandleResult{};
    }
    // A running download keeps its session alive.
    (void)sessionGet(token);
    // A long download ends between chunks with the terminating chunk, and the session stays for
    // the next pull.
    if (Clock::now() - started >= pullMaxDuration) {
      aged = true;
      break;
    }
  }
  // Must be read before endPull runs, which cancels pullCtx itself and would make each pull look
  // replaced.
  const bool replaced = pullCtx->Done();
  pullDone(token, id);
  endPull(Error());
  // A replaced pull leaves the read deadline to its successor.
  if (!replaced) (void)s->SetReadDeadline(TimePoint{});
  std::string tail;
  if (!aged && !replaced) {
    // A quiet session is no failure. A poll answer then gets one chunk holding a single newline
    // before the terminator, while a stream answer gets the terminator alone.
    if (readErr.Timeout()) {
      if (poll) tail = "1\r\n\n\r\n";
    } else if (!quietPullEnd(readErr)) {
      sessionClose(token);
    }
  }
  tail += "0\r\n\r\n";
  (void)co_await writeAllTo(*c, tail);
  (void)c->Close();
  co_return HandleResult{};
}

}  // namespace krav::transport::sudoku::tunnel
