// The HTTP and TLS sniffers and the base they share.
#include "component/sniffer/sniffer.hpp"

#include "common/netip.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace krav::component::sniffer {

namespace {

// Finds the host name a client asks for in the first bytes of an HTTP request or a TLS
// ClientHello. On the HTTP path SniffHTTP checks the method, looks for the Host line and uses
// SplitHostPort and parseHost to drop the port and turn away IP addresses. On the TLS path
// SniffTLS checks the record header and length and passes the record's body to ReadClientHello,
// which the QUIC reader also calls. The parsers keep no state between calls, so after ErrNoClue a
// caller can start again with more bytes.
Error FixedError(const char* text) { return Error::New(text); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};

// Compares the start of data with kMethods in table order, folding only the input's case, so the
// table must stay lower-case. The first entry longer than data ends the search with ErrNoClue: the
// three bytes "PUT" miss "get" and then meet the longer "post", so more data are asked for
// although "put" stands further down.
Error beginWithHTTPMethod(std::string_view data) {
  for (auto m : kMethods) {
    if (data.size() >= m.size()) {
      bool same = true;
      for (size_t i = 0; i < m.size() && same; ++i) same = LowerASCII(data[i]) == m[i];
      if (same) return {};
    } else {
      return ErrNoClue();
    }
  }
  return ErrNotHTTPMethod();
}

bool IsIP(std::string_view s) { return IpAddr::Parse(s).ok(); }

// The bare-host rule for a Host value without a port.
Result<std::string> parseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && IsIP(host.substr(1, host.size() - 2)))
    return ErrHostIsIP();
  if (IsIP(host)) return ErrHostIsIP();
  return std::string(host);
}

// host is a view into the text given to SplitHostPort, which must outlive it, and counts only when
// err is empty. missingPort marks the errors after which the whole text may still be a bare host.
struct HostPort {
  std::string_view host;
  bool missingPort = false;
  Error err;
};

Error AddrError(std::string_view addr, std::string_view why) {
  return errorf("address {}: {}", addr, why);
}

// The usual host-port split (an IPv6 host in brackets).
HostPort SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  HostPort out;
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) {
    out.missingPort = true;
    out.err = AddrError(hp, kMissingPort);
    return out;
  }
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) {
      out.err = AddrError(hp, "missing ']' in address");
      return out;
    }
    if (end + 1 == hp.size()) {
      out.missingPort = true;
      out.err = AddrError(hp, kMissingPort);
      return out;
    }
    // The last colon must directly follow ']'. "[::1]:80:90" has one further on and gives too many
    // colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') {
        out.err = AddrError(hp, kTooManyColons);
      } else {
        out.missingPort = true;
        out.err = AddrError(hp, kMissingPort);
      }
      return out;
    }
    // For "[::1]:443" end is 4: host is "::1", j = 1 skips the opening bracket and k = 5 the
    // closing one, so the two searches below find only stray brackets.
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, i);
    if (out.host.find(':') != std::string_view::npos) {
      out.err = AddrError(hp, kTooManyColons);
      return out;
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    out.err = AddrError(hp, "unexpected '[' in address");
    return out;
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    out.err = AddrError(hp, "unexpected ']' in address");
    return out;
  }
  return out;
}

uint16_t U16(Bytes d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

}  // namespace

std::string_view String(Type t) noexcept {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

const Error& ErrNoClue() {
  // Created on first use and never deleted, so the reference holds to the end of the program, even
  // in destructors of static objects. The errors below do the same.
  static const Error& e = *new Error(FixedError("not enough information for making a decision"));
  return e;
}
const Error& ErrNotHTTPMethod() {
  static const Error& e = *new Error(FixedError("not an HTTP method"));
  return e;
}
const Error& ErrNotTLS() {
  static const Error& e = *new Error(FixedError("not TLS header"));
  return e;
}
const Error& ErrNotClientHello() {
  static const Error& e = *new Error(FixedError("not client hello"));
  return e;
}
const Error& ErrHostIsIP() {
  static const Error& e = *new Error(FixedError("host is ip"));
  return e;
}
const Error& ErrUnsupported() {
  static const Error& e = *new Error(FixedError("unsupported sniffer"));
  return e;
}
const Error& ErrNotQUIC() {
  static const Error& e = *new Error(FixedError("not QUIC"));
  return e;
}
const Error& ErrNotQUICInitial() {
  static const Error& e = *new Error(FixedError("not QUIC initial packet"));
  return e;
}

Sniffed BaseSniffer::SniffData(Bytes) const { return {{}, Error::New("TODO")}; }

bool BaseSniffer::SupportPort(uint16_t port) const {
  return ports_.Check(port);
}

std::string_view HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0: return "http1";
    case 1: return "http2";
    default: return "unknown";
  }
}

Sniffed HTTPSniffer::SniffData(Bytes data) const {
  auto host = SniffHTTP(data);
  // needAtLeast stays 0: unlike a TLS record, an HTTP head does not announce its length.
  if (!host.ok()) return {{}, host.error()};
  return {std::move(*host), {}};
}

Sniffed TLSSniffer::SniffData(Bytes data) const { return SniffTLS(data); }

Result<std::string> SniffHTTP(Bytes bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Error err = beginWithHTTPMethod(data)) return err;
  auto nl = data.find('\n');
  if (nl == std::string_view::npos) return ErrNoClue();  // only the request line
  std::string_view rest = data.substr(nl + 1);
  for (;;) {
    nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The blank line ends the head, with or without its carriage return: the
    // body is never read as headers.
    if (line.empty() || line == "\r") break;
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ToLower(line.substr(0, colon)) == "host") {
      // value owns the text that hp.host points into. "Host: Example.com:8080" gives
      // "example.com:8080" and then "example.com"; Trim also drops the line's carriage return.
      std::string value = ToLower(Trim(line.substr(colon + 1)));
      HostPort hp = SplitHostPort(value);
      if (hp.err) {
        if (hp.missingPort) return parseHost(value);
        return hp.err;
      }
      if (IsIP(hp.host)) return ErrHostIsIP();
      return std::string(hp.host);
    }
    if (nl == std::string_view::npos) break;
  }
  return ErrNoClue();
}

Sniffed SniffTLS(Bytes d) {
  if (d.size() < 5) return {{}, ErrNoClue()};
  if (d[0] != 0x16 || d[1] != 3) return {{}, ErrNotTLS()};
  size_t length = U16(d, 3);
  if (d.size() < length + 5) {
    // A record length of 512 asks for 517 bytes, the 5 header bytes included.
    return {{}, wrapf(ErrNoClue(), "{}, need at least length: {}", ErrNoClue(), length + 5), length + 5};
  }
  auto host = ReadClientHello(d.subspan(5, length));
  if (!host.ok()) return {{}, host.error()};
  return {std::move(*host), {}};
}

Result<std::string> ReadClientHello(Bytes d) {
  // 4 bytes of message header, 2 of version and 32 of random put the session ID's length at 38.
  // With an empty ID, the cipher suite and compression lengths bring the minimum to 42.
  if (d.size() < 42) return ErrNoClue();
  size_t s = d[38];
  if (s > 32 || d.size() < 39 + s) return ErrNoClue();
  d = d.subspan(39 + s);
  if (d.size() < 2) return ErrNoClue();
  size_t c = U16(d, 0);
  if (c % 2 == 1 || d.size() < 2 + c) return ErrNotClientHello();
  d = d.subspan(2 + c);
  if (d.empty()) return ErrNoClue();
  size_t m = d[0];
  if (d.size() < 1 + m) return ErrNoClue();
  d = d.subspan(1 + m);
  if (d.size() < 2) return ErrNotClientHello();
  size_t e = U16(d, 0);
  d = d.subspan(2);
  // The extensions must fill the rest exactly; bytes left over are refused like missing ones.
  if (e != d.size()) return ErrNotClientHello();
  while (!d.empty()) {
    if (d.size() < 4) return ErrNotClientHello();
    uint16_t t = U16(d, 0);
    size_t n = U16(d, 2);
    d = d.subspan(4);
    if (d.size() < n) return ErrNotClientHello();
    Bytes body = d.first(n);
    d = d.subspan(n);
    if (t != 0) continue;
    // Type 0 is server_name. For one 11-byte name the body is 16 bytes: list length 14, name type,
    // name length 11, then the name.
    if (body.size() < 2 || U16(body, 0) != body.size() - 2) return ErrNotClientHello();
    body = body.subspan(2);
    while (!body.empty()) {
      if (body.size() < 3) return ErrNotClientHello();
      uint8_t nameType = body[0];
      size_t len = U16(body, 1);
      body = body.subspan(3);
      if (body.size() < len) return ErrNotClientHello();
      if (nameType == 0) {
        std::string name(reinterpret_cast<const char*>(body.data()), len);
        if (!name.empty() && name.back() == '.') return ErrNotClientHello();
        // The first host name wins and keeps the case it was sent in.
        return name;
      }
      body = body.subspan(len);
    }
  }
  // A well-formed hello without a server name also ends in an error, so callers need not test for
  // a missing name.
  return ErrNotTLS();
}

}  // namespace krav::component::sniffer
