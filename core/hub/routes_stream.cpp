// Live streams (traffic, memory, logs, connections) over WebSocket or as
// JSON lines, and the routes that close connections.
#include "hub/router.hpp"
#include "hub/ws.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/log/subscription_async.hpp"
#include "common/strings.hpp"
#include "net/conn/websocket.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace krav::hub::route {

namespace bj = boost::json;
using server::Response;

namespace {

// Reads the client's frames and drops them; a close frame, the end of the
// stream, a read error or a refused frame end the stream.
awaitable<void> drainClient(StreamConnPtr conn, CancelFunc cancel) {
  std::vector<uint8_t> buf(16 * 1024);
  std::vector<uint8_t> pending;
  uint64_t skip = 0;
  for (;;) {
    // The loop keeps reading although the content is thrown away, because the end of the stream or
    // a close frame shows up only in a read.
    auto n = co_await conn->Read(buf);
    if (!n.ok()) break;
    // A read may end in the middle of a frame, so bytes gather in pending until a whole frame head
    // is there.
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    bool stop = false;
    for (;;) {
      if (skip > 0) {
        // Payload is dropped as it arrives, so a long frame is not collected first. With an 8-byte
        // head, a length of 20000 and 16384 bytes read, the head is erased, 16378 bytes are
        // dropped and skip stays at 3622 for the next read.
        uint64_t take = std::min<uint64_t>(skip, pending.size());
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(take));
        skip -= take;
        if (skip > 0) break;
      }
      auto h = ParseClientFrameHead(pending);
      if (!h.ok()) {
        stop = true;
        break;
      }
      // Zero head bytes means the head is still incomplete; what is pending stays and the outer
      // loop reads more.
      if (h->headBytes == 0) break;
      // Opcode 8 is the WebSocket close frame. Other opcodes are skipped by length without looking
      // at their payload.
      if (h->op == 8) {
        stop = true;
        break;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(h->headBytes));
      skip = h->length;
      if (skip == 0) continue;
    }
    if (stop) break;
  }
  // Cancelling ends the context handed out in WsConn, which wakes a stream loop that is waiting
  // between records; closing the connection makes a write in progress or a later one fail.
  cancel(ErrClosed());
  conn->Close();
}

}  // namespace

awaitable<Status> wsWriteServerMessage(StreamConn& conn, std::string_view payload) {
  // Opcode 1 marks a text frame. Header and payload are joined so that one write carries the whole
  // message.
  std::string frame = wsFrameHeader(1, payload.size());
  frame += payload;
  // A client that stops reading ends its stream instead of holding it.
  (void)conn.SetWriteDeadline(Clock::now() + server::DefaultLimits().writeTimeout);
  auto n = co_await conn.Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
  (void)conn.SetWriteDeadline(TimePoint{});
  if (!n.ok()) co_return n.error();
  co_return Status{};
}

namespace {

awaitable<Error> refuse(Call& c, int status, std::string message, bool versionHeader = false) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  if (versionHeader) r.headers.push_back({"Sec-WebSocket-Version", "13"});
  // Copied here, not moved, because the same text is returned below as the error.
  r.body = message;
  (void)co_await c.w.Send(std::move(r));
  co_return Error::New(std::move(message));
}

bool connectionUpgrade(std::string_view v) {
  if (v == "Upgrade") return true;
  // Connection may be a list, so "keep-alive, Upgrade" has to pass as well as the plain value that
  // the line above accepts without a copy.
  return ToLower(v).find("upgrade") != std::string::npos;
}

}  // namespace

// Checks the request head, takes the connection over, answers 101 and starts the reader. The
// checks come before Hijack because a refusal goes out through the response writer, which refuses
// to send once the connection is taken. On success the caller owns the connection and must close
// it; on failure there is nothing left to answer.
awaitable<Result<WsConn>> wsUpgrade(Call& c) {
  const auto& req = c.req;
  if (req.method != "GET") co_return co_await refuse(c, 405, "handshake error: bad HTTP request method");
  if (req.version < 11) co_return co_await refuse(c, 505, "handshake error: bad HTTP protocol version");
  if (!req.hasHost) co_return co_await refuse(c, 400, "handshake error: bad Host header");
  if (!EqualFoldASCII(req.Header("Upgrade"), "websocket"))
    co_return co_await refuse(c, 400, "handshake error: bad Upgrade header");
  if (!connectionUpgrade(req.Header("Connection")))
    co_return co_await refuse(c, 400, "handshake error: bad Connection header");
  std::string key(req.Header("Sec-WebSocket-Key"));
  // The key is a 16-byte nonce in base64: 16 bytes fill six groups of four characters, which makes
  // 24.
  if (key.size() != 24) co_return co_await refuse(c, 400, "handshake error: bad Sec-WebSocket-Key header");
  std::string_view v = req.Header("Sec-WebSocket-Version");
  // A client that names another version gets 426 with the version it may retry with; one that
  // names none gets a plain 400.
  if (v != "13") {
    if (!v.empty()) co_return co_await refuse(c, 426, "handshake error: bad Sec-WebSocket-Version header", true);
    co_return co_await refuse(c, 400, "handshake error: bad Sec-WebSocket-Version header");
  }
  auto conn = c.w.Hijack();
  // The HTTP/2 writer returns null here without marking itself answered, so the 500 can still be
  // sent.
  if (!conn) co_return co_await refuse(c, 500, "handshake error: the connection cannot be taken over");
  (void)conn->SetDeadline(TimePoint{});
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     net::GetWebSocketSecAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  auto n = co_await conn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  if (!n.ok()) {
    conn->Close();
    co_return n.error();
  }
  // After the takeover the server no longer cancels the request's own context, so the stream needs
  // a new one, which ends when drainClient returns.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, drainClient(conn, cancel), "controller websocket reader");
  co_return WsConn{conn, ctx};
}

namespace {

// Where a stream's records go: WebSocket text frames or JSON lines.
class Sink {
 public:
  // The call is held by reference, so a Sink must not outlive the handler that made it.
  explicit Sink(Call& c) : c_(c) {}

  // Upgrades when asked for WebSocket; false when the stream cannot start.
  awaitable<bool> Open() {
    if (c_.req.Header("Upgrade") == "websocket") {
      auto ws = co_await wsUpgrade(c_);
      // wsUpgrade has already dealt with the client, so the handler just returns.
      if (!ws.ok()) co_return false;
      ws_ = std::move(*ws);
      co_return true;
    }
    server::Headers head;
    head.push_back({"Content-Type", "application/json"});
    auto st = co_await c_.w.StartStream(200, std::move(head));
    co_return st.ok();
  }
  // Call it after Open: until ws_ is filled it returns the writer's context, which is the right
  // one for JSON lines only. A WebSocket stream follows the context its reader cancels.
  ContextPtr Done() const { return ws_.conn ? ws_.done : c_.w.Done(); }

  // rec is JSON text without its newline.
  awaitable<bool> Send(std::string rec) {
    // Both forms carry the newline, so a WebSocket message ends with it too.
    rec.push_back('\n');
    if (ws_.conn) co_return (co_await wsWriteServerMessage(*ws_.conn, rec)).ok();
    co_return (co_await c_.w.WriteChunk(rec)).ok();
  }
  void Close() {
    // JSON lines need no closing here: over HTTP/1.1 the server writes the last chunk and closes
    // the connection once the handler returns.
    if (ws_.conn) ws_.conn->Close();
  }

 private:
  Call& c_;
  WsConn ws_;
};

// Sleeps for d; false when ctx ended first.
awaitable<bool> sleepUnlessDone(ContextPtr ctx, Clock::duration d) {
  // The child context ends on the time-out or with its parent, whichever comes first. Asking the
  // parent afterwards tells the two apart, and cancelling then releases the child.
  auto [sub, cancel] = Context::WithTimeout(ctx, d);
  co_await WaitDone(sub);
  bool parentDone = ctx->Done();
  cancel(Error());
  co_return !parentDone;
}

// Beats at fixed times from its start; a missed beat is skipped.
class Ticker {
 public:
  explicit Ticker(Clock::duration step) : step_(step), next_(Clock::now() + step) {}
  // False when ctx ended first.
  awaitable<bool> Wait(ContextPtr ctx) {
    // With a step of 1 s and next_ at 1.0, a call at 3.4 moves next_ to 3.0 and stops, since 4.0
    // is still ahead. That beat is late, so the wait is zero; next_ becomes 4.0 and the following
    // wait is about 0.6 s.
    auto now = Clock::now();
    while (next_ + step_ <= now) next_ += step_;
    auto wait = next_ > now ? next_ - now : Clock::duration::zero();
    next_ += step_;
    co_return co_await sleepUnlessDone(std::move(ctx), wait);
  }

 private:
  Clock::duration step_;
  Clock::time_point next_;
};

awaitable<void> traffic(Call& c) {
  Sink sink(c);
  if (!(co_await sink.Open())) co_return;
  // Taken after Open, which decides whose context ends the stream.
  auto done = sink.Done();
  auto m = tunnel::statistic::DefaultManager();
  Ticker tick(std::chrono::seconds(1));
  // The first record goes out one second after the start. The loop ends when the client leaves or
  // when a send fails.
  while (co_await tick.Wait(done)) {
    auto [up, down] = m->Now();
    auto [upTotal, downTotal] = m->Total();
    bj::object o;
    o["up"] = up;
    o["down"] = down;
    o["upTotal"] = upTotal;
    o["downTotal"] = downTotal;
    if (!(co_await sink.Send(json::Write(o)))) break;
  }
  sink.Close();
}

awaitable<void> memory(Call& c) {
  Sink sink(c);
  if (!(co_await sink.Open())) co_return;
  auto done = sink.Done();
  auto m = tunnel::statistic::DefaultManager();
  bool first = true;
  Ticker tick(std::chrono::seconds(1));
  while (co_await tick.Wait(done)) {
    uint64_t inuse = m->Memory();
    bj::object o;
    // The first record reports 0 whatever the manager measured; real values start with the second.
    o["inuse"] = first ? uint64_t{0} : inuse;
    o["oslimit"] = uint64_t{0};
    first = false;
    if (!(co_await sink.Send(json::Write(o)))) break;
  }
  sink.Close();
}

std::string timeOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so calls from several threads do not share a
  // buffer.
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Matches the exact text that log::String gives, case included; another spelling yields nullopt,
// which getLogs answers with 400.
std::optional<log::LogLevel> levelByName(std::string_view name) {
  for (auto l : {log::LogLevel::DEBUG, log::LogLevel::INFO, log::LogLevel::WARNING, log::LogLevel::ERROR,
                 log::LogLevel::SILENT})
    if (log::String(l) == name) return l;
  return std::nullopt;
}

awaitable<void> getLogs(Call& c) {
  std::string name = c.req.Query("level");
  if (name.empty()) name = "info";
  // Checked before the stream opens, because after the 101 or the 200 head no error status can be
  // sent.
  auto level = levelByName(name);
  if (!level) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  const bool structured = c.req.Query("format") == "structured";
  Sink sink(c);
  if (!(co_await sink.Open())) co_return;
  auto done = sink.Done();
  // The subscription is the bounded queue: the logger drops what a slow
  // client cannot take and never waits for it.
  auto sub = log::Subscribe();
  if (!sub) {
    sink.Close();
    co_return;
  }
  for (;;) {
    // Waits for an event or the end of the client, so a quiet log does not keep a finished stream
    // alive.
    auto ev = co_await WithContext(done, log::Receive(sub));
    if (!ev.ok()) break;
    // Relies on the enum's numbers rising with severity: an event numbered below the requested
    // level is dropped.
    if (static_cast<int>(ev->LogLevel) < static_cast<int>(*level)) continue;
    bj::object o;
    if (structured) {
      // The time is taken when the record is built, so an event that waited in the queue shows the
      // later time.
      o["time"] = timeOfDay();
      std::string_view lv = log::String(ev->LogLevel);
      // The structured form says "warn" where the plain form keeps "warning".
      o["level"] = lv == "warning" ? std::string_view("warn") : lv;
      o["message"] = ev->Payload;
      o["fields"] = bj::array();
    } else {
      o["type"] = log::String(ev->LogLevel);
      o["payload"] = ev->Payload;
    }
    if (!(co_await sink.Send(json::Write(o)))) break;
  }
  // Each break in the loop leads here, so the subscription does not outlive its stream.
  log::UnSubscribe(sub);
  sink.Close();
}

awaitable<void> getConnections(Call& c) {
  auto m = tunnel::statistic::DefaultManager();
  // Without an upgrade the answer is a single snapshot, and the interval is not looked at.
  if (c.req.Header("Upgrade") != "websocket") {
    co_await SendJSON(c, 200, m->Snapshot().MarshalJSON());
    co_return;
  }
  std::string text = c.req.Query("interval");
  long interval = 1000;
  if (!text.empty()) {
    char* end = nullptr;
    // strtol sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    interval = std::strtol(text.c_str(), &end, 10);
    // Turns down text without digits, trailing characters as in "500ms", values out of range, and
    // zero or less. A step of zero would also keep the catch-up loop below from ending.
    if (errno != 0 || end == text.c_str() || *end != '\0' || interval <= 0) {
      co_await SendError(c, 400, kBodyInvalid);
      co_return;
    }
  }
  auto ws = co_await wsUpgrade(c);
  if (!ws.ok()) co_return;
  // A fixed beat, as a ticker: a slow encoding does not push the later
  // snapshots back, a missed beat is skipped.
  const auto step = std::chrono::milliseconds(interval);
  auto next = Clock::now();
  for (;;) {
    // The first snapshot is sent at once; the waiting comes after it.
    std::string text = m->Snapshot().MarshalJSON();
    text.push_back('\n');
    if (!(co_await wsWriteServerMessage(*ws->conn, text)).ok()) break;
    next += step;
    auto now = Clock::now();
    while (next <= now) next += step;
    // With an interval of 1000 and a first round that takes 2300 ms, next moves from 1000 to 3000
    // and the sleep is 700 ms. Unlike Ticker, a late beat is not made up at once.
    if (!(co_await sleepUnlessDone(ws->done, next - now))) break;
  }
  ws->conn->Close();
}

awaitable<void> closeAllConnections(Call& c) {
  std::vector<tunnel::statistic::TrackerPtr> all;
  // Gathers the trackers first and cuts them after Range has returned, so cutting does not happen
  // in the middle of the walk.
  tunnel::statistic::DefaultManager()->Range([&all](const tunnel::statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) t->Cut();
  co_await SendNoContent(c);
}

awaitable<void> closeConnection(Call& c) {
  // An unknown id is no error: the answer is 204 either way.
  if (auto t = tunnel::statistic::DefaultManager()->Get(c.params.at(0))) t->Cut();
  co_await SendNoContent(c);
}

}  // namespace

void AddStreamRoutes(std::vector<RouteDef>& r) {
  r.push_back({"GET", "/logs", getLogs});
  r.push_back({"GET", "/traffic", traffic});
  r.push_back({"GET", "/memory", memory});
  r.push_back({"GET", "/connections", getConnections});
  r.push_back({"DELETE", "/connections", closeAllConnections});
  // The one placeholder in this pattern is what closeConnection reads as its first parameter.
  r.push_back({"DELETE", "/connections/{id}", closeConnection});
}

}  // namespace krav::hub::route
