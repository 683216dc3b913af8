/*
 * Serves a small JSON-over-HTTP API that introduces clients to registered servers by passing
 * addresses between them. The serve loop parses one request at a time, route picks a handler, and
 * the handler either returns an answer or, for events and connect, waits on the connection itself.
 * A register call creates a session that is reachable by realm name and by token. A connect call
 * then queues an event on that session and sleeps until a response for its nonce, a removal, a
 * disconnect or a timeout wakes it. The maps and session contents share one mutex, and waiting
 * coroutines are woken through semaphores and then re-read the state. A background sweep removes
 * expired sessions, and closing the listener removes the rest.
 */
#include "listener/hysteria2_realm/realm.hpp"

#include "common/alarm.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/regexp.hpp"
#include "common/structure/text.hpp"
#include "listener/front/front.hpp"
#include "listener/hysteria2_realm/body.hpp"
#include "listener/safety/secret_table.hpp"
#include "listener/safety/server_safety.hpp"
#include "net/conn/io.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace krav::listener::hysteria2_realm {

namespace http = boost::beast::http;

namespace {

using RealmWaker = std::shared_ptr<AsyncSemaphore>;

// One waiting connect, held both by the session's pending map and by the coroutine that waits, so
// it outlives its removal from the map. Both fields are written under the listener's mutex.
struct RealmAttempt {
  // Unset means no response has come yet. An empty list means the server did respond but gave no
  // fresh addresses, so the registered ones are used.
  std::optional<std::vector<std::string>> delivered;
  // Set when the session is removed while this attempt is still pending; the waiter then answers
  // 404.
  bool closed = false;
};
using RealmAttemptPtr = std::shared_ptr<RealmAttempt>;

struct RealmEvent {
  std::string kind;
  std::string data;  // compact JSON
};

// Shared by both look-up maps and by any coroutine working on it, so a handler may still hold a
// session that has been removed. Code that takes the lock again must therefore check closed before
// it relies on the session.
struct RealmSession {
  // The raw session token, which is also the bearer token its owner must send. The sessions map is
  // keyed by a digest of it.
  std::string id;
  std::string realmID;
  std::vector<std::string> addresses;
  TimePoint expires;
  // Filled by heartbeat and connect, which both stop at kEventQueue entries, and emptied by the
  // event stream.
  std::deque<RealmEvent> events;
  bool closed = false;
  std::string clientIP;
  // Keyed by the nonce the connecting client chose; an entry leaves on a response, on the end of
  // the wait or on removal of the session.
  std::map<std::string, RealmAttemptPtr> pending;
  // Tasks waiting on this session: woken on every change.
  std::set<RealmWaker> waiters;
  // The caller must hold the listener's mutex, since waiters join and leave the set under it.
  void wake() {
    for (const auto& w : waiters) w->Release();
  }
};
using SessionPtr = std::shared_ptr<RealmSession>;

struct RealmAnswer {
  int status = 200;
  std::string body;  // JSON text with its line feed; empty: none
};

// Keys are sorted so that equal objects give the same text. The added line feed is part of the
// body and so counts in Content-Length.
RealmAnswer realmJSONAnswer(int status, boost::json::object o) {
  json::SortKeys(o);
  RealmAnswer a;
  a.status = status;
  a.body = json::Write(o) + "\n";
  return a;
}

RealmAnswer realmErrorAnswer(int status, std::string_view code, std::string_view message) {
  boost::json::object o;
  o["error"] = code;
  o["message"] = message;
  return realmJSONAnswer(status, std::move(o));
}

boost::json::array realmJSONList(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A status without a phrase here still yields a well-formed status line, using the filler word.
std::string_view realmReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// HTTP/1.1 connections persist unless told otherwise, so only the closing case needs a Connection
// header. A 204 must not carry Content-Length, while another status with no body states a length
// of 0 so that the client does not wait for one.
std::string realmSerialize(const RealmAnswer& a, bool keepAlive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, realmReason(a.status));
  if (!a.body.empty()) out += "Content-Type: application/json\r\n";
  if (a.status != 204) out += fmt::format("Content-Length: {}\r\n", a.body.size());
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

// The text is passed on as a view and not copied here, so it must stay alive until the write has
// finished; callers keep it in a local or use a literal.
awaitable<Status> realmWriteText(StreamConn& c, std::string_view s) {
  auto w = co_await c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

// Turns 16 random bytes into 32 lower-case hex digits; a byte 0xa7 becomes "a7". An empty result
// means the random source failed, and the caller must not store it as a token.
std::string realmNewSessionToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

// The host of "host:port", or the whole text.
std::string_view realmHostPart(std::string_view s) {
  // Bracketed form: "[x]:80" and "[x]" both give "x". Anything other than a colon after the
  // bracket leaves the text whole, so it later fails to parse as an address.
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end != std::string_view::npos && (end + 1 == s.size() || s[end + 1] == ':')) return s.substr(1, end - 1);
    return s;
  }
  // A single colon separates a port, so "host:80" gives "host". With two or more colons the text
  // is taken as a bare IPv6 address and kept whole.
  auto colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) return s.substr(0, colon);
  return s;
}

// Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so that one client reached over
// either socket kind shares one per-IP count. Text that is no address comes back unchanged, with
// ok set to false.
std::string realmNormalIP(std::string_view host, bool* ok = nullptr) {
  auto ip = IpAddr::Parse(host);
  if (ok) *ok = ip.ok();
  if (!ip.ok()) return std::string(host);
  return ip->Unmap().String();
}

struct RealmRequest {
  std::string method;
  std::vector<std::string> segments;  // after "/v1/"
  bool v1 = false;
  std::string authorization;
  std::string proxyHeader;  // the trusted header's value, when asked for
  std::string body;
  // When set, body stays empty. The handlers that read a body answer 400, while the others ignore
  // the flag.
  bool bodyTooLarge = false;
  std::string peer;  // the connection's remote address text
  bool peerLoopback = false;
};

// "Bearer abc" gives "abc"; the scheme is matched with its exact case. A missing token and a bare
// "Bearer " both give an empty string, which the token checks refuse.
std::string realmBearerToken(std::string_view v) {
  if (v.size() <= 6 || !v.starts_with("Bearer ")) return {};
  return std::string(v.substr(7));
}

bool realmTokenEqual(std::string_view a, std::string_view b) {
  return safety::SecretEqual({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                             {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::Hysteria2RealmServer config;
  regexp::RegexpPtr pattern;
  // Decides session expiry only. Socket deadlines and the connect wait use the real clock, so
  // moving this one does not shorten them.
  std::function<TimePoint()> now;
  front::FrontPtr front;
  // Read by connection coroutines without the mutex, hence atomic; it stops a kept-alive
  // connection before its next request.
  std::atomic<bool> closed{false};
  std::atomic<bool> sweeping{false};

  // Guards the three maps and the changing fields of each session and attempt. It is not held
  // across a co_await, which could block other coroutines or resume on a thread that does not own
  // the lock.
  mutable std::mutex mu;
  std::map<std::string, SessionPtr> realms;
  // Keyed by the token's keyed digest: a look-up's timing tells nothing
  // about the tokens held.
  std::map<std::string, SessionPtr> sessions;
  static std::string tokenKey(std::string_view token) {
    return safety::SecretDigest({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  }
  // Number of sessions held per client address. It rises with an insert into sessions and falls
  // with the erase, and a count that reaches zero is dropped so the map does not grow with past
  // clients.
  std::map<std::string, int> ipCounts;

  // ---- state, under mu
  void removeLocked(const SessionPtr& s) {
    // Makes removal repeatable: a deregister, a sweep and a close may each reach the same session,
    // but the address count must fall only once.
    if (s->closed) return;
    s->closed = true;
    // The name is freed only if it still points to this very session.
    if (auto it = realms.find(s->realmID); it != realms.end() && it->second == s) realms.erase(it);
    if (auto it = sessions.find(tokenKey(s->id)); it != sessions.end()) {
      if (--ipCounts[s->clientIP] <= 0) ipCounts.erase(s->clientIP);
      sessions.erase(it);
    }
    // Marks the waiting connects before the map is cleared, since afterwards the session no longer
    // knows them. The wake below then lets them and the event streams see the change.
    for (auto& [nonce, a] : s->pending) a->closed = true;
    s->pending.clear();
    s->wake();
  }
  // A session is still live at the exact moment it expires, which matches the sweep's strict
  // comparison. Between expiry and the next sweep it stays in the maps, but look-ups through here
  // already refuse it.
  bool liveLocked(const SessionPtr& s) const { return s && !s->closed && now() <= s->expires; }
  SessionPtr sessionByTokenLocked(const std::string& token) const {
    if (token.empty()) return nullptr;
    auto it = sessions.find(tokenKey(token));
    // The digest finds the entry, and the raw token is then compared as well, so the match does
    // not rest on the digest alone.
    if (it == sessions.end() || !realmTokenEqual(it->second->id, token) || !liveLocked(it->second)) return nullptr;
    return it->second;
  }
  // A live session of this realm named by the bearer token.
  SessionPtr sessionFor(const RealmRequest& r, const std::string& realm) {
    // Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the
    // lock held. The session may be removed as soon as this returns.
    std::lock_guard g(mu);
    auto s = sessionByTokenLocked(realmBearerToken(r.authorization));
    if (!s || s->realmID != realm) return nullptr;
    return s;
  }
  bool realmTokenOK(const RealmRequest& r) const {
    auto t = realmBearerToken(r.authorization);
    // With no token configured, register and connect are refused for everyone rather than opened
    // to everyone.
    return !config.Token.empty() && !t.empty() && realmTokenEqual(t, config.Token);
  }
  std::string clientIP(const RealmRequest& r) const {
    // All three conditions must hold before the header counts: it is configured, the peer is on
    // this machine, and a value was sent. Of a list "a, b, c" the first entry, a, is taken. If it
    // is no valid address, the peer's own address is used.
    if (!config.TrustedProxyHeader.empty() && r.peerLoopback && !r.proxyHeader.empty()) {
      std::string_view v = r.proxyHeader;
      v = v.substr(0, v.find(','));
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      bool ok = false;
      std::string ip = realmNormalIP(realmHostPart(v), &ok);
      if (ok) return ip;
    }
    return realmNormalIP(realmHostPart(r.peer));
  }

  void sweep() {
    // Expired sessions are gathered first because removeLocked erases from the map being walked.
    std::vector<SessionPtr> expired;
    TimePoint t = now();
    std::lock_guard g(mu);
    for (const auto& [id, s] : sessions)
      if (s->expires < t) expired.push_back(s);
    for (const auto& s : expired) {
      if (s->closed || !(s->expires < now())) continue;
      removeLocked(s);
      log::Debugln("[RealmServer] session expired realm={}", s->realmID);
    }
  }

  void dropAll() {
    std::lock_guard g(mu);
    // Copied out for the same reason as in the sweep. A session usually appears twice, once from
    // each map, and the second removal returns at once.
    std::vector<SessionPtr> all;
    for (const auto& [id, s] : sessions) all.push_back(s);
    for (const auto& [id, s] : realms) all.push_back(s);
    for (const auto& s : all) removeLocked(s);
  }

  // ---- handlers
  RealmAnswer doRegister(const RealmRequest& r, const std::string& realm, const std::string& ip);
  RealmAnswer doDeregister(const RealmRequest& r, const std::string& realm, const std::string& ip);
  RealmAnswer doHeartbeat(const RealmRequest& r, const std::string& realm, const std::string& ip);
  awaitable<void> doEvents(const RealmRequest& r, const std::string& realm, const std::string& ip,
                           StreamConnPtr conn);
  awaitable<std::optional<RealmAnswer>> doConnect(const RealmRequest& r, const std::string& realm, const std::string& ip,
                                             StreamConnPtr conn);
  RealmAnswer doConnectResponse(const RealmRequest& r, const std::string& realm, const std::string& nonce,
                           const std::string& ip);

  awaitable<void> serve(StreamConnPtr conn, safety::FirstRequestBound* bound);
  // One request; false: the connection ends.
  awaitable<bool> route(RealmRequest& r, StreamConnPtr conn, bool keepAlive);
};

RealmAnswer Listener::Impl::doRegister(const RealmRequest& r, const std::string& realm, const std::string& ip) {
  if (!realmTokenOK(r)) {
    log::Debugln("[RealmServer] register unauthorized realm={} remote={}", realm, ip);
    return realmErrorAnswer(401, "invalid_token", "invalid realm token");
  }
  // An oversized body was never read in full, so it is reported the same way as JSON that does not
  // parse.
  auto body = r.bodyTooLarge ? Result<RealmBody>(Error::New("invalid json")) : DecodeBody(r.body);
  if (!body.ok()) return realmErrorAnswer(400, "bad_request", "invalid json");
  std::vector<std::string> addrs = body->addresses.value_or(std::vector<std::string>{});
  if (Error e = ValidateAddresses(addrs)) return realmErrorAnswer(400, "bad_request", e.Message());
  std::string token;
  {
    // The checks and the insert share one hold of the lock; otherwise two requests could both find
    // the name free or both take the last place under a limit.
    std::lock_guard g(mu);
    // The presence of the name is enough to refuse, even for the same owner. A session past its
    // expiry holds the name until the sweep removes it.
    if (realms.count(realm)) {
      log::Debugln("[RealmServer] register conflict realm={} remote={}", realm, ip);
      return realmErrorAnswer(409, "realm_taken", "realm already registered");
    }
    // Zero or a negative setting means no limit. With a limit of 5, the fifth realm is accepted
    // and the sixth refused.
    if (config.MaxRealms > 0 && realms.size() >= size_t(config.MaxRealms)) {
      log::Debugln("[RealmServer] register rejected (global limit) realm={} remote={}", realm, ip);
      return realmErrorAnswer(429, "realm_limit_reached", "global realm limit reached");
    }
    if (config.MaxRealmsPerIP > 0) {
      auto it = ipCounts.find(ip);
      if (it != ipCounts.end() && it->second >= config.MaxRealmsPerIP) {
        log::Debugln("[RealmServer] register rejected (per-ip limit) realm={} remote={}", realm, ip);
        return realmErrorAnswer(429, "ip_limit_reached", "per-ip realm limit reached");
      }
    }
    token = realmNewSessionToken();
    // Leaves before anything is stored, so a failed random source changes no map or count.
    if (token.empty()) return realmErrorAnswer(500, "bad_request", "no random source");
    auto s = std::make_shared<RealmSession>();
    s->id = token;
    s->realmID = realm;
    s->addresses = addrs;
    s->expires = now() + kTTL;
    s->clientIP = ip;
    // The two maps and the address count must change together, as removeLocked undoes all three.
    realms[realm] = s;
    sessions[tokenKey(token)] = s;
    ++ipCounts[ip];
  }
  log::Debugln("[RealmServer] registered realm={} addresses={} remote={}", realm, addrs.size(), ip);
  boost::json::object o;
  o["session_id"] = token;
  o["ttl"] = kTTL.count();
  return realmJSONAnswer(200, std::move(o));
}

RealmAnswer Listener::Impl::doDeregister(const RealmRequest& r, const std::string& realm, const std::string& ip) {
  auto s = sessionFor(r, realm);
  if (!s) {
    log::Debugln("[RealmServer] deregister unauthorized realm={} remote={}", realm, ip);
    return realmErrorAnswer(401, "invalid_token", "invalid session token");
  }
  {
    std::lock_guard g(mu);
    // Another request may have removed the session since the look-up; removeLocked then does
    // nothing and the answer is still 204.
    removeLocked(s);
  }
  log::Debugln("[RealmServer] deregistered realm={} remote={}", realm, ip);
  return RealmAnswer{204, ""};
}

RealmAnswer Listener::Impl::doHeartbeat(const RealmRequest& r, const std::string& realm, const std::string& ip) {
  auto s = sessionFor(r, realm);
  if (!s) {
    log::Debugln("[RealmServer] heartbeat unauthorized realm={} remote={}", realm, ip);
    return realmErrorAnswer(401, "invalid_token", "invalid session token");
  }
  auto body = r.bodyTooLarge ? Result<RealmBody>(Error::New("invalid json")) : DecodeBody(r.body, true);
  if (!body.ok()) return realmErrorAnswer(400, "bad_request", "invalid json");
  if (body->addresses)
    if (Error e = ValidateAddresses(*body->addresses)) return realmErrorAnswer(400, "bad_request", e.Message());
  bool dropped = false;
  {
    std::lock_guard g(mu);
    // The look-up released the lock, so the session may have been removed meanwhile. Extending it
    // then would report success for a realm that is no longer registered.
    if (s->closed) {
      log::Debugln("[RealmServer] heartbeat closed realm={} remote={}", realm, ip);
      return realmErrorAnswer(401, "invalid_token", "invalid session token");
    }
    s->expires = now() + kTTL;
    // A heartbeat without an address list keeps the addresses given before.
    if (body->addresses) s->addresses = *body->addresses;
    // A full queue costs only the acknowledgement event: the expiry has already been extended and
    // the HTTP answer still reports success.
    if (s->events.size() >= kEventQueue) {
      dropped = true;
    } else {
      // The doubled braces are literal ones in the format string, so with a 60-second lifetime the
      // data is {"ttl":60}.
      s->events.push_back({"heartbeat_ack", fmt::format("{{\"ttl\":{}}}", kTTL.count())});
      s->wake();
    }
  }
  log::Debugln("[RealmServer] heartbeat realm={} addressesUpdated={} remote={}", realm,
               body->addresses.has_value(), ip);
  if (dropped) log::Debugln("[RealmServer] heartbeat ack dropped realm={} remote={}", realm, ip);
  boost::json::object o;
  o["ttl"] = kTTL.count();
  return realmJSONAnswer(200, std::move(o));
}

namespace {

// Reads until the client goes away, then wakes the waiter.
awaitable<void> realmWatchClientGone(StreamConnPtr conn, std::shared_ptr<std::atomic<bool>> gone, RealmWaker w) {
  // Whatever the client sends is thrown away; the reads serve only to notice the end of the
  // connection.
  std::vector<uint8_t> sink(512);
  for (;;) {
    auto r = co_await conn->Read(sink);
    if (!r.ok()) break;
  }
  // The flag is set before the release, so the woken coroutine finds the reason for its wake-up.
  gone->store(true);
  w->Release();
}

}  // namespace

awaitable<void> Listener::Impl::doEvents(const RealmRequest& r, const std::string& realm, const std::string& ip,
                                         StreamConnPtr conn) {
  auto s = sessionFor(r, realm);
  if (!s) {
    log::Debugln("[RealmServer] events unauthorized realm={} remote={}", realm, ip);
    std::string out = realmSerialize(realmErrorAnswer(401, "invalid_token", "invalid session token"), false);
    (void)co_await realmWriteText(*conn, out);
    co_return;
  }
  auto w = std::make_shared<AsyncSemaphore>(0);
  {
    // The waiter joins before the queue is first examined, so an event added in between still
    // brings a wake-up.
    std::lock_guard g(mu);
    s->waiters.insert(w);
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  (void)co_await realmWriteText(*conn, head);
  log::Debugln("[RealmServer] events connected realm={} remote={}", realm, ip);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, realmWatchClientGone(conn, gone, w), "realm events watch");
  bool removed = false;
  // Each pass takes at most one event under the lock and writes it after unlocking. Queued events
  // are sent before a removal is acted on. Two streams on one session share the queue, so an event
  // reaches just one of them.
  for (;;) {
    std::optional<RealmEvent> ev;
    {
      std::lock_guard g(mu);
      if (!s->events.empty()) {
        ev = std::move(s->events.front());
        s->events.pop_front();
      } else if (s->closed) {
        removed = true;
      }
    }
    if (removed) break;
    if (ev) {
      std::string text = fmt::format("event: {}\ndata: {}\n\n", ev->kind, ev->data);
      // The chunk size is in hex and counts the event text without the chunk's own line ends. An
      // acknowledgement with {"ttl":60} is 39 bytes long, so the size line reads 27.
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
      (void)co_await realmWriteText(*conn, chunk);
      continue;
    }
    if (gone->load()) break;
    (void)co_await w->Acquire();
  }
  {
    std::lock_guard g(mu);
    s->waiters.erase(w);
  }
  if (removed) {
    log::Debugln("[RealmServer] events closed realm={} remote={}", realm, ip);
    // A zero-length chunk ends a chunked body, which tells the client that the stream finished on
    // purpose and did not break off.
    std::string_view last = "0\r\n\r\n";
    (void)co_await realmWriteText(*conn, last);
  } else {
    log::Debugln("[RealmServer] events disconnected realm={} remote={}", realm, ip);
  }
  (void)conn->Close();
}

awaitable<std::optional<RealmAnswer>> Listener::Impl::doConnect(const RealmRequest& r, const std::string& realm,
                                                          const std::string& ip, StreamConnPtr conn) {
  if (!realmTokenOK(r)) {
    log::Debugln("[RealmServer] connect unauthorized realm={} remote={}", realm, ip);
    co_return realmErrorAnswer(401, "invalid_token", "invalid realm token");
  }
  auto body = r.bodyTooLarge ? Result<RealmBody>(Error::New("invalid json")) : DecodeBody(r.body);
  if (!body.ok()) co_return realmErrorAnswer(400, "bad_request", "invalid json");
  std::vector<std::string> clientAddrs = body->addresses.value_or(std::vector<std::string>{});
  if (Error e = ValidateAddresses(clientAddrs)) co_return realmErrorAnswer(400, "bad_request", e.Message());
  if (Error e = ValidateHexField("nonce", body->nonce, kNonceHex)) co_return realmErrorAnswer(400, "bad_request", e.Message());
  if (Error e = ValidateHexField("obfs", body->obfs, kObfsHex)) co_return realmErrorAnswer(400, "bad_request", e.Message());
  SessionPtr s;
  std::vector<std::string> serverAddrs;
  auto attempt = std::make_shared<RealmAttempt>();
  auto w = std::make_shared<AsyncSemaphore>(0);
  {
    std::lock_guard g(mu);
    auto it = realms.find(realm);
    // An expired session that has not been swept yet is treated as not registered.
    if (it == realms.end() || !liveLocked(it->second)) {
      log::Debugln("[RealmServer] connect realm not found realm={} remote={}", realm, ip);
      co_return realmErrorAnswer(404, "realm_not_found", "realm not registered");
    }
    s = it->second;
    serverAddrs = s->addresses;
    // A nonce already in use is refused along with a full table, because a second entry under it
    // would replace the first client's attempt and leave that client without its response.
    if (s->closed || s->pending.size() >= kMaxPending || s->pending.count(body->nonce)) {
      log::Debugln("[RealmServer] connect rate limited (pending) realm={} remote={}", realm, ip);
      co_return realmErrorAnswer(503, "rate_limited", "too many in-flight connect attempts");
    }
    // Unlike a heartbeat acknowledgement, the punch event cannot be dropped: without it the server
    // would not learn of the client, so the connect is refused before anything is recorded.
    if (s->events.size() >= kEventQueue) {
      log::Debugln("[RealmServer] connect rate limited realm={} remote={}", realm, ip);
      co_return realmErrorAnswer(503, "rate_limited", "server event buffer full");
    }
    // The attempt is recorded in the same locked step as its event, so a quick response to the
    // event finds it.
    s->pending[body->nonce] = attempt;
    boost::json::object punch;
    punch["addresses"] = realmJSONList(clientAddrs);
    punch["nonce"] = body->nonce;
    punch["obfs"] = body->obfs;
    s->events.push_back({"punch", json::Write(punch)});
    s->waiters.insert(w);
    s->wake();
  }
  log::Debugln("[RealmServer] connect notified realm={} clientAddresses={} serverAddresses={} remote={}", realm,
               clientAddrs.size(), serverAddrs.size(), ip);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, realmWatchClientGone(conn, gone, w), "realm connect watch");
  // The alarm captures shared pointers by value, so it may fire late, even after this coroutine
  // has ended, without touching freed memory.
  auto alarm = runtime::SetAlarm(Clock::now() + kConnectWait, [timedOut, w] {
    timedOut->store(true);
    w->Release();
  });
  std::optional<RealmAnswer> answer;
  // The addresses known when the connect arrived are the fallback. They are returned on a timeout,
  // which is thus still a 200, and when the response lists no addresses.
  std::vector<std::string> chosen = serverAddrs;
  for (;;) {
    bool done = false;
    {
      std::lock_guard g(mu);
      // A response that arrived before the session was removed still counts: delivery takes the
      // attempt out of pending, so removal does not mark it closed. Without a response, removal
      // ends the wait with 404.
      if (attempt->closed || (s->closed && !attempt->delivered)) {
        log::Debugln("[RealmServer] connect canceled realm={} remote={}", realm, ip);
        answer = realmErrorAnswer(404, "realm_not_found", "realm not registered");
        done = true;
      } else if (attempt->delivered) {
        if (!attempt->delivered->empty()) chosen = *attempt->delivered;
        log::Debugln("[RealmServer] connect fresh addresses realm={} addresses={} remote={}", realm, chosen.size(),
                     ip);
        done = true;
      }
    }
    // A result is looked at before a disconnect or a timeout, so an answer that arrives together
    // with either one is kept.
    if (done) break;
    if (gone->load()) break;
    if (timedOut->load()) {
      log::Debugln("[RealmServer] connect response timed out realm={} remote={}", realm, ip);
      break;
    }
    (void)co_await w->Acquire();
  }
  runtime::CancelAlarm(alarm);
  {
    std::lock_guard g(mu);
    // The entry is compared by identity, not just by nonce. After a response frees the nonce,
    // another client may already be waiting under it, and its attempt must stay.
    if (auto it = s->pending.find(body->nonce); it != s->pending.end() && it->second == attempt) s->pending.erase(it);
    s->waiters.erase(w);
  }
  if (answer) co_return answer;
  // The attempt has left the pending map, so nothing else can write to it and it can be read
  // without the lock. No value means the client left before any outcome, and the caller then sends
  // nothing.
  if (gone->load() && !timedOut->load() && !attempt->delivered) co_return std::nullopt;
  boost::json::object o;
  o["addresses"] = realmJSONList(chosen);
  o["nonce"] = body->nonce;
  o["obfs"] = body->obfs;
  co_return realmJSONAnswer(200, std::move(o));
}

RealmAnswer Listener::Impl::doConnectResponse(const RealmRequest& r, const std::string& realm, const std::string& nonce,
                                         const std::string& ip) {
  if (Error e = ValidateHexField("nonce", nonce, kNonceHex)) return realmErrorAnswer(400, "bad_request", e.Message());
  // The session token must belong to the realm in the path, so a server can answer only attempts
  // made to its own realm.
  auto s = sessionFor(r, realm);
  if (!s) {
    log::Debugln("[RealmServer] connect-response unauthorized realm={} remote={}", realm, ip);
    return realmErrorAnswer(401, "invalid_token", "invalid session token");
  }
  auto body = r.bodyTooLarge ? Result<RealmBody>(Error::New("invalid json")) : DecodeBody(r.body);
  if (!body.ok()) return realmErrorAnswer(400, "bad_request", "invalid json");
  std::vector<std::string> addrs = body->addresses.value_or(std::vector<std::string>{});
  if (Error e = ValidateAddresses(addrs)) return realmErrorAnswer(400, "bad_request", e.Message());
  {
    std::lock_guard g(mu);
    auto it = s->pending.find(nonce);
    if (s->closed || it == s->pending.end()) {
      log::Debugln("[RealmServer] connect-response no pending realm={} nonce={} remote={}", realm, nonce, ip);
      return realmErrorAnswer(404, "attempt_not_found", "no pending attempt for nonce");
    }
    // Stored before the erase, which invalidates the iterator; the waiting connect holds its own
    // pointer to the attempt. A second response for the same nonce finds no entry and gets 404.
    it->second->delivered = addrs;
    s->pending.erase(it);
    s->wake();
  }
  log::Debugln("[RealmServer] connect-response delivered realm={} addresses={} remote={}", realm, addrs.size(), ip);
  return RealmAnswer{204, ""};
}

awaitable<bool> Listener::Impl::route(RealmRequest& r, StreamConnPtr conn, bool keepAlive) {
  // Captures keepAlive by reference, so clearing it further down changes both the header sent and
  // the result. False is also returned when the write fails, which ends the connection.
  auto send = [&](const RealmAnswer& a) -> awaitable<bool> {
    std::string out = realmSerialize(a, keepAlive);
    auto st = co_await realmWriteText(*conn, out);
    co_return st.ok() && keepAlive;
  };
  const auto& seg = r.segments;
  // Accepts a realm alone, a realm with one of three actions, or "connects" with a nonce. A
  // trailing slash as in "/v1/a/" yields an empty second segment and so counts as unknown.
  bool known = r.v1 && !seg.empty() && !seg[0].empty() &&
               (seg.size() == 1 || (seg.size() == 2 && (seg[1] == "heartbeat" || seg[1] == "events" ||
                                                        seg[1] == "connect")) ||
                (seg.size() == 3 && seg[1] == "connects" && !seg[2].empty()));
  if (!known) {
    RealmAnswer a = realmErrorAnswer(404, "not_found", "unknown path");
    co_return co_await send(a);
  }
  std::string want = seg.size() == 1 ? "" : seg[1];
  bool methodOK = seg.size() == 1 ? (r.method == "POST" || r.method == "DELETE")
                  : want == "events" ? r.method == "GET"
                                     : r.method == "POST";
  if (!methodOK) {
    RealmAnswer a = realmErrorAnswer(405, "bad_request", "method not allowed");
    co_return co_await send(a);
  }
  const std::string& realm = seg[0];
  if (!pattern->MatchString(realm)) {
    RealmAnswer a = realmErrorAnswer(400, "bad_request", "invalid realm name");
    co_return co_await send(a);
  }
  std::string ip = clientIP(r);
  if (seg.size() == 1) {
    RealmAnswer a = r.method == "POST" ? doRegister(r, realm, ip) : doDeregister(r, realm, ip);
    co_return co_await send(a);
  }
  if (want == "heartbeat") {
    RealmAnswer a = doHeartbeat(r, realm, ip);
    co_return co_await send(a);
  }
  if (want == "connects") {
    RealmAnswer a = doConnectResponse(r, realm, seg[2], ip);
    co_return co_await send(a);
  }
  // The two waiting routes end their connection: a watcher reads it.
  keepAlive = false;
  if (want == "events") {
    co_await doEvents(r, realm, ip, conn);
    co_return false;
  }
  auto a = co_await doConnect(r, realm, ip, conn);
  // No answer means the client has already gone, so there is nobody to write to.
  if (a) (void)co_await send(*a);
  co_return false;
}

awaitable<void> Listener::Impl::serve(StreamConnPtr conn, safety::FirstRequestBound* bound) {
  // Holds bytes read but not yet parsed. It lives across requests, so the start of a following
  // request that came in the same read is not lost.
  std::string pending;
  std::vector<uint8_t> rbuf(8192);
  std::string peer;
  bool loopback = false;
  if (auto a = conn->RemoteAddr()) {
    peer = a->String();
    if (auto ap = a->GetAddrPort()) loopback = ap->addr.Unmap().IsLoopback();
  }
  auto readMore = [&]() -> awaitable<bool> {
    auto n = co_await conn->Read(rbuf);
    if (!n.ok()) co_return false;
    pending.append(reinterpret_cast<const char*>(rbuf.data()), *n);
    co_return true;
  };
  for (;;) {
    if (closed.load()) break;
    (void)conn->SetReadDeadline(Clock::now() + kHeaderTimeout);
    http::request_parser<http::string_body> p;
    p.header_limit(16 * 1024);
    p.body_limit(kMaxBody);
    boost::beast::error_code ec;
    bool tooLarge = false;
    bool ended = false;
    // The parser may stop at the end of the head while body bytes are still in pending, so as long
    // as it makes progress it is fed again before more is read. Asking for more data is not an
    // error here.
    for (;;) {
      if (!pending.empty()) {
        size_t used = p.put(asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::body_limit) {
          tooLarge = true;
          ec = {};
          break;
        }
        if (ec || p.is_done()) break;
        if (used > 0 && !pending.empty()) continue;
      }
      if (!(co_await readMore())) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    // A body over the limit still has its head: the route answers it.
    if (ec || (!p.is_header_done() && !tooLarge)) {
      RealmAnswer bad{400, ""};
      std::string out = realmSerialize(bad, false);
      (void)co_await realmWriteText(*conn, out);
      break;
    }
    (void)conn->SetReadDeadline(TimePoint{});
    // Reports the first complete request once; clearing the pointer keeps later requests on the
    // connection from reporting again.
    if (bound) {
      bound->Done();
      bound = nullptr;
    }
    auto& head = p.get();
    RealmRequest r;
    r.method = std::string(head.method_string());
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    if (path.starts_with("/v1/")) {
      r.v1 = true;
      std::string_view rest = std::string_view(path).substr(4);
      // Splits on slashes and keeps empty parts: "a/connects/b" gives three segments, and "/v1/"
      // alone gives one empty segment, which route refuses.
      for (;;) {
        auto slash = rest.find('/');
        r.segments.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
    }
    r.authorization = std::string(head[http::field::authorization]);
    if (!config.TrustedProxyHeader.empty()) r.proxyHeader = std::string(head[config.TrustedProxyHeader]);
    r.bodyTooLarge = tooLarge;
    if (!tooLarge) r.body = std::move(p.get().body());
    r.peer = peer;
    r.peerLoopback = loopback;
    // After an oversized body the unread rest would be taken for the next request, so the
    // connection ends with the answer.
    bool keepAlive = head.keep_alive() && !tooLarge;
    if (!(co_await route(r, conn, keepAlive))) break;
  }
  (void)conn->Close();
}

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(config::Hysteria2RealmServer settings, TunnelPtr tunnel,
                                                adapter::inbound::Additions, Options options) {
  auto impl = std::make_shared<Impl>();
  auto re = regexp::Regexp::Compile(settings.RealmNamePattern, {.owner = "RealmServer"});
  if (!re.ok())
    return errorf("invalid realm name pattern {}: {}", structure::text::Quote(settings.RealmNamePattern),
                  re.error().Message());
  impl->pattern = *re;
  impl->config = settings;
  impl->now = options.Now ? options.Now : [] { return Clock::now(); };

  front::Settings fs = front::SocketSettingsOf(settings, tunnel);
  std::weak_ptr<Impl> weak = impl;
  // The handler belongs to the front and the front to the state, so a strong pointer here would
  // form a cycle that never frees. Locking it per connection keeps the state alive while that
  // connection is served.
  front::ConnHandler serve = [weak](StreamConnPtr c, adapter::inbound::Additions,
                                    safety::FirstRequestBound* b) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    co_await impl->serve(std::move(c), b);
  };
  bool plain = false;
  front::PlainSocketRule rule = [&plain]() -> Error {
    plain = true;
    return {};
  };
  auto f = front::Front::New(fs, std::move(serve), {}, rule, "realm");
  if (!f.ok()) return f.error();
  impl->front = *f;
  // Warns once, at the first address that is not loopback; traffic that stays on the machine needs
  // no warning.
  if (plain)
    for (const auto& a : impl->front->AddrList()) {
      auto ap = a ? a->GetAddrPort() : std::nullopt;
      if (ap && !ap->addr.Unmap().IsLoopback()) {
        log::Warnln("[RealmServer] {}: listening on {} without TLS: realm and session tokens cross the network "
                    "in the clear",
                    options.Name.empty() ? "DEFAULT-HYSTERIA2-REALM" : options.Name, a->String());
        break;
      }
    }
  // The sweep holds the state weakly: it ends with the listener.
  impl->sweeping = true;
  // The weak pointer is passed as a parameter, which is copied into the coroutine's frame. A
  // capture would live in the temporary lambda, which is gone by the time the coroutine resumes
  // from its first sleep. The strong pointer taken each round is released before the next sleep.
  Spawn(
      [](std::weak_ptr<Impl> weak) -> awaitable<void> {
        for (;;) {
          co_await Sleep(kSweepEvery);
          auto impl = weak.lock();
          if (!impl || !impl->sweeping.load()) co_return;
          impl->sweep();
        }
      }(impl),
      "realm sweep");
  return std::make_shared<Listener>(std::move(impl));
}

Error Listener::Close() {
  // The exchange lets just one caller do the shutdown; later calls, including the destructor's,
  // return without an error.
  if (!impl_ || impl_->closed.exchange(true)) return {};
  Error err = impl_->front ? impl_->front->Close() : Error();
  impl_->sweeping = false;
  // Runs after the front has closed; removing the sessions wakes the waiting streams and connects
  // so that they can finish.
  impl_->dropAll();
  return err;
}

std::vector<AddrPtr> Listener::AddrList() const {
  return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{};
}

std::string Listener::Config() const { return impl_->config.String(); }

// Counts what the map holds, so an expired session is included until the next sweep.
size_t Listener::Sessions() const {
  std::lock_guard g(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace krav::listener::hysteria2_realm
