/*
 * Sends HTTP/1.1 requests, over TLS for https, and follows redirects. HttpRequest checks and
 * completes the headers, then calls RoundTrip for each hop, which dials a new connection, writes
 * the request and parses the answer up to the end of its header. From there the connection belongs
 * to the Body: its Read pulls further bytes through the parser as the caller asks for them, and
 * the end of the body, an error or Close shuts the connection. The user agent and the inner dialer
 * are shared by all requests and guarded by g_mu.
 */
#include "component/http/http.hpp"
#include "common/hex.hpp"

#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/tls/client.hpp"

#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>

namespace krav::component::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHeaderBytes = 1 << 20;

std::mutex g_mu;
std::string g_ua;
InnerDialer g_inner;

struct Url {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user;
  std::string password;
  std::string host;  // without brackets
  std::string port;  // as written; may be empty
  std::string target = "/";

  // The form for the Host header: a host with colons gets its brackets back, and a port appears
  // only if the URL had one. "::1" with port 8080 gives "[::1]:8080".
  std::string HostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
  }
  std::string EffectivePort() const { return !port.empty() ? port : (scheme == "https" ? "443" : "80"); }
  std::string DialAddress() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + EffectivePort();
  }
  // Lower-cases the host and fills in the default port, so "Example.com" and "example.com:80"
  // under http compare as equal when a redirect is judged.
  std::string Origin() const {
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme + "://" + h + ":" + EffectivePort();
  }
  // The text form without the user part.
  std::string Redacted() const { return scheme + "://" + HostPort() + target; }
};

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%4" at the end is refused, while "%41" gives 4 * 16 + 1 = 65,
    // the letter A.
    if (i + 2 >= s.size()) return Error::New("invalid URL escape");
    int a = HexDigitValue(s[i + 1]);
    int b = HexDigitValue(s[i + 2]);
    if (a < 0 || b < 0) return Error::New("invalid URL escape");
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

// The part of text after "scheme://" and before the path, for redaction.
std::string StripUserInfo(std::string_view text) {
  // Works on the raw text, so it also serves URLs that ParseUrl rejects. The search for '@' ends
  // at the first '/', '?' or '#', which leaves an '@' in a path alone.
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

// Splits a URL into its parts and drops the fragment, which is not sent to servers. Error texts
// quote the URL without its user part, so a password does not reach them through a well-formed
// authority.
Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errorf("parse \"{}\": {}", StripUserInfo(text), why);
  };
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  Url u;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) != "//") {
    u.target = std::string(rest);
    return u;  // no authority: refused by the caller
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user part, the same rule as in StripUserInfo, so a raw '@' in a password
  // does not become part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    // The first colon separates the name from the password, so a password may contain colons.
    // Without one, substr(0, npos) takes the whole part as the name.
    auto c = info.find(':');
    auto user = PercentDecode(info.substr(0, c));
    if (!user) return fail("net/url: invalid userinfo");
    u.user = *user;
    if (c != std::string_view::npos) {
      auto pw = PercentDecode(info.substr(c + 1));
      if (!pw) return fail("net/url: invalid userinfo");
      u.password = *pw;
    }
  }
  std::string_view portText;
  // Inside brackets colons belong to the address, so the port is looked for only after the closing
  // one.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port after host");
      portText = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) portText = authority.substr(c + 1);
  }
  // Only digits are allowed, but none at all is fine: "host:" leaves the port empty and
  // EffectivePort supplies the default.
  for (char c : portText)
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail(fmt::format("invalid port \":{}\" after host", portText));
  for (unsigned char c : u.host)
    if (c == ' ' || c == '\\' || c == '@') return fail("invalid character in host name");
  u.port = std::string(portText);
  // A query right after the host still needs a path in the request line: "?a=1" becomes "/?a=1".
  if (!tail.empty()) u.target = tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// A redirect's Location relative to the URL that answered.
Result<Url> ResolveReference(const Url& base, std::string_view location) {
  // A colon ends a scheme only if it comes before the first slash; in "/a:b" it belongs to the
  // path.
  auto colon = location.find(':');
  auto slash = location.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
    return ParseUrl(location);
  if (location.substr(0, 2) == "//") return ParseUrl(base.scheme + ":" + std::string(location));
  // The user part of base is not carried over, so the result has hasUser set only when the
  // Location names a user itself.
  std::string prefix = base.scheme + "://" + base.HostPort();
  if (!location.empty() && location.front() == '/') return ParseUrl(prefix + std::string(location));
  // Drops the query and then the last path segment: for "/a/b?x=1" the directory is "/a/", and a
  // Location of "c" leads to "/a/c".
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (location.empty()) return ParseUrl(prefix + base.target);
  if (location.front() == '?') return ParseUrl(prefix + base.target.substr(0, base.target.find('?')) + std::string(location));
  return ParseUrl(prefix + dir + std::string(location));
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A line break inside a value would end its header line and let the rest pass as further headers.
bool IsValidValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "Get" for "GET", as the client's error texts name the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

Error UrlError(std::string_view method, const Url& u, const Error& cause) {
  return wrapf(cause, "{} \"{}\": {}", OpName(method), u.Redacted(), cause);
}

// The comparison is exact, so names must have gone through CanonicalHeaderKey, as the keys in
// HttpRequest have.
bool IsSensitive(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// A dialer given in the options is final, and its error goes to the caller. Only a failure of the
// inner dialer falls back to a direct connection.
awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, const option& opt, std::string address) {
  if (opt.dialer) co_return co_await opt.dialer->DialContext(ctx, "tcp", address);
  InnerDialer inner;
  {
    // Copied out so that the lock is released before the co_await below; a suspended coroutine
    // must not hold the mutex.
    std::lock_guard lock(g_mu);
    inner = g_inner;
  }
  if (inner) {
    auto routed = co_await inner(ctx, address, opt.specialProxy);
    if (routed) co_return routed;
    log::Debugln("[HTTP] inner connection unavailable, dialing directly: {}", routed.error());
  }
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

// The connection for one hop, TLS included for https.
awaitable<Result<StreamConnPtr>> Connect(ContextPtr ctx, const option& opt, const Url& u,
                                         tls::ConfigPtr tlsConfig) {
  auto conn = co_await DialTCP(ctx, opt, u.DialAddress());
  if (!conn) co_return conn.error();
  if (u.scheme != "https") co_return conn;
  // One configuration serves all hops of a request. Setting the server name on a copy keeps the
  // first host's name from being used for the host of a redirect.
  auto cfg = tls::Clone(*tlsConfig);
  if (cfg->ServerName.empty()) cfg->ServerName = u.host;
  // The parser and the request writer here speak HTTP/1.1 only, so nothing else is offered by
  // default.
  if (cfg->NextProtos.empty()) cfg->NextProtos = {"http/1.1"};
  auto client = tls::Client(*conn, cfg);
  if (!client) {
    (*conn)->Close();
    co_return client.error();
  }
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto st = co_await (*client)->Handshake(hctx);
  // Tells this function's own time limit from an end of the caller's ctx, which keeps its own
  // error. It is worked out before cancel, as that ends hctx too.
  bool timedOut = !st && hctx->Done() && !ctx->Done() && hctx->Err().Timeout();
  cancel(Error());
  if (!st) {
    (*client)->Close();
    if (timedOut) co_return Error::New("net/http: TLS handshake timeout", ErrorKind::Timeout);
    co_return st.error();
  }
  co_return StreamConnPtr(*client);
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

}  // namespace

// State of one response. Bytes move from conn to pending to parser, and what the parser does not
// take stays in pending for the next call. closed implies done, after which Read gives only the
// end of the stream.
struct Body::Impl {
  StreamConnPtr conn;
  ContextPtr ctx;
  Context::CallbackId ctxCallback = 0;
  std::optional<Parser> parser;
  std::vector<uint8_t> pending;  // received, not yet parsed
  bool done = false;
  bool closed = false;

  // Reached from the end of the body, from errors, Close and the destructor; calls after the first
  // return at once. The callback is removed so that ctx no longer refers to this connection.
  void Finish() {
    if (closed) return;
    closed = true;
    done = true;
    if (ctx && ctxCallback) ctx->RemoveCallback(ctxCallback);
    if (conn) conn->Close();
  }

  Error Failure(Error err) {
    // When ctx ends, its callback closes the connection, so the read or write error is just a
    // consequence; the error of ctx is the real cause.
    if (ctx && ctx->Done()) err = ctx->Err();
    Finish();
    return err;
  }

  // Feeds pending bytes to the parser; gives how many it took.
  Result<size_t> Feed() {
    if (pending.empty()) return size_t{0};
    boost::system::error_code ec;
    size_t n = parser->put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    // Neither is a failure: need_more asks for further input, and need_buffer says that the
    // caller's span is full.
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) return errorf("malformed HTTP response: {}", ec.message());
    return n;
  }

  // Reads more bytes; false at the end of the stream.
  awaitable<Result<bool>> Receive() {
    std::vector<uint8_t> chunk(16 * 1024);
    auto r = co_await conn->Read(chunk);
    if (!r) {
      // The end of the connection is not an error at this level, because a body without a declared
      // length ends that way; the callers decide.
      if (r.error().Is(ErrEof())) co_return false;
      co_return r.error();
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
    co_return true;
  }

  awaitable<Status> ReadHeader(bool head) {
    for (;;) {
      // A parser handles one message, so each interim answer needs a new one. Bytes already
      // received after that answer are still in pending and feed the next parser.
      parser.emplace();
      parser->header_limit(kMaxHeaderBytes);
      // No limit on the body here; ReadAll and DownloadToFile apply their own.
      parser->body_limit(boost::none);
      // An answer to HEAD may declare a length but carries no body; without this the parser would
      // wait for one.
      if (head) parser->skip(true);
      while (!parser->is_header_done()) {
        auto fed = Feed();
        if (!fed) co_return fed.error();
        if (parser->is_header_done()) break;
        auto more = co_await Receive();
        if (!more) co_return more.error();
        if (!*more) co_return Error::New(pending.empty() ? "EOF" : "unexpected EOF");
      }
      int status = static_cast<int>(parser->get().result_int());
      // Interim answers are skipped; the final one follows on the same stream.
      if (status >= 100 && status < 200 && status != 101) continue;
      // Turned on only now, so that parsing stops at the end of the header; the body has no output
      // buffer before Read sets one.
      parser->eager(true);
      // True for a body known to be empty, such as Content-Length 0 or an answer to HEAD: the
      // connection is closed already, though the headers can still be read.
      if (parser->is_done()) Finish();
      co_return Status{};
    }
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> out) {
    if (done) co_return ErrEof();
    if (out.empty()) co_return size_t{0};
    for (;;) {
      // The parser writes straight into out and lowers b.size as it goes: if 100 bytes were
      // offered and 60 remain, 40 were produced.
      auto& b = parser->get().body();
      b.data = out.data();
      b.size = out.size();
      b.more = true;
      auto fed = Feed();
      if (!fed) co_return Failure(fed.error());
      size_t produced = out.size() - b.size;
      if (parser->is_done()) {
        Finish();
        // The last bytes are handed over first; done is set by now, so the next call reports the
        // end.
        if (produced > 0) co_return produced;
        co_return ErrEof();
      }
      if (produced > 0) co_return produced;
      // The parser took bytes without giving any, such as a chunk header, so what is pending is
      // tried again before waiting for the network.
      if (!pending.empty() && *fed > 0) continue;
      auto more = co_await Receive();
      if (!more) co_return Failure(more.error());
      if (!*more) {
        boost::system::error_code ec;
        // Closing the connection is a proper end only for a body with neither a length nor chunks.
        // With 100 bytes declared and 60 received, the parser is not done and the read fails.
        parser->put_eof(ec);
        if (ec || !parser->is_done()) co_return Failure(Error::New("unexpected EOF"));
        Finish();
        co_return ErrEof();
      }
    }
  }
};

Body::Body(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Body::~Body() { impl_->Finish(); }

awaitable<Result<size_t>> Body::Read(std::span<uint8_t> b) { co_return co_await impl_->Read(b); }

awaitable<Result<std::string>> Body::ReadAll(size_t limit) {
  std::string all;
  if (!impl_->done && impl_->parser) {
    if (auto declared = impl_->parser->content_length()) {
      // Refused before a byte of it is read; a body that fits is read into
      // one allocation instead of a doubling string.
      if (*declared > limit) {
        impl_->Finish();
        co_return TooLarge(limit);
      }
      all.reserve(static_cast<size_t>(*declared));
    }
  }
  std::vector<uint8_t> chunk(32 * 1024);
  for (;;) {
    auto r = co_await impl_->Read(chunk);
    if (!r) {
      if (r.error().Is(ErrEof())) co_return all;
      co_return r.error();
    }
    // all.size() never exceeds limit, so the subtraction cannot wrap, while adding the sizes could
    // overflow for a huge limit.
    if (*r > limit - all.size()) {
      impl_->Finish();
      co_return TooLarge(limit);
    }
    all.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
}

void Body::Close() { impl_->Finish(); }

const Error& ErrTooLarge() {
  static const Error e = Error::New("download too large");
  return e;
}

Error TooLarge(uint64_t limit) { return wrapf(ErrTooLarge(), "download larger than {} bytes", limit); }

// "content-TYPE" becomes "Content-Type". A name with a byte that is not allowed in header names is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out)
    if (!IsTokenChar(static_cast<unsigned char>(c)) || c == ' ') return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Has an effect only when DialTCP reaches the inner dialer; a dialer set in the options bypasses
// it.
Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}

Option WithCAOption(ca::Option caOption) {
  return [caOption = std::move(caOption)](option& o) { o.caOption = caOption; };
}

void SetUA(std::string ua) {
  std::lock_guard lock(g_mu);
  g_ua = std::move(ua);
}

std::string UA() {
  // The result is a copy made under the lock, so a later SetUA does not touch it.
  std::lock_guard lock(g_mu);
  return g_ua;
}

void SetInnerDialer(InnerDialer dialer) {
  std::lock_guard lock(g_mu);
  g_inner = std::move(dialer);
}

std::string RedactURL(std::string_view url) { return StripUserInfo(url); }

namespace {

// One request/response exchange on a fresh connection.
awaitable<Result<Response>> RoundTrip(ContextPtr ctx, const option& opt, const Url& u, const std::string& method,
                                      const Header& header, const std::optional<std::string>& body,
                                      tls::ConfigPtr tlsConfig) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(u.target);
  req.version(11);
  req.set(bhttp::field::host, u.HostPort());
  for (const auto& [name, values] : header) {
    // The Host header comes from the URL, so one supplied by the caller is skipped. insert below
    // keeps repeated names as separate lines, where set would replace them.
    if (name == "Host") continue;
    for (const auto& v : values) req.insert(name, v);
  }
  if (body) req.body() = *body;
  // Must follow the header copy: the Content-Length it works out from the body then replaces one
  // given by the caller.
  req.prepare_payload();
  std::ostringstream wire;
  wire << req;
  std::string bytes = wire.str();

  auto conn = co_await Connect(ctx, opt, u, tlsConfig);
  if (!conn) co_return conn.error();

  auto impl = std::make_unique<Body::Impl>();
  impl->conn = *conn;
  impl->ctx = ctx;
  StreamConnPtr c = *conn;
  // Closing the connection is what wakes a pending read or write when ctx ends. The lambda holds
  // its own pointer, so it does not depend on impl.
  impl->ctxCallback = ctx->OnDone([c] { c->Close(); });
  // Catches a ctx that ended while the connection was being made, before anything is sent.
  if (ctx->Done()) co_return impl->Failure(ctx->Err());

  auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!w) co_return impl->Failure(w.error());
  auto h = co_await impl->ReadHeader(method == "HEAD");
  if (!h) co_return impl->Failure(h.error());

  Response resp;
  const auto& msg = impl->parser->get();
  resp.StatusCode = static_cast<int>(msg.result_int());
  resp.Status = fmt::format("{} {}", resp.StatusCode, std::string(msg.reason()));
  // Repeated fields, such as several Set-Cookie lines, collect under one key in the order
  // received.
  for (const auto& f : msg) resp.Header[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  if (auto len = impl->parser->content_length()) resp.ContentLength = static_cast<int64_t>(*len);
  else if (impl->done) resp.ContentLength = 0;
  resp.URL = u.Redacted();
  resp.Body = std::make_shared<Body>(std::move(impl));
  co_return resp;
}

}  // namespace

awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, Header header,
                                        std::optional<std::string> body, std::vector<Option> options) {
  option opt;
  for (const auto& o : options)
    if (o) o(opt);
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (method.empty()) method = "GET";
  auto parsed = ParseUrl(url);
  if (!parsed) co_return parsed.error();
  Url u = std::move(*parsed);
  if (!IsToken(method)) co_return errorf("net/http: invalid method \"{}\"", method);

  Header h;
  for (const auto& [name, values] : header) {
    if (!IsToken(name)) co_return errorf("net/http: invalid header field name \"{}\"", name);
    // Names that differ only in letter case merge here, and the look-ups below can rely on a
    // single spelling.
    auto key = CanonicalHeaderKey(name);
    for (const auto& v : values) {
      if (!IsValidValue(v)) co_return errorf("net/http: invalid header field value for \"{}\"", key);
      h[key].push_back(v);
    }
  }
  // A non-empty value from the caller wins over the global one. If both are empty, the header is
  // removed instead of being sent blank.
  auto ua = h.find("User-Agent");
  if (ua == h.end() || ua->second.empty() || ua->second.front().empty()) {
    std::string global = UA();
    if (!IsValidValue(global)) global.clear();
    if (global.empty()) h.erase("User-Agent");
    else h["User-Agent"] = {global};
  }
  // Credentials in the URL replace an Authorization header passed by the caller.
  if (u.hasUser) h["Authorization"] = {"Basic " + Base64(u.user + ":" + u.password)};

  if (!ctx) ctx = Context::Background();
  // Fetched even for plain http, since a redirect may lead to https.
  auto tlsConfig = ca::GetTLSConfig(opt.caOption);
  if (!tlsConfig) co_return tlsConfig.error();

  std::string origin = u.Origin();
  for (int hops = 0;; ++hops) {
    if (u.scheme != "http" && u.scheme != "https")
      co_return UrlError(method, u, errorf("unsupported protocol scheme \"{}\"", u.scheme));
    if (u.host.empty()) co_return UrlError(method, u, Error::New("http: no Host in request URL"));

    auto resp = co_await RoundTrip(ctx, opt, u, method, h, body, *tlsConfig);
    if (!resp) co_return UrlError(method, u, resp.error());
    int code = resp->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto loc = resp->Header.find("Location");
    if (!redirect || loc == resp->Header.end() || loc->second.empty()) co_return resp;
    resp->Body->Close();
    // hops counts from 0, so the tenth redirect arrives at hops 9 and stops here: at most ten
    // requests are sent.
    if (hops + 1 >= kMaxRedirects) co_return UrlError(method, u, Error::New("stopped after 10 redirects"));

    auto next = ResolveReference(u, loc->second.front());
    if (!next) co_return UrlError(method, u, errorf("failed to parse Location header: {}", next.error()));
    // These three turn other methods into a GET without a body, so the headers describing the body
    // go too. 307 and 308 repeat the same method and body.
    if ((code == 301 || code == 302 || code == 303) && method != "HEAD") {
      if (method != "GET") {
        method = "GET";
        body.reset();
        h.erase("Content-Type");
        h.erase("Content-Length");
      }
    }
    // Credentials stay with the origin they were given for.
    if (next->Origin() != origin) {
      // A change of scheme or port counts as well: going from http to https on one host drops
      // these headers. They are not restored if a later redirect leads back.
      for (auto it = h.begin(); it != h.end();) it = IsSensitive(it->first) ? h.erase(it) : std::next(it);
      origin = next->Origin();
    }
    // Comes after the removal above, which would otherwise erase the credentials named by the
    // redirect itself.
    if (next->hasUser) h["Authorization"] = {"Basic " + Base64(next->user + ":" + next->password)};
    log::Debugln("[HTTP] redirect {} -> {}", u.Redacted(), next->Redacted());
    u = std::move(*next);
  }
}

}  // namespace krav::component::http
