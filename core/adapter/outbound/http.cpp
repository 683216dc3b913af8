/*
 * Opens TCP connections through an HTTP proxy with a CONNECT request. Dialing connects to the
 * proxy, then runs the exchange through a shared helper that takes the optional TLS configuration
 * and the handshake timeout. The exchange sends the request, reads the reply head byte by byte
 * from a buffered reader, parses it and accepts status 200 alone. That reader goes on into the
 * returned connection, because it may already hold bytes of the tunnelled stream. If the exchange
 * fails, the dialing method closes the connection it opened.
 */
#include "adapter/outbound/http.hpp"

#include "adapter/outbound/proxy_handshake.hpp"
#include "adapter/outbound/util.hpp"
#include "common/structure/text.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/bufio_reader.hpp"
#include "net/conn/io.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace krav::adapter::outbound {

namespace tls = component::tls;

namespace {

// The reply's status line and header fields, up to and including the empty
// line; what follows stays in the reader.
awaitable<Result<std::string>> ReadResponseHead(net::BufferedReader& r) {
  // Reading stops at the first empty line, whether lines end in LF or CRLF. A peer that closes
  // before the first byte gives a plain EOF; closing later gives an unexpected EOF. The size test
  // runs before the end test, so a head of exactly the limit still passes and one byte more fails.
  std::string head;
  for (;;) {
    auto b = co_await r.ReadByte();
    if (!b.ok()) {
      if (!head.empty() && b.error().Is(ErrEof())) co_return net::ErrUnexpectedEof();
      co_return b.error();
    }
    head.push_back(char(*b));
    if (head.size() > kMaxConnectResponseHeader) co_return Error::New("http: proxy response header too large");
    if (head.ends_with("\n\n") || head.ends_with("\n\r\n")) co_return head;
  }
}

// Splits up to the first empty line and drops the line endings. The views point into head, which
// must outlive them.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// A reply text quoted for an error message, control bytes escaped and cut
// short: it comes from the peer.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The cut is made before escaping, so 128 input bytes can grow to 512 when each becomes a \x
  // escape.
  for (char ch : s.substr(0, 128)) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would be taken for
    // control bytes.
    auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

struct StatusLine {
  int code = 0;
  std::string status;  // "502 Bad Gateway", as received
};

// "HTTP/1.1 502 Bad Gateway" gives code 502 and status "502 Bad Gateway". A status without a
// reason text is accepted as well.
Result<StatusLine> ParseResponseHead(std::string_view head) {
  auto lines = Lines(head);
  // A reply that starts with empty lines, such as "\r\n\r\n", leaves nothing to parse and ends
  // here.
  if (lines.empty()) return errorf("malformed HTTP response {}", Quote(head));
  std::string_view line = lines[0];
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return errorf("malformed HTTP response {}", Quote(line));
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  // The size test comes first and keeps the indexes 5 to 7 in range.
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || proto[6] != '.' || proto[5] < '0' || proto[5] > '9' ||
      proto[7] < '0' || proto[7] > '9')
    return errorf("malformed HTTP version {}", Quote(proto));
  std::string_view code = status.substr(0, 3);
  int value = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // Parsing must use up all three characters, so "20x" fails; "2000" fails because its fourth
  // character is not a space.
  if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size() ||
      (status.size() > 3 && status[3] != ' '))
    return errorf("malformed HTTP status code {}", Quote(code));
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find(':') == std::string_view::npos)
      return errorf("malformed MIME header line: {}", Quote(lines[i]));
  }
  return StatusLine{value, std::string(status)};
}

// CR, LF or NUL in a header or the target would let a configured header or a
// host name start a second header or request.
bool UnsafeHeaderText(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

Http::Http(BaseOption base, HttpOption option, tls::ConfigPtr tlsConfig)
    : Base(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}

awaitable<Result<StreamConnPtr>> Http::shakeHandContext(StreamConnPtr c, const Metadata& metadata) {
  std::string target = metadata.RemoteAddress();
  std::map<std::string, std::string> fields;
  fields["User-Agent"] = std::string(kHttpDefaultUserAgent);
  fields["Proxy-Connection"] = "Keep-Alive";
  fields["Host"] = target;
  // Configured headers replace the defaults above when the name is spelled the same, Host
  // included.
  for (const auto& [name, value] : option_.Headers) fields[name] = value;
  // Both parts must be set, or no credentials are added. Coming after the configured headers, they
  // replace a Proxy-Authorization given there.
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    std::string cred = option_.UserName + ":" + option_.Password;
    fields["Proxy-Authorization"] =
        "Basic " + structure::text::EncodeBase64(reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
  }

  // Checked after all fields are in place and before the first write, so a rejected request sends
  // nothing to the proxy.
  if (UnsafeHeaderText(target)) co_return Error::New("http: invalid character in target host");
  for (const auto& [name, value] : fields)
    if (name.empty() || UnsafeHeaderText(name) || UnsafeHeaderText(value))
      co_return Error::New("http: invalid character in header field");

  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
  request += "\r\n";
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  if (!w.ok()) co_return w.error();

  auto reader = std::make_shared<net::BufferedReader>(c);
  auto head = co_await ReadResponseHead(*reader);
  if (!head.ok()) co_return head.error();
  auto status = ParseResponseHead(*head);
  if (!status.ok()) co_return status.error();

  // Other 2xx codes count as failures too: 204 ends in the last error below.
  if (status->code == 200) co_return net::WarpConnWithBioReader(c, reader);
  if (status->code == 407) co_return Error::New("HTTP need auth");
  if (status->code == 405) co_return Error::New("CONNECT method not allowed by proxy");
  if (status->code >= 500) co_return Error::New(status->status);
  co_return errorf("can not connect remote err code: {}", status->code);
}

awaitable<Result<StreamConnPtr>> Http::StreamConnContext(ContextPtr ctx, StreamConnPtr c,
                                                         const Metadata& metadata) {
  // The caller's metadata outlives the whole exchange, which it awaits.
  ProtocolHandshake<StreamConnPtr> connect = [this, &metadata](StreamConnPtr stream) {
    return shakeHandContext(std::move(stream), metadata);
  };
  co_return co_await handshakeUnderDeadline(std::move(ctx), std::move(c), tlsConfig_, handshakeTimeout_, addr,
                                            std::move(connect));
}

awaitable<Result<ConnPtr>> Http::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  // The stream is passed as a copy of the pointer, so that c can still be closed if the handshake
  // fails.
  auto s = co_await StreamConnContext(std::move(ctx), *c, metadata);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

::krav::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option, std::string providerName) {
  // Stays null when TLS is off.
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    // Without an SNI the server's own name is used. An error here returns before any adapter
    // exists.
    auto completed = proxyTLSConfig({option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify, option.Fingerprint,
                                      option.Certificate, option.PrivateKey});
    if (!completed.ok()) return completed.error();
    tlsConfig = std::move(*completed);
  }

  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Http,
                                     std::move(providerName), false, option.Basic);
  auto h = std::make_shared<Http>(std::move(base), option, std::move(tlsConfig));
  // The dial options are read from the finished adapter, so the dialer can only be set after
  // construction.
  h->SetDialer(option.Basic.NewDialer(h->DialOptions()));
  return h;
}

}  // namespace krav::adapter::outbound
