/*
 * Turns HTTP/1.x bytes into plain request and response records and back into head text.
 * FindHeadEnd marks where a request head stops, RequestParser::ParseHead takes exactly those
 * bytes, and ParseBody then continues on the same Beast parser; ResponseParser works alike but
 * accepts its head in pieces. Before a message is forwarded the header helpers edit the record,
 * and the two Write functions rebuild the framing lines from Body instead of copying the received
 * fields. A parser object holds the state of one message, so its head must be finished before its
 * body is fed.
 */
#include "listener/http/request.hpp"

#include "common/netip.hpp"

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace krav::listener::http {
namespace {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
  // may have.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty items are passed on too: "a,,b" gives "a", "" and "b", and an empty list gives one call
// with "". The callback must cope with an empty token.
template <class F>
void ForEachToken(std::string_view list, F&& f) {
  while (true) {
    auto comma = list.find(',');
    f(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Field values go out on one line whatever an upstream folded into them.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// skip names the fields the caller writes itself from the record; copying them as well would put
// two, perhaps conflicting, lines on the wire.
void WriteFields(std::string& out, const Header& header, std::initializer_list<std::string_view> skip) {
  for (const auto& field : header.fields) {
    const std::string& name = field.first;
    bool skipped = std::any_of(skip.begin(), skip.end(), [&](std::string_view s) { return IEquals(s, name); });
    if (skipped) continue;
    out += OneLine(name);
    out += ": ";
    out += OneLine(field.second);
    out += "\r\n";
  }
}

// Copies names and values, so the result outlives the parser; repeated fields stay separate
// entries.
Header FieldsOf(const bhttp::fields& fields) {
  Header h;
  for (const auto& f : fields) h.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return h;
}

bool ValidPort(std::string_view port) {
  // An empty port passes, so "host:" is accepted here, and the number's range is not checked;
  // ValidAuthority is the stricter test.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://authority/path?query#fragment" after the scheme was taken.
Result<URL> ParseAbsolute(std::string_view target) {
  auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error::New("invalid URI for request");
  URL u;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Error::New("invalid URI for request");
    u.Scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = target.substr(colon + 1);
  // The fragment is cut before the authority is split off, so it ends up in neither Host nor
  // RequestURI.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) != "//") {
    // An opaque URL has no host; the forwarder answers it with 400.
    u.RequestURI = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Drops user information: "u:p@host:81" becomes "host:81". Taking the last '@' also removes any
  // earlier ones.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // The colons of a bracketed address belong to the host, so a port is looked for only behind the
  // closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("invalid port after host");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c + 1);
  }
  if (!ValidPort(port)) return errorf("invalid port \":{}\" after host", port);
  // Iterating as unsigned char keeps bytes above 0x7f from comparing as negative and failing the
  // test for control characters and space.
  for (unsigned char c : authority)
    if (c <= ' ' || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return Error::New("invalid character in host name");
  u.Host = std::string(authority);
  // The request line needs a path, so an empty tail becomes "/" and "?x=1" becomes "/?x=1".
  if (tail.empty()) u.RequestURI = "/";
  else if (tail.front() == '?') u.RequestURI = "/" + std::string(tail);
  else u.RequestURI = std::string(tail);
  return u;
}

// For these methods WriteRequestHead announces even an empty body with "Content-Length: 0"; for
// others it leaves the line out.
bool IsBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

int8_t Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes one step of a body straight into the caller's memory. The step may consume less than in,
// because the output filled up or the parser stopped at an element boundary, so the caller must
// offer the rest again.
template <class Parser>
Result<BodyStep> PutBody(Parser& p, std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Once the message is complete nothing more is taken; bytes left in the input lie beyond this
  // message.
  if (p.is_done()) return BodyStep{};
  if (out.empty()) return Error::New("http: empty body buffer");
  auto& b = p.get().body();
  b.data = out.data();
  // Beast lowers size as it writes, which is how the produced count is found: a 4096-byte buffer
  // with 4000 left over means 96 bytes were produced.
  b.size = out.size();
  b.more = true;
  boost::system::error_code ec;
  size_t n = in.empty() ? 0 : p.put(asio::buffer(in.data(), in.size()), ec);
  // Both codes are pauses, not failures: the input ran out or the output is full. The counts of
  // this step still hold.
  if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
  if (ec) return errorf("malformed HTTP body: {}", ec.message());
  return BodyStep{n, out.size() - b.size};
}

}  // namespace

bool Header::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return IEquals(f.first, name); });
}

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields)
    if (IEquals(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (IEquals(f.first, name)) out.push_back(f.second);
  return out;
}

void Header::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return IEquals(f.first, name); });
}

// The new field goes to the end of the order. name must not view into this header's own fields,
// since Del erases them before name is copied.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }

std::optional<size_t> FindHeadEnd(std::string_view data, size_t& scanned) {
  // Steps back three bytes because the terminator may be split between reads: with scanned at 100
  // the search restarts at 97 and finds an end whose first three bytes came earlier. scanned
  // counts from the start of data, so a caller that drops bytes from the front must reset it.
  size_t from = scanned >= 3 ? scanned - 3 : 0;
  auto at = data.find("\r\n\r\n", from);
  if (at == std::string_view::npos) {
    scanned = data.size();
    return std::nullopt;
  }
  scanned = at + 4;
  return at + 4;
}

const Error& ErrRequestLineTooLong() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("http: request line too long"));
  return e;
}

const Error& ErrRequestHeadTooLarge() {
  static const Error& e = *new Error(Error::New("http: request head too large"));
  return e;
}

const Error& ErrMalformedRequest() {
  static const Error& e = *new Error(Error::New("malformed HTTP request"));
  return e;
}

int RejectStatus(const Error& err) {
  if (err.Is(ErrRequestLineTooLong())) return 414;
  if (err.Is(ErrRequestHeadTooLarge())) return 431;
  if (err.Is(ErrMalformedRequest())) return 400;
  return 0;
}

bool ValidAuthority(std::string_view hostport, bool needPort) {
  std::string_view host = hostport;
  // Optional, so that a missing port and an empty one differ: "host" depends on needPort, while
  // "host:" still goes through ParsePort.
  std::optional<std::string_view> port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    if (!IpAddr::Parse(host).ok()) return false;
  } else {
    if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
    }
    // The split was at the last colon, so one left in the host means an IPv6 address without
    // brackets: "fe80::1" splits into "fe80:" and "1" and is refused.
    if (!IsHostName(host) || host.find(':') != std::string_view::npos) return false;
  }
  if (!port) return !needPort;
  auto p = ParsePort(*port);
  return p && *p != 0;
}

Result<URL> ParseRequestURL(std::string_view method, std::string_view target) {
  if (target.empty()) return Error::New("invalid URI for request");
  if (method == "CONNECT" && target.front() != '/') {
    // A borrowed scheme sends the authority through the same host and port checks as an absolute
    // URL, and is cleared afterwards. "example.com:443" yields that text as Host and "/" as
    // RequestURI.
    auto u = ParseAbsolute("http://" + std::string(target));
    if (!u) return u.error();
    u->Scheme.clear();
    return u;
  }
  if (target == "*") return URL{};
  // The path is kept as written and Host stays empty; ParseHead then falls back to the Host
  // header.
  if (target.front() == '/') return URL{"", "", std::string(target)};
  return ParseAbsolute(target);
}

struct RequestParser::Impl {
  // buffer_body writes into memory supplied for each step, so a body of any length passes through
  // without being collected.
  bhttp::request_parser<bhttp::buffer_body> p;
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {
  impl_->p.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
  // Beast's default body limit would make long transfers fail.
  impl_->p.body_limit(boost::none);
}

// Defined here because unique_ptr can delete Impl only where its type is complete.
RequestParser::~RequestParser() = default;

Result<Request> RequestParser::ParseHead(std::string_view head) {
  auto& p = impl_->p;
  boost::system::error_code ec;
  size_t n = p.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::need_more) return Error::New("malformed HTTP request: incomplete head");
  if (ec) return errorf("malformed HTTP request: {}", ec.message());
  // Beast stops behind the head, so a count short of head.size() reveals extra bytes. The caller
  // must cut the buffer at FindHeadEnd's result and keep the rest for the body.
  if (!p.is_header_done() || n != head.size()) return Error::New("malformed HTTP request: bytes after head");
  const auto& msg = p.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  // Beast packs the version into one number: 11 gives major 1 and minor 1.
  req.ProtoMajor = static_cast<int>(msg.version() / 10);
  req.ProtoMinor = static_cast<int>(msg.version() % 10);
  if (req.ProtoMajor != 1) return errorf("malformed HTTP version \"HTTP/{}.{}\"", req.ProtoMajor, req.ProtoMinor);
  req.Header = FieldsOf(msg.base());
  auto url = ParseRequestURL(req.Method, req.RequestURI);
  if (!url) return url.error();
  req.URL = std::move(*url);
  // The host of an absolute target outranks the Host header.
  req.Host = !req.URL.Host.empty() ? req.URL.Host : req.Header.Get("Host");
  // Two framings of one body are a request smuggling attempt or a broken client.
  if (req.Header.Has("Transfer-Encoding") && req.Header.Has("Content-Length"))
    return Error::New("malformed HTTP request: both Content-Length and Transfer-Encoding");
  // A coding other than chunked leaves the body's end unknown.
  if (req.Header.Has("Transfer-Encoding") && !p.chunked()) return Error::New("unsupported transfer encoding");
  // With neither framing, Body keeps its default of length 0, since a request without one has no
  // body.
  if (p.chunked()) req.Body = {true, -1};
  else if (auto len = p.content_length()) req.Body = {false, static_cast<int64_t>(*len)};
  return req;
}

Result<BodyStep> RequestParser::ParseBody(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return PutBody(impl_->p, in, out);
}

bool RequestParser::Done() const { return impl_->p.is_done(); }

struct ResponseParser::Impl {
  bhttp::response_parser<bhttp::buffer_body> p;
  // Kept beside the parser because Head() needs it to set NoBody.
  bool head = false;
};

ResponseParser::ResponseParser(bool head) : impl_(std::make_unique<Impl>()) {
  impl_->head = head;
  impl_->p.header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
  impl_->p.body_limit(boost::none);
  // The answer to a HEAD may declare a length though no body bytes follow. Skipping completes the
  // message at its head instead of waiting for them; it has to be set before the first byte is
  // parsed.
  if (head) impl_->p.skip(true);
}

ResponseParser::~ResponseParser() = default;

Result<size_t> ResponseParser::PutHead(std::span<const uint8_t> data) {
  auto& p = impl_->p;
  // Once the head is complete nothing is taken, so body bytes stay with the caller for ParseBody.
  if (p.is_header_done()) return size_t{0};
  boost::system::error_code ec;
  size_t n = data.empty() ? 0 : p.put(asio::buffer(data.data(), data.size()), ec);
  if (ec && ec != bhttp::error::need_more) return errorf("malformed HTTP response: {}", ec.message());
  return n;
}

bool ResponseParser::HeadDone() const { return impl_->p.is_header_done(); }

// Call it after HeadDone() is true; before that the fields are incomplete.
Response ResponseParser::Head() const {
  const auto& p = impl_->p;
  const auto& msg = p.get();
  Response r;
  r.StatusCode = static_cast<int>(msg.result_int());
  r.Status = std::string(msg.reason());
  r.ProtoMajor = static_cast<int>(msg.version() / 10);
  r.ProtoMinor = static_cast<int>(msg.version() % 10);
  r.Header = FieldsOf(msg.base());
  r.NoBody = impl_->head || r.StatusCode / 100 == 1 || r.StatusCode == 204 || r.StatusCode == 304;
  if (p.chunked()) r.Body = {true, -1};
  else if (auto len = p.content_length()) r.Body = {false, static_cast<int64_t>(*len)};
  else r.Body = {false, r.NoBody ? 0 : -1};
  // A body without length or chunks ends with the stream, so the connection can't be reused. A 200
  // without framing has length -1 and sets Close; a 304 without framing has length 0 and leaves
  // the decision to keep_alive.
  r.Close = !msg.keep_alive() || (!r.NoBody && r.Body.ContentLength < 0 && !r.Body.Chunked);
  return r;
}

Result<BodyStep> ResponseParser::ParseBody(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return PutBody(impl_->p, in, out);
}

Status ResponseParser::PutEof() {
  boost::system::error_code ec;
  impl_->p.put_eof(ec);
  // A stream that ends inside the head, a chunked body or a declared length is an error; a body
  // without framing is completed by it.
  if (ec || !impl_->p.is_done()) return Error::New("unexpected EOF");
  return {};
}

bool ResponseParser::Done() const { return impl_->p.is_done(); }

// The port text is not checked and either part may be empty: ":80" gives an empty host and "80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return errorf("address {}: {}", hostport, why); };
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (hostport[close + 1] != ':') return fail("missing port in address");
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    auto c = hostport.rfind(':');
    if (c == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
    // Catches IPv6 without brackets, where host and port can't be told apart: "::1" leaves ":" as
    // the host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

// host must come without brackets, as SplitHostPort returns it; "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ProxyCredentials and wantsKeepAlive read these fields, so they must be called before this
// removal.
void removeProxyHeaders(Header& header) {
  header.Del("Proxy-Connection");
  header.Del("Proxy-Authenticate");
  header.Del("Proxy-Authorization");
}

// Removing Transfer-Encoding loses no framing, since the Write functions work from Body.
// isUpgradeRequest has to be asked first, as Connection is gone afterwards.
void removeHopByHopHeaders(Header& header) {
  removeProxyHeaders(header);
  header.Del("TE");
  header.Del("Trailers");
  header.Del("Transfer-Encoding");
  header.Del("Upgrade");
  // Values returns copies, so the names remain readable while Del erases fields. "Connection:
  // close, X-Foo" removes X-Foo, and "close" simply matches no field.
  auto connections = header.Values("Connection");
  header.Del("Connection");
  for (const auto& list : connections)
    ForEachToken(list, [&](std::string_view name) {
      if (!name.empty()) header.Del(name);
    });
}

void removeExtraHTTPHostPort(Request& req) {
  std::string host = !req.Host.empty() ? req.Host : req.URL.Host;
  // "example.com:80" becomes "example.com" and "[::1]:80" becomes "[::1]". A host without a port
  // fails the split and is kept as it is.
  if (auto hp = SplitHostPort(host); hp && hp->second == "80") {
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  req.Host = host;
  req.URL.Host = host;
}

bool isUpgradeRequest(const Request& req) {
  bool found = false;
  for (const auto& list : req.Header.Values("Connection"))
    ForEachToken(list, [&](std::string_view token) { found = found || IEquals(token, "Upgrade"); });
  return found;
}

bool wantsKeepAlive(const Request& req) {
  return Lower(Trim(req.Header.Get("Proxy-Connection"))) == "keep-alive";
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  // acc collects six bits per symbol and bits counts those not yet written. For "TWE=" the values
  // 19, 22 and 4 give 'M' after the second symbol and 'a' after the third; the two bits left over
  // are dropped. Older bits shifted out of acc no longer matter.
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t symbols = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    auto illegal = [&] { return errorf("illegal base64 data at input byte {}", i); };
    if (c == '=') {
      // Padding completes a group of four and nothing follows it.
      if (symbols % 4 < 2) return illegal();
      ++pad;
      ++symbols;
      if (symbols % 4 == 0) {
        for (size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\r' && text[j] != '\n') return errorf("illegal base64 data at input byte {}", j);
        break;
      }
      continue;
    }
    // Data after padding is refused even inside the group, as in "TQ=A".
    if (pad > 0) return illegal();
    int8_t v = Base64Value(c);
    if (v < 0) return illegal();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding is required: "TWE" has three symbols and fails, with the text's length as the
  // position.
  if (symbols % 4 != 0) return errorf("illegal base64 data at input byte {}", text.size());
  return out;
}

std::optional<Result<Credentials>> ProxyCredentials(const Header& header) {
  std::string value = header.Get("Proxy-Authorization");
  // Another scheme counts as no credentials, whereas "Basic " with nothing behind it decodes to an
  // empty text and ends as "invalid login".
  if (value.size() <= 5 || !IEquals(std::string_view(value).substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = DecodeBase64(std::string_view(value).substr(6));
  if (!decoded) return Result<Credentials>(decoded.error());
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return Result<Credentials>(Error::New("invalid login"));
  // The first colon separates the two parts, so the second may contain colons: "user:a:b" gives
  // "user" and "a:b".
  return Result<Credentials>(Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)});
}

Response responseWith(int code, const Request& req) {
  Response r;
  r.StatusCode = code;
  r.Status = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  // A length of 0 lets WriteResponseHead send "Content-Length: 0", which tells the client that the
  // answer is complete.
  r.Body = {false, 0};
  return r;
}

std::string WriteResponseHead(const Response& resp) {
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", resp.ProtoMajor, resp.ProtoMinor, resp.StatusCode,
                                OneLine(resp.Status));
  // Connection is not skipped, so a field left in the header is written in addition to the line
  // that Close adds below.
  WriteFields(out, resp.Header, {"Content-Length", "Transfer-Encoding", "Trailer"});
  // Narrower than NoBody, which also covers HEAD: such an answer may still state its length, so
  // 500 is written. A 0 with NoBody is left out, because Head() also stores 0 when no length was
  // declared.
  bool bodyless = resp.StatusCode / 100 == 1 || resp.StatusCode == 204 || resp.StatusCode == 304;
  if (resp.Body.Chunked && !resp.NoBody) out += "Transfer-Encoding: chunked\r\n";
  else if (resp.Body.ContentLength >= 0 && !bodyless && !(resp.NoBody && resp.Body.ContentLength == 0))
    out += fmt::format("Content-Length: {}\r\n", resp.Body.ContentLength);
  if (resp.Close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string WriteRequestHead(const Request& req) {
  std::string host = !req.Host.empty() ? req.Host : req.URL.Host;
  std::string uri = req.URL.RequestURI.empty() ? "/" : req.URL.RequestURI;
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", OneLine(req.Method), OneLine(uri), OneLine(host));
  WriteFields(out, req.Header, {"Host", "Content-Length", "Transfer-Encoding", "Trailer"});
  // A POST of length 0 gets "Content-Length: 0", a GET of length 0 gets no framing line.
  if (req.Body.Chunked) out += "Transfer-Encoding: chunked\r\n";
  else if (req.Body.ContentLength > 0 || (req.Body.ContentLength == 0 && IsBodyMethod(req.Method)))
    out += fmt::format("Content-Length: {}\r\n", req.Body.ContentLength);
  out += "\r\n";
  return out;
}

std::string DialAddress(const URL& url) {
  // Any scheme but "https" falls back to 80, including the empty one of a CONNECT or "/path"
  // target.
  std::string defaultPort = url.Scheme == "https" ? "443" : "80";
  if (auto hp = SplitHostPort(url.Host)) {
    return JoinHostPort(hp->first, hp->second.empty() ? defaultPort : hp->second);
  }
  std::string host = url.Host;
  // The split failed for want of a port, so brackets must be removed by hand before JoinHostPort
  // adds them: "[::1]" with https ends as "[::1]:443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return JoinHostPort(host, defaultPort);
}

}  // namespace krav::listener::http
