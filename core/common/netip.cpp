/*
 * Parses, formats, compares and hashes IP addresses and prefixes, and splits and joins "host:port"
 * texts. IpAddr::Parse picks the family by looking for a colon, and the V4 and V6 helpers fill a
 * byte array in network order that the factories wrap with a family and, for IPv6, a zone. An
 * IPv4-mapped IPv6 address stays IPv6 until Unmap is called, which matters for equality, hashing
 * and prefix matching. IpPrefix keeps an address with a bit count already checked against its
 * family, and its masking and matching rely on that. SocksAddr builds on the same parsers to hold
 * either an address or a name.
 */
#include "common/netip.hpp"
#include "common/hex.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace krav {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; Is4In6 compares against them and As16 writes them.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseError(std::string_view text, std::string_view why) {
  return errorf("ParseAddr(\"{}\"): {}", text, why);
}

// Dotted decimal with exactly four parts, each 0-255 without leading zeros.
bool ParseV4(std::string_view s, uint8_t out[4], const char** why) {
  size_t part = 0;
  size_t i = 0;
  while (true) {
    // Reached again only after a dot, so "1.2.3.4." and "1.2.3.4.5" both fail here, before out[4]
    // could be written.
    if (part == 4) {
      *why = "IPv4 address too long";
      return false;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Fires on the second digit: "0" is accepted, "01" and "00" are not.
      if (i - start == 1 && s[start] == '0') {
        *why = "IPv4 field has octet with leading zero";
        return false;
      }
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checking after each digit keeps value at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (value > 255) {
        *why = "IPv4 field has value >255";
        return false;
      }
      ++i;
    }
    // Tells a stray character, as in "1..2", from a text that ends after a dot, as in "1.2.".
    if (i == start) {
      *why = i < s.size() ? "unexpected character" : "IPv4 field must have at least one digit";
      return false;
    }
    out[part++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') {
      *why = "unexpected character";
      return false;
    }
    ++i;
  }
  if (part != 4) {
    *why = "IPv4 address too short";
    return false;
  }
  return true;
}

// Writes fields from the front of out and remembers where "::" stood; the zero gap is opened at
// the end, once the number of bytes is known. The text must already be without its zone. On
// failure out may be partly written.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out, const char** why) {
  int ellipsis = -1;  // byte index of "::"
  size_t i = 0;
  size_t n = 0;  // bytes written
  // A leading "::" is taken here because the loop expects each field to start with a digit. "::"
  // alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      out.fill(0);
      return true;
    }
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && HexDigitValue(s[i]) >= 0) {
      // Counts digits, not value, so "00001" fails as well.
      if (i - start == 4) {
        *why = "IPv6 field has value >=2^16";
        return false;
      }
      value = value * 16 + static_cast<unsigned>(HexDigitValue(s[i]));
      ++i;
    }
    // Also catches a single leading colon and ":::", since the next field then starts at a colon.
    if (i == start) {
      *why = "each colon-separated field must have at least one digit";
      return false;
    }
    // An embedded IPv4 address takes the last four bytes.
    if (i < s.size() && s[i] == '.') {
      // Without "::" the dotted part must follow exactly six fields, or 12 bytes; with it, the gap
      // makes up the difference.
      if (ellipsis < 0 && n != 12) {
        *why = "embedded IPv4 address must replace the final 2 fields of the address";
        return false;
      }
      if (n + 4 > 16) {
        *why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return false;
      }
      uint8_t v4[4];
      if (!ParseV4(s.substr(start), v4, why)) return false;
      std::memcpy(out.data() + n, v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) {
      *why = "IPv6 address too long";
      return false;
    }
    out[n] = static_cast<uint8_t>(value >> 8);
    out[n + 1] = static_cast<uint8_t>(value);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') {
      *why = "unexpected character, want colon";
      return false;
    }
    // "1:" ends here, while "1::" passes because a second colon follows.
    if (i + 1 == s.size()) {
      *why = "colon must be followed by more characters";
      return false;
    }
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple :: in address";
        return false;
      }
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    }
    // A colon after eight full fields means there is more text than an address can hold, as in
    // "1:2:3:4:5:6:7:8:9".
    if (n == 16) {
      *why = "trailing garbage after address";
      return false;
    }
  }
  if (n < 16) {
    if (ellipsis < 0) {
      *why = "address string too short";
      return false;
    }
    // For "1::2", n is 4 and ellipsis is 2, so fill is 12: the two tail bytes move from offset 2
    // to 14 and bytes 2 to 13 become zero. The move must be memmove, since a tail longer than the
    // gap overlaps its target.
    size_t fill = 16 - n;
    std::memmove(out.data() + ellipsis + fill, out.data() + ellipsis, n - static_cast<size_t>(ellipsis));
    std::memset(out.data() + ellipsis, 0, fill);
  } else if (ellipsis >= 0) {
    *why = "the :: must expand to at least one field of zeros";
    return false;
  }
  return true;
}

void AppendV4(std::string& out, const uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int k = 0; k < 4; ++k) {
    if (k) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, static_cast<unsigned>(b[k])).ptr;
  }
  out.append(buf, p);
}

}  // namespace

// Fills the first four bytes and leaves the other twelve at their default. Comparison covers all
// 16, so those must be the same in every IPv4 address.
IpAddr IpAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IpAddr a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

// Keeps the family as given: mapped bytes still make an IPv6 address.
IpAddr IpAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IpAddr a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

// A length other than 4 or 16 gives an invalid address, and data is not read then.
IpAddr IpAddr::FromBytes(const uint8_t* data, size_t len) {
  if (len == 4) return V4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return V6(b);
  }
  return {};
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty()) return ParseError(text, "unable to parse IP");
  const char* why = "unable to parse IP";
  bool v6 = text.find(':') != std::string_view::npos;
  if (!v6) {
    uint8_t b[4];
    if (text.find('%') != std::string_view::npos) return ParseError(text, "IPv4 addresses cannot have a zone");
    if (!ParseV4(text, b, &why)) return ParseError(text, why);
    return V4({b[0], b[1], b[2], b[3]});
  }
  std::string_view body = text;
  std::string zone;
  // The first '%' separates the zone: "fe80::1%eth0" gives the body "fe80::1" and zone "eth0". The
  // zone's content is not checked beyond being non-empty.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return ParseError(text, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  if (!ParseV6(body, b, &why)) return ParseError(text, why);
  return V6(b, std::move(zone));
}

bool IpAddr::Is4In6() const noexcept {
  return Is6() && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0;
}

// A mapped address also loses its zone here, since V4 stores none; other addresses come back
// unchanged.
IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddr::IsLoopback() const noexcept {
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (int k = 0; k < 15; ++k)
    if (bytes_[k]) return false;
  return bytes_[15] == 1;
}

bool IpAddr::IsUnspecified() const noexcept {
  if (!IsValid()) return false;
  for (size_t k = 0; k < size(); ++k)
    if (bytes_[k]) return false;
  return true;
}

// IPv4 and invalid addresses ignore the zone; an empty one removes it from an IPv6 address.
IpAddr IpAddr::WithZone(std::string zone) const {
  IpAddr a = *this;
  if (a.Is6()) a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 16> IpAddr::As16() const noexcept {
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return b;
}

std::array<uint8_t, 4> IpAddr::As4() const noexcept {
  const uint8_t* p = Is4() ? bytes_.data() : bytes_.data() + 12;
  if (!Is4() && !Is4In6()) return {};
  return {p[0], p[1], p[2], p[3]};
}

void IpAddr::AppendTo(std::string& out) const {
  if (Is4()) {
    AppendV4(out, bytes_.data());
    return;
  }
  if (!Is6()) {
    out += "invalid IP";
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    // With groups 2001:db8:0:0:1:0:0:1 both zero runs have length two, the first is kept, and the
    // text is "2001:db8::1:0:0:1". A lone zero group is written as "0".
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
    // The longest run of two or more zero groups becomes "::" (the first on a tie).
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int j = k;
      while (j < 8 && g[j] == 0) ++j;
      if (j - k > best_len) {
        best = k;
        best_len = j - k;
      }
      k = j;
    }
    char buf[8];
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        // Skips the run except for one group, which the loop's own ++k steps over.
        k += best_len - 1;
        continue;
      }
      // No colon goes after "::", which already ends in one. With no run, best + best_len is -1 +
      // 1 = 0, which k > 0 rules out, so the test has no effect.
      if (k > 0 && k != best + best_len) out.push_back(':');
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(g[k]), 16);
      out.append(buf, r.ptr);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
}

std::string IpAddr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Orders by family, then bytes, then zone. The bytes are in network order, so memcmp sorts
// addresses of one family numerically.
std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) noexcept {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  int z = a.zone_.compare(b.zone_);
  return z < 0 ? std::strong_ordering::less : z > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(const IpAddr& a, const IpAddr& b) noexcept {
  return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
}

// Mixes in the same three parts that operator== compares, so equal addresses get equal hashes. A
// new field in the comparison must not break that.
size_t IpAddr::Hash() const noexcept {
  // FNV-1a over family, bytes and zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint8_t>(family_));
  for (size_t k = 0; k < size(); ++k) mix(bytes_[k]);
  for (char c : zone_) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

IpPrefix::IpPrefix(IpAddr addr, int bits) {
  if (addr.IsValid() && addr.Zone().empty() && bits >= 0 && static_cast<size_t>(bits) <= addr.BitLen()) {
    addr_ = std::move(addr);
    bits_ = bits;
  }
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) { return errorf("ParsePrefix(\"{}\"): {}", text, why); };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return fail(addr.error().Message());
  // Tested here for a proper message; the constructor would just return an invalid prefix.
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view digits = text.substr(slash + 1);
  int bits = 0;
  // Three digits at most keep bits below 1000. "0" is valid, "08" is not.
  bool ok = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
  for (char c : digits) {
    if (!ok || c < '0' || c > '9') {
      ok = false;  // and no overflow on long inputs
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok) return fail(fmt::format("bad bits after slash: \"{}\"", digits));
  if (static_cast<size_t>(bits) > addr->BitLen()) return fail("prefix length out of range");
  return IpPrefix(std::move(*addr), bits);
}

IpPrefix IpPrefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b{};
  const size_t n = addr_.size();
  std::memcpy(b.data(), addr_.data(), n);
  for (size_t i = 0; i < n; ++i) {
    const int keep = bits_ - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  IpAddr masked = addr_.Is4() ? IpAddr::V4({b[0], b[1], b[2], b[3]}) : IpAddr::V6(b);
  return IpPrefix(std::move(masked), bits_);
}

bool IpPrefix::Contains(const IpAddr& ip) const noexcept {
  // Families must match, so a mapped address is not found in an IPv4 prefix until it is unmapped.
  // An address with a zone matches no prefix.
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty() || ip.Is4() != addr_.Is4()) return false;
  const uint8_t* a = addr_.data();
  const uint8_t* b = ip.data();
  int left = bits_;
  // Stops once the prefix bits are used up, which keeps i inside the address. With /0 the body
  // does not run, and any address of the same family without a zone matches.
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    const unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  return JoinHostPort(addr.String(), port);
}

const Error& ErrMissingPort() {
  // Created on first use and deliberately not deleted, so the reference stays valid while other
  // statics are destroyed at exit.
  static const Error& e = *new Error(Error::New("missing port in address"));
  return e;
}

// Splits at the last colon and removes brackets. The port is returned as raw text, possibly empty
// or not a number; ParsePort does that check.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](std::string_view why) -> Error {
    return errorf("address {}: {}", hostport, why);
  };
  auto missingPort = [hostport]() -> Error {
    return wrapf(ErrMissingPort(), "address {}: {}", hostport, ErrMissingPort());
  };
  auto i = hostport.rfind(':');
  // Also handles empty input, which makes the read of hostport[0] below valid.
  if (i == std::string_view::npos) return missingPort();
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return missingPort();
    // The closing bracket must stand right before the last colon: "[::1]:80:90" has too many
    // colons, and "[::1]x:80" counts as a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return missingPort();
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the accepted brackets, so they find just stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // A bare IPv6 address such as "::1:80" is refused, because its port cannot be told from its
    // last field.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

// Brackets a host that contains a colon, so that SplitHostPort can take the result apart again. An
// empty host gives ":80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out += host;
    out.push_back(']');
  } else {
    out += host;
  }
  out.push_back(':');
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, port);
  return JoinHostPort(host, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint16_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be used and fit 16 bits: "80x" and "65536" fail, "080" gives 80.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Tests length and single characters, not label structure. Bytes from 0x80 up pass, so UTF-8 names
// are accepted.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char ch : name) {
    // Without the cast, those bytes would be negative where char is signed and would fail the <= '
    // ' test.
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f) return false;
    switch (c) {
      case '/': case '\\': case '@': case '?': case '#': case '%': case '"':
      case '<': case '>': case '^': case '`': case '{': case '|': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Changes ASCII letters alone, independent of locale; UTF-8 bytes stay as they are.
std::string LowerHostName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string IpPortAddr::String() const {
  // An invalid address gives an empty host, so the text is ":port" and not "invalid IP:port".
  return JoinHostPort(ap_.addr.IsValid() ? ap_.addr.String() : std::string(), ap_.port);
}

// An IP literal is stored as an address and anything else as a name, without an IsHostName check.
SocksAddr SocksAddr::FromHost(std::string_view host, uint16_t port, std::string network) {
  if (auto ip = IpAddr::Parse(host); ip.ok()) return SocksAddr(std::move(*ip), port, std::move(network));
  SocksAddr a;
  a.fqdn_ = std::string(host);
  a.port_ = port;
  a.network_ = std::move(network);
  return a;
}

Result<SocksAddr> SocksAddr::Parse(std::string_view hostport, std::string network) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  auto port = ParsePort(hp->second);
  // Stricter than Metadata::SetRemoteAddress, which turns an unparsable port into 0.
  if (!port) return errorf("address {}: invalid port", hostport);
  return FromHost(hp->first, *port, std::move(network));
}

std::string SocksAddr::Host() const { return IsFqdn() ? fqdn_ : ip_.IsValid() ? ip_.String() : std::string(); }

std::string SocksAddr::String() const { return JoinHostPort(Host(), port_); }

}  // namespace krav
