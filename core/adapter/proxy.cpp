/*
 * Wraps a proxy adapter with liveness and delay records, and fills them by timing a HEAD request
 * sent through that adapter. URLTest first runs measure, which parses the URL, dials, adds TLS for
 * https and sends one request, or two with unified delay on. It then hands the outcome to
 * recordTest, which calls the hook and updates the overall record and the one of that URL. The
 * accessors and MarshalJSON read those records, while dialing and capability queries go straight
 * to the adapter. The unified-delay flag and the hook are process-wide and shared by all wrappers.
 */
#include "adapter/proxy.hpp"

#include "common/constant.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/queue/queue.hpp"
#include "common/xsync/map.hpp"
#include "component/ca/ca.hpp"
#include "component/http/http.hpp"
#include "component/tls/client.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

namespace krav::adapter {

namespace {

// Read once at the start of a test, so a change made while a test runs counts from the next one.
std::atomic<bool> unifiedDelayFlag{false};

std::mutex hookMu;
// The function object lives on the heap and is never destroyed, so a test still running during
// static destruction finds it intact. Access it only with hookMu held.
URLTestDelayHook& urlTestDelayHook() {
  static URLTestDelayHook& hook = *new URLTestDelayHook();
  return hook;
}

// Returns a copy, so the hook runs without the lock and may itself call SetURLTestDelayHook
// without a deadlock. A test that took its copy just before a replacement still calls the old
// hook.
URLTestDelayHook currentHook() {
  std::lock_guard lock(hookMu);
  return urlTestDelayHook();
}

// Limits of the one-off HTTP client of a URL test.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Covers the handshake alone; the dial before it is bounded only by the caller's context.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// A response head larger than this is no answer to a HEAD request.
constexpr size_t kMaxResponseHead = 64 * 1024;

// The parts of a test URL the request needs.
struct testURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written; may be empty
  std::string authority;  // host[:port] as written, for the Host header
  std::string target = "/";
};

Result<testURL> parseTestURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return errorf("parse \"{}\": {}", text, why); };
  // CR and LF are among the refused characters: authority and target are pasted into the request
  // text, where a line break would start a new header.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  auto colon = text.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  testURL u;
  // Without a scheme the text is a path: the caller refuses the scheme.
  if (colon == std::string_view::npos) return u;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return testURL{};
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) != "//") return u;  // no host: the dial fails on it
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' splits off the user info, so an '@' inside a password does not end up in the
  // host. The credentials are dropped and reach neither the dial nor the Host header.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.authority = std::string(authority);
  std::string_view portText;
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(fmt::format("invalid port \"{}\" after host", after));
      portText = after.substr(1);
    }
  } else {
    // Without a colon, c is npos and substr takes the whole authority as the host. An IPv6 address
    // needs its brackets: a bare "::1" would split into host ":" and port "1".
    auto c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) portText = authority.substr(c + 1);
  }
  // Only digits are checked here, not the range. "host:" passes with an empty port and later gets
  // the default of its scheme.
  for (char c : portText)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return fail(fmt::format("invalid port \":{}\" after host", portText));
  u.port = std::string(portText);
  // A request target must start with '/', so a query straight after the host gets one: "?a=1"
  // becomes "/?a=1". With neither path nor query the target stays "/".
  if (!tail.empty()) u.target = tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// What a response head tells a URL test.
struct responseHead {
  int status = 0;
};

// "HTTP/1.1 204 No Content" -> 204.
Result<int> statusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return errorf("malformed HTTP response \"{}\"", line);
  auto sp = line.find(' ');
  // Three characters must follow the space, which keeps the loop below in bounds. "HTTP/1.1 204"
  // has its space at index 8 and exactly the 12 characters needed.
  if (sp == std::string_view::npos || line.size() < sp + 4) return errorf("malformed HTTP response \"{}\"", line);
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return errorf("malformed HTTP status code \"{}\"", line.substr(sp + 1));
    code = code * 10 + (line[i] - '0');
  }
  // A fourth character other than a space means the code was longer than three digits, as in
  // "HTTP/1.1 2040".
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return errorf("malformed HTTP status code \"{}\"", line.substr(sp + 1));
  return code;
}

// One HEAD exchange over conn. A HEAD response carries no body, so the
// connection is ready for the next request once the head is read;
// interim (1xx) heads are skipped.
awaitable<Result<responseHead>> headExchange(StreamConnPtr conn, std::string request, std::string* pending) {
  // request is the coroutine's own copy, so the span stays valid while Write is suspended. pending
  // belongs to the caller and must outlive the exchange.
  auto wrote = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!wrote) co_return wrote.error();
  uint8_t buf[4096];
  for (;;) {
    size_t endOfHead;
    // The search comes before any read because pending may already hold a full head, left over
    // from the last read. Waiting for more bytes then could block until the time limit.
    while ((endOfHead = pending->find("\r\n\r\n")) == std::string::npos) {
      // Checked before a read, so pending can pass the limit by one buffer at most: 65536 + 4096
      // bytes.
      if (pending->size() > kMaxResponseHead) co_return Error::New("net/http: response head too large");
      auto n = co_await conn->Read(buf);
      if (!n) {
        // An end of stream with nothing buffered means the peer closed between heads and is passed
        // on as a plain EOF; inside a head it is an unexpected one.
        if (n.error().Is(ErrorKind::Eof)) {
          if (pending->empty()) co_return ErrEof();
          co_return Error::New("unexpected EOF");
        }
        co_return n.error();
      }
      pending->append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string head = pending->substr(0, endOfHead);
    // Removes the head and its four-byte terminator; later bytes stay for the next head or the
    // next request.
    pending->erase(0, endOfHead + 4);
    auto code = statusOf(std::string_view(head).substr(0, head.find("\r\n")));
    if (!code) co_return code.error();
    // 101 counts as final although it is a 1xx code, because no further HTTP response follows a
    // protocol switch.
    if (*code >= 100 && *code < 200 && *code != 101) continue;
    co_return responseHead{*code};
  }
}

// Runs one request under the client's per-request limit: the connection
// is closed when the limit or the caller's context ends it.
awaitable<Result<responseHead>> timedRequest(ContextPtr ctx, StreamConnPtr conn, std::string request,
                                             std::string* pending, std::string url) {
  // Derived from the caller's context, so whichever ends first stops the request.
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  // The callback holds the connection weakly and so does not prolong its life. Closing it is what
  // wakes a Read or Write that is still suspended.
  std::weak_ptr<StreamConn> weak = conn;
  auto closer = [weak] {
    if (auto c = weak.lock()) (void)c->Close();
  };
  auto id = rctx->OnDone(closer);
  auto got = co_await headExchange(conn, std::move(request), pending);
  // Must come before cancel, which ends rctx as well: a closer still registered would then close
  // the connection that measure needs for its second request.
  rctx->RemoveCallback(id);
  // Taken before cancel for the same reason; afterwards a normal finish would look like an ended
  // context.
  Error ended = rctx->Done() ? rctx->Err() : Error();
  cancel(Error());
  if (!got) {
    // When the context ended, the exchange fails merely because its connection was closed, so the
    // context's error is reported as the real cause.
    Error cause = ended ? ended : got.error();
    co_return wrapf(cause, "Head \"{}\": {}", component::http::RedactURL(url), cause);
  }
  co_return got;
}

// The TLS layer of an https test over the adapter's connection.
awaitable<Result<StreamConnPtr>> tlsOver(ContextPtr ctx, StreamConnPtr conn, const testURL& u) {
  auto cfg = component::ca::GetTLSConfig(component::ca::Option{});
  if (!cfg) co_return cfg.error();
  // The two fields below are filled in on a clone, so the config that GetTLSConfig returned keeps
  // its own values.
  auto config = component::tls::Clone(**cfg);
  if (config->ServerName.empty()) config->ServerName = u.host;
  // The request is written as HTTP/1.1 text, so no other protocol is offered to the server.
  if (config->NextProtos.empty()) config->NextProtos = {"http/1.1"};
  auto client = component::tls::Client(conn, config);
  if (!client) co_return client.error();
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto st = co_await (*client)->Handshake(hctx);
  // True only if the ten-second limit ran out while the caller's context was still going. It has
  // to be worked out before cancel, which marks hctx as done too.
  bool timedOut = !st && hctx->Done() && !ctx->Done();
  cancel(Error());
  if (!st) {
    if (timedOut) co_return Error::New("net/http: TLS handshake timeout", ErrorKind::Timeout);
    co_return st.error();
  }
  co_return StreamConnPtr(*client);
}

// Milliseconds since start for the record: at least 1 (0 marks a failed
// test) and at most 65534 (65535 means no delay is known).
uint16_t delaySince(Clock::time_point start) {
  // The clamp works on 64 bits before the narrowing: 0.4 ms counts as 0 and becomes 1, and 70000
  // ms becomes 65534, where a bare cast would give 4464.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, kNoDelay - 1));
}

// The record of one test URL. Readers share it with recordTest through statePtr, so alive may
// change while they look at it.
struct internalProxyState {
  std::atomic<bool> alive{true};
  queue::Queue<DelayHistory> history{kDelayHistoryLength};
};
using statePtr = std::shared_ptr<internalProxyState>;

// The entry goes in first, then the oldest leaves: the eleventh record pushes out the first.
void record(queue::Queue<DelayHistory>& history, DelayHistory entry) {
  history.Put(std::move(entry));
  if (history.Len() > kDelayHistoryLength) history.Pop();
}

// alive_ and history_ follow the last test of any URL, extra_ the tests of each URL by itself. The
// adapter pointer is fixed at construction.
class Proxy final : public ::krav::Proxy {
 public:
  explicit Proxy(std::shared_ptr<ProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

  std::shared_ptr<ProxyAdapter> Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  // metadata is held by reference across the co_await, so the caller must keep it alive until the
  // dial has finished.
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override {
    co_return co_await adapter_->DialContext(std::move(ctx), metadata);
  }
  bool IsL3Protocol(const Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override {
    co_return co_await adapter_->ListenPacketContext(std::move(ctx), metadata);
  }
  std::string Name() const override { return adapter_->Name(); }
  ::krav::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override { return adapter_->Unwrap(metadata, touch); }

  // A URL that was never tested falls back to the overall state; LastDelayForTestUrl has no such
  // fallback and answers kNoDelay.
  bool AliveForTestUrl(std::string_view url) const override {
    if (auto [state, ok] = extra_.Load(url); ok) return state->alive.load();
    return alive_.load();
  }

  std::vector<::krav::DelayHistory> DelayHistory() const override { return history_.Copy(); }

  std::map<std::string, ProxyState> ExtraDelayHistories() const override {
    std::map<std::string, ProxyState> out;
    // alive and history are read one after the other without a common lock, so a test ending in
    // between can leave values of two tests in one entry. Returning true keeps the iteration
    // going.
    extra_.Range([&out](const std::string& url, const statePtr& state) {
      out[url] = ProxyState{state->alive.load(), state->history.Copy()};
      return true;
    });
    return out;
  }

  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    auto [state, ok] = extra_.Load(url);
    if (!ok || !state->alive.load()) return kNoDelay;
    uint16_t delay = state->history.Last().Delay;
    // Both checks matter because recordTest sets alive before it adds the entry. After a failure,
    // alive is already false while the last delay may still read 120; after a recovery, alive is
    // true while the last entry may still be 0.
    return delay == 0 ? kNoDelay : delay;
  }

  Result<std::string> MarshalJSON() const override;

  awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                      const utils::IntRanges<uint16_t>& expected) override;

 private:
  // delay means something only while err is empty. satisfied tells whether the status was an
  // expected one and stays false on an error.
  struct testOutcome {
    uint16_t delay = 0;
    bool satisfied = false;
    Error err;
  };
  awaitable<testOutcome> measure(ContextPtr ctx, const std::string& url, const utils::IntRanges<uint16_t>& expected);
  void recordTest(const std::string& url, const testOutcome& outcome);

  const std::shared_ptr<ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<::krav::DelayHistory> history_{kDelayHistoryLength};
  // Lookups of the map pin an epoch and do not change it.
  mutable xsync::Map<std::string, statePtr> extra_;
};

// url is taken by value and lives in this coroutine's frame, as measure and recordTest only borrow
// it. An unexpected status is not an error here: the caller gets the delay, while the URL's own
// record is marked as failed.
awaitable<Result<uint16_t>> Proxy::URLTest(ContextPtr ctx, std::string url,
                                           const utils::IntRanges<uint16_t>& expected) {
  testOutcome outcome = co_await measure(std::move(ctx), url, expected);
  recordTest(url, outcome);
  if (outcome.err) co_return outcome.err;
  co_return outcome.delay;
}

// Failures come back in err, never as a separate result. Once the dial has succeeded, each way out
// closes the connection.
awaitable<Proxy::testOutcome> Proxy::measure(ContextPtr ctx, const std::string& url,
                                             const utils::IntRanges<uint16_t>& expected) {
  testOutcome out;
  const bool unified = unifiedDelayFlag.load();
  auto parsed = parseTestURL(url);
  if (!parsed) {
    out.err = parsed.error();
    co_return out;
  }
  // Parses the URL a second time to get the destination, including the default port that
  // parsed->port leaves empty.
  auto metadata = urlToMetadata(url);
  if (!metadata) {
    out.err = metadata.error();
    co_return out;
  }
  // Started before the dial, so without unified delay the result covers the dial, the TLS
  // handshake and one request.
  auto start = Clock::now();
  auto dialed = co_await adapter_->DialContext(ctx, *metadata);
  if (!dialed) {
    out.err = dialed.error();
    co_return out;
  }
  StreamConnPtr conn = *dialed;
  // Any other scheme that came with a port is tested in plain text.
  if (parsed->scheme == "https") {
    auto secured = co_await tlsOver(ctx, conn, *parsed);
    if (!secured) {
      (void)conn->Close();
      // Worded like the errors of timedRequest, and with the URL redacted because it may carry
      // credentials.
      out.err = wrapf(secured.error(), "Head \"{}\": {}", component::http::RedactURL(url), secured.error());
      co_return out;
    }
    conn = *secured;
  }
  // There is no "Connection: close" header: HTTP/1.1 then keeps the connection open, which the
  // second request relies on.
  std::string request = "HEAD " + parsed->target + " HTTP/1.1\r\nHost: " + parsed->authority + "\r\n\r\n";
  // Shared by both requests, so bytes that arrived behind the first head are not lost to the
  // second.
  std::string pending;
  auto first = co_await timedRequest(ctx, conn, request, &pending, url);
  if (!first) {
    (void)conn->Close();
    out.err = first.error();
    co_return out;
  }
  responseHead resp = *first;
  // If dial and handshake take 300 ms, the first request 100 ms and the second 90 ms, the delay is
  // about 90 instead of 490. A failed second request does not fail the test: the first status
  // stands and the time still counts from the dial.
  if (unified) {
    auto secondStart = Clock::now();
    auto second = co_await timedRequest(ctx, conn, request, &pending, url);
    if (second) {
      resp = *second;
      start = secondStart;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", Name(), component::http::RedactURL(url),
                   second.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
          "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
          "repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }
  (void)conn->Close();
  // Judged on the second response if there was one, else on the first.
  out.satisfied = expected.Check(static_cast<uint16_t>(resp.status));
  out.delay = delaySince(start);
  co_return out;
}

// A status outside the expected ones counts as success overall but as failure for its URL. If 204
// is expected and 500 arrives after 120 ms, the hook and history_ get 120 and alive_ is true,
// while the URL's state gets 0 and false.
void Proxy::recordTest(const std::string& url, const testOutcome& outcome) {
  const bool ok = !outcome.err;
  const uint16_t delay = ok ? outcome.delay : 0;
  // Runs before the records change, so a hook that queries this proxy still sees the state of the
  // previous test.
  if (auto hook = currentHook()) hook(url, Name(), delay);
  auto now = std::chrono::system_clock::now();

  alive_.store(ok);
  record(history_, ::krav::DelayHistory{now, delay});

  // The state is made on the first test of a URL, even a failed one; from then on AliveForTestUrl
  // no longer falls back to alive_.
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
  (void)loaded;
  state->alive.store(ok && outcome.satisfied);
  record(state->history, ::krav::DelayHistory{now, outcome.satisfied ? delay : uint16_t{0}});
}

Result<std::string> Proxy::MarshalJSON() const {
  auto own = adapter_->MarshalJSON();
  if (!own) return own.error();
  boost::json::object mapping;
  // Adapter text that does not parse to an object is passed over, and the output then holds the
  // wrapper's members alone. An error from the adapter itself is returned above.
  if (auto parsed = json::Parse(*own); parsed && parsed->is_object()) mapping = std::move(parsed->as_object());

  boost::json::array history;
  for (const auto& h : DelayHistory()) history.emplace_back(h.ToJSON());
  boost::json::object extra;
  for (const auto& [url, state] : ExtraDelayHistories()) extra[url] = state.ToJSON();
  auto info = adapter_->ProxyInfo();

  // The members in key order, the wrapper's over the adapter's of the same
  // name, written straight out: a listing of 10,000 proxies costs no
  // re-sorted object per proxy.
  using Member = std::pair<std::string_view, boost::json::value>;
  // The keys must stay in ascending order, because the merge below compares them without sorting.
  // A new member belongs at its alphabetical place.
  const Member ours[] = {
      {"alive", alive_.load()},
      {"dialer-proxy", boost::json::value(info.DialerProxy)},
      {"extra", std::move(extra)},
      {"history", std::move(history)},
      {"interface", boost::json::value(info.Interface)},
      {"mptcp", info.MPTCP},
      {"name", boost::json::value(adapter_->Name())},
      {"provider-name", boost::json::value(info.ProviderName)},
      {"routing-mark", info.RoutingMark},
      {"smux", info.SMUX},
      {"tfo", info.TFO},
      {"udp", adapter_->SupportUDP()},
      {"uot", adapter_->SupportUOT()},
      {"xudp", info.XUDP},
  };
  auto isOurs = [&](std::string_view key) {
    for (const auto& m : ours)
      if (m.first == key) return true;
    return false;
  };
  // Holds views and pointers into mapping, which must stay unchanged until the last member is
  // written.
  std::vector<std::pair<std::string_view, const boost::json::value*>> theirs;
  theirs.reserve(mapping.size());
  for (const auto& kv : mapping)
    if (!isOurs(kv.key())) theirs.emplace_back(kv.key(), &kv.value());
  std::sort(theirs.begin(), theirs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(256 + own->size());
  out.push_back('{');
  bool first = true;
  auto put = [&](std::string_view key, const boost::json::value& v) {
    if (!first) out.push_back(',');
    first = false;
    json::WriteString(out, key);
    out.push_back(':');
    json::WriteTo(out, v);
  };
  size_t i = 0, j = 0;
  const size_t n = std::size(ours);
  while (i < n || j < theirs.size()) {
    // A merge of two sorted lists; equal keys cannot meet, as isOurs has removed them. With "all"
    // and "type" from the adapter the order is alive, all, dialer-proxy and so on to tfo, type,
    // udp.
    if (j == theirs.size() || (i < n && ours[i].first < theirs[j].first)) {
      put(ours[i].first, ours[i].second);
      ++i;
    } else {
      put(theirs[j].first, *theirs[j].second);
      ++j;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

ProxyPtr NewProxy(std::shared_ptr<ProxyAdapter> adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

void SetUnifiedDelay(bool on) { unifiedDelayFlag.store(on); }
bool UnifiedDelay() { return unifiedDelayFlag.load(); }

// Affects tests that have yet to fetch the hook; one that already holds a copy may still call the
// old function after this returns.
void SetURLTestDelayHook(URLTestDelayHook hook) {
  std::lock_guard lock(hookMu);
  urlTestDelayHook() = std::move(hook);
}

Result<Metadata> urlToMetadata(std::string_view rawURL) {
  auto u = parseTestURL(rawURL);
  if (!u) return u.error();
  std::string port = u->port;
  if (port.empty()) {
    if (u->scheme == "http") {
      port = "80";
    } else if (u->scheme == "https") {
      port = "443";
    } else {
      return errorf("{} scheme not Support", rawURL);
    }
  }
  // The parser took the brackets off an IPv6 host; without them the joined port could not be told
  // from the address. "::1" with 443 becomes "[::1]:443".
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  Metadata m;
  if (Error e = m.SetRemoteAddress(host + ":" + port)) return e;
  return m;
}

}  // namespace krav::adapter
