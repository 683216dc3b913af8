/*
 * Brings a client configuration into one canonical spelling, refuses what lies outside the
 * supported subset, and decodes the tls-crypt static key. Prepare drives this in a fixed order:
 * normalise the fields, validate them, then decode the key. Validation and the helpers that take a
 * cipher, protocol or compression name compare exact strings, so they expect values that have
 * already been normalised. Errors are returned rather than thrown, and the first one found ends
 * the work.
 */
#include "transport/openvpn/config.hpp"

#include "common/hex.hpp"
#include "common/strings.hpp"
#include "common/structure/text.hpp"

#include <array>

namespace krav::transport::openvpn {

namespace {

constexpr std::array<std::string_view, 7> kCiphers = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",
                                                      "AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                                                      "CHACHA20-POLY1305"};
constexpr std::array<std::string_view, 5> kAuths = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Whether text holds a first well-formed PEM block (BEGIN line, END line
// of the same type after it).
bool hasPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    size_t typeStart = at + kBegin.size();
    size_t typeEnd = text.find("-----", typeStart);
    // A later BEGIN line would itself start with five dashes, so finding none from here on means
    // no block can follow.
    if (typeEnd == std::string_view::npos) return false;
    std::string_view type = text.substr(typeStart, typeEnd - typeStart);
    // A line break inside the type means this BEGIN line was never closed; the dashes found belong
    // to some later line.
    if (type.find('\n') == std::string_view::npos) {
      std::string end = "-----END " + std::string(type) + "-----";
      // The search starts past the five closing dashes. Only the two marker lines are checked, not
      // the base64 between them.
      if (text.find(end, typeEnd + 5) != std::string_view::npos) return true;
    }
    // Resumes just after this marker, so a block without its END line does not hide a complete one
    // further down.
    at = typeStart;
  }
  return false;
}

}  // namespace

std::string normalizeProto(std::string_view s) {
  std::string v = ToLower(trim(s));
  if (v.empty() || v == "udp" || v == "udp4") return "udp";
  if (v == "tcp" || v == "tcp4" || v == "tcp-client" || v == "tcp4-client") return "tcp";
  // An unknown name is passed on in lower case so that validation can refuse it and quote it:
  // "udp6" stays "udp6", while " TCP4-Client" becomes "tcp".
  return v;
}

std::string normalizeCipher(std::string_view s) {
  std::string v = ToUpper(trim(s));
  // A missing cipher falls back to AES-128-GCM, and the short form "aes-cbc" means the 128-bit
  // one.
  if (v.empty()) return "AES-128-GCM";
  if (v == "AES-CBC") return "AES-128-CBC";
  return v;
}

std::string normalizeAuth(std::string_view s) {
  std::string v = ToUpper(trim(s));
  if (v.empty()) return "SHA256";
  if (v == "SHA-1") return "SHA1";
  return v;
}

std::string normalizeCompLZO(std::string_view s) {
  std::string v = ToLower(trim(s));
  // Both spellings collapse to "yes", the one value InstallScriptOptionsString tests for; other
  // text passes through and is not validated here.
  if (v == "yes" || v == "adaptive") return "yes";
  return v;
}

// Length in bytes. It expects the upper-case name from normalizeCipher; a name it does not list
// gets 16.
size_t CipherKeyLength(std::string_view c) {
  if (c == "AES-192-GCM" || c == "AES-192-CBC") return 24;
  if (c == "AES-256-GCM" || c == "AES-256-CBC" || c == "CHACHA20-POLY1305") return 32;
  return 16;
}

// Rewrites the fields in place, and running it twice gives the same result. When validation fails
// the fields stay normalised and TLSCryptKey keeps its earlier value; when the key fails to
// decode, TLSCryptKey is left empty.
Error ClientConfig::Prepare() {
  // trim returns a view into RemoteHost itself, so a separate string is built before the
  // assignment replaces the old text.
  RemoteHost = std::string(trim(RemoteHost));
  Proto = normalizeProto(Proto);
  if (Dev.empty()) Dev = "tun";
  Dev = ToLower(trim(Dev));
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  CompLZO = normalizeCompLZO(CompLZO);
  if (Error e = ValidateInstallScriptSubset()) return e;
  // Cleared even when no tls-crypt text is set, so a key from an earlier call cannot linger after
  // its text was removed.
  TLSCryptKey.clear();
  if (!blank(TLSCrypt)) {
    auto key = DecodeStaticKey(TLSCrypt);
    if (!key) return wrapf(key.error(), "parse tls-crypt key: {}", key.error());
    TLSCryptKey = std::move(*key);
  }
  return Error();
}

Error ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return errorf("openvpn config requires remote host and port");
  // A port the wire cannot carry is refused, never cut to 16 bits.
  if (RemotePort < 1 || RemotePort > 65535) return errorf("openvpn port {} is out of range 1-65535", RemotePort);
  if (Dev != "tun") return errorf("unsupported openvpn dev {}: only dev tun is supported", structure::text::Quote(Dev));
  if (Proto != "udp" && Proto != "tcp")
    return errorf("unsupported openvpn proto {}: only udp and tcp are supported", structure::text::Quote(Proto));
  bool cipherOk = false;
  for (auto c : kCiphers) cipherOk = cipherOk || c == Cipher;
  if (!cipherOk)
    return errorf("unsupported openvpn cipher {}: only {}, {}, {}, {}, {}, {} and {} are supported",
                  structure::text::Quote(Cipher), kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4],
                  kCiphers[5], kCiphers[6]);
  bool authOk = false;
  for (auto a : kAuths) authOk = authOk || a == Auth;
  if (!authOk)
    return errorf("unsupported openvpn auth {}: only {}, {}, {}, {} and {} are supported", structure::text::Quote(Auth),
                  kAuths[0], kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  struct Required {
    std::string_view name;
    const std::string* block;
  };
  // Blank is tested before the PEM check so that a missing block and a malformed one get different
  // errors.
  for (const Required& r : {Required{"ca", &CA}})
    if (blank(*r.block)) return errorf("openvpn config requires inline <{}> block", r.name);
  if (!hasPEMBlock(CA)) return errorf("inline <ca> block is not PEM");
  // Setting either half selects certificate login and then requires both. The username is demanded
  // only when cert and key are both blank; alongside a certificate it is optional.
  if (!blank(Cert) || !blank(Key)) {
    if (blank(Cert) || blank(Key))
      return errorf("openvpn cert and key must both be set when using client certificate auth");
    if (!hasPEMBlock(Cert)) return errorf("inline <cert> block is not PEM");
    if (!hasPEMBlock(Key)) return errorf("inline <key> block is not PEM");
  } else if (blank(Username)) {
    return errorf("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (PingInterval.count() < 0) return errorf("openvpn ping interval must be positive");
  if (PingRestart.count() < 0) return errorf("openvpn ping restart must be positive");
  return Error();
}

std::string ClientConfig::RemoteAddress() const {
  std::string port = std::to_string(RemotePort);
  // A colon in the host marks an IPv6 literal; the brackets keep its colons apart from the one
  // before the port.
  if (RemoteHost.find(':') != std::string::npos) return "[" + RemoteHost + "]:" + port;
  return RemoteHost + ":" + port;
}

Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OpenVPN Static key";
  constexpr std::string_view kEnd = "-----END OpenVPN Static key";
  // All digits are joined before decoding, so the key may be wrapped at any width, even in the
  // middle of a byte. Blank lines, # comments and the BEGIN and END markers are dropped.
  std::string hex;
  for (std::string_view line : Split(text, '\n')) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, kBegin.size()) == kBegin || line.substr(0, kEnd.size()) == kEnd) continue;
    hex.append(line);
  }
  // Besides rejecting half a byte, this keeps the hex[i + 1] read below within the string.
  if (hex.size() % 2 != 0) return errorf("encoding/hex: odd length hex string");
  std::vector<uint8_t> key;
  key.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned>(static_cast<uint8_t>(bad)),
                    structure::text::Quote(std::string(1, bad)));
    }
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // 256 bytes means 512 digits, for example 16 lines of 32. TLSCrypt::New demands the same length.
  if (key.size() != 256) return errorf("invalid static key length {}, expected 256 bytes", key.size());
  return key;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  // All comparisons here are exact, so pass normalised values: "TCP" in capitals would be
  // announced as UDPv4. For udp, AES-256-GCM, SHA256 and no compression the text holds link-mtu
  // 1550, proto UDPv4 and keysize 256, with no comp-lzo entry.
  const bool lzo = compLZO == "yes";
  const bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return fmt::format("V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},key-method 2,"
                     "tls-client",
                     lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "",
                     cipher, auth, big ? "256" : "128");
}

}  // namespace krav::transport::openvpn
