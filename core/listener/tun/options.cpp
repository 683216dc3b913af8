/*
 * Turns two kinds of settings text into binary values. Each parser returns a complete value or an
 * error and keeps no state between calls.
 */
#include "listener/tun/options.hpp"

#include <string>

namespace krav::listener::tun {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto invalid = [&] { return errorf("address {}: invalid MAC address", s); };
  std::vector<uint8_t> out;
  if (s.size() >= 14 && s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return invalid();
    // The length test above leaves four characters to each group, so the indexing stays in range:
    // 14 characters are three groups, or six bytes.
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return invalid();
      for (size_t j = 0; j < 4; j += 2) {
        int hi = hexDigit(s[i + j]), lo = hexDigit(s[i + j + 1]);
        if (hi < 0 || lo < 0) return invalid();
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
  } else if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    if ((s.size() + 1) % 3 != 0) return invalid();
    for (size_t i = 0; i < s.size(); i += 3) {
      // Each separator has to equal the first, so colons and hyphens cannot be mixed.
      if (i + 2 < s.size() && s[i + 2] != s[2]) return invalid();
      int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return invalid();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else {
    return invalid();
  }
  // Needed after the length tests: 14 characters in colon form pass them but give five bytes.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return invalid();
  return out;
}

Result<AddrPort> ParseDnsHijack(std::string_view entry) {
  std::string text(entry);
  if (auto at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
  if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
  auto hp = SplitHostPort(text);
  if (!hp.ok()) return wrapf(hp.error(), "parse dns-hijack url error: {}", hp.error());
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) return wrapf(ip.error(), "parse dns-hijack url error: {}", ip.error());
  auto port = ParsePort(hp->second);
  if (!port) return errorf("parse dns-hijack url error: invalid port {}", hp->second);
  return AddrPort{ip->Unmap(), *port};
}

}  // namespace krav::listener::tun
