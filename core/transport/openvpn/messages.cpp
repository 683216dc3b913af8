/*
 * Builds and reads the handshake messages and turns their random values into data keys.
 * NewClientKeyMethod2Record fills the client half of the key sources and MarshalClient writes it
 * out; ParseServerKeyMethod2Record fills only the server half. DeriveClientKeyMaterial needs both
 * halves in one KeySource2, so the caller has to join them first, and its result has the form
 * DataChannel::New takes. ParsePushReply works on its own, splitting the server's text into
 * options and collecting addresses, routes, DNS servers and the peer id. The functions keep no
 * state between calls.
 */
#include "transport/openvpn/messages.hpp"

#include "common/strings.hpp"
#include "common/structure/text.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace krav::transport::openvpn {

namespace {

// With the closing NUL this makes 65535, the largest value the two-byte length can hold.
constexpr size_t kMaxOpenVPNString = 65534;
// Starting an hour back makes MonoNanos return at least an hour's worth, about 3.6e12, from the
// start.
const auto kTimeBase = std::chrono::steady_clock::now() - std::chrono::hours(1);

// The length counts the closing NUL, so "abc" becomes 00 04 61 62 63 00 in hex. An empty string is
// just a zero length with no NUL, and one that is too long is cut without an error.
void writeString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  if (s.size() > kMaxOpenVPNString) s = s.substr(0, kMaxOpenVPNString);
  size_t n = s.size() + 1;
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

std::string_view stripNULs(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

const std::array<uint8_t, 16> kPingMessage = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                              0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kTimeBase).count();
}

// ---- key method 2 ----

const Error& ErrOpenVPNStringTruncated() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed.
  static const Error& e = *new Error(Error::New("openvpn string truncated"));
  return e;
}

// Draws fresh random values on each call. The server half of Sources stays zero until the caller
// fills it in.
Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  if (RAND_bytes(c.PreMaster.data(), c.PreMaster.size()) != 1 || RAND_bytes(c.Random1.data(), 32) != 1 ||
      RAND_bytes(c.Random2.data(), 32) != 1)
    return errorf("crypto/rand: random source failed");
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<std::vector<uint8_t>> KeyMethod2Record::MarshalClient() const {
  // Four zero bytes, then the key method number. With the 48-byte pre-master and two 32-byte
  // randoms, the first string starts at byte 117. Strings carry no tags, so their order alone
  // tells them apart.
  std::vector<uint8_t> out = {0, 0, 0, 0, 2};
  const auto& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  writeString(out, Options);
  writeString(out, Username);
  writeString(out, Password);
  writeString(out, PeerInfo);
  return out;
}

Result<OpenVPNString> readOpenVPNString(std::span<const uint8_t> b, size_t offset) {
  // The offset is tested first because the subtraction is unsigned and would wrap if offset were
  // past the end.
  if (offset > b.size() || b.size() - offset < 2) return ErrOpenVPNStringTruncated();
  size_t n = size_t{b[offset]} << 8 | b[offset + 1];
  if (n == 0) return OpenVPNString{"", offset + 2};
  if (b.size() - offset - 2 < n) return ErrOpenVPNStringTruncated();
  std::string text(reinterpret_cast<const char*>(b.data() + offset + 2), n);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  // next skips the whole stored length, including the NUL removed from the text. At offset 69, 00
  // 04 "abc" NUL gives "abc" and next 75.
  return OpenVPNString{std::move(text), offset + 2 + n};
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b, size_t* consumed) {
  // 5 bytes of prefix and method plus two 32-byte randoms. The server sends no pre-master, so its
  // options start at 69.
  if (b.size() < 69) return errorf("key method 2 packet too short");
  if (b[0] || b[1] || b[2] || b[3]) return errorf("invalid key method 2 prefix");
  if ((b[4] & 0x0F) != 2) return errorf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::memcpy(r.Sources.Server.Random1.data(), b.data() + 5, 32);
  std::memcpy(r.Sources.Server.Random2.data(), b.data() + 37, 32);
  auto opts = readOpenVPNString(b, 69);
  if (!opts) return wrapf(opts.error(), "read options: {}", opts.error());
  r.Options = std::move(opts->text);
  size_t at = opts->next;
  for (std::string* field : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto s = readOpenVPNString(b, at);
    // The strings after the options may be absent. The first incomplete one ends the loop without
    // an error, and at stays behind the last complete string, which is what consumed reports.
    if (!s) break;
    *field = std::move(s->text);
    at = s->next;
  }
  if (consumed) *consumed = at;
  return r;
}

Result<std::vector<uint8_t>> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                        std::initializer_list<std::span<const uint8_t>> seed, size_t length) {
  // The KDF takes a single seed, so the label and the parts are joined in the order given. Both
  // ends must use the same order to get the same keys.
  std::vector<uint8_t> s(label.begin(), label.end());
  for (auto part : seed) s.insert(s.end(), part.begin(), part.end());
  std::vector<uint8_t> out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference, and freeing a null pointer does nothing, so this fits
  // both outcomes above.
  EVP_KDF_free(kdf);
  if (!ctx) return errorf("openvpn prf unavailable");
  // The parameters only point at the secret and at s, so both must stay alive until the derive
  // call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, s.data(), s.size()), OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return errorf("openvpn prf failed");
  return out;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLen, const KeySource2& src, const SessionID& own,
                                            const SessionID& server) {
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return errorf("unsupported data cipher key length {}", keyLen);
  // Two stages: the pre-master and both Random1 values give a 48-byte master, then the master,
  // both Random2 values and the two session ids give the key block. The client's part goes before
  // the server's in both seeds.
  auto master = openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", {src.Client.Random1, src.Server.Random1}, 48);
  if (!master) return master.error();
  auto block = openvpnPRF(*master, "OpenVPN key expansion", {src.Client.Random2, src.Server.Random2, own, server}, 256);
  if (!block) return block.error();
  const auto& k = *block;
  KeyMaterial m;
  // The block is four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key takes only the front of its slot, so with keyLen 16 bytes 16 to 63 go unused, while
  // the HMAC slots are copied whole.
  m.SendCipherKey.assign(k.begin(), k.begin() + static_cast<ptrdiff_t>(keyLen));
  m.SendHMACKey.assign(k.begin() + 64, k.begin() + 128);
  m.RecvCipherKey.assign(k.begin() + 128, k.begin() + 128 + static_cast<ptrdiff_t>(keyLen));
  m.RecvHMACKey.assign(k.begin() + 192, k.begin() + 256);
  return m;
}

// ---- push reply ----

bool ipv4MaskSize(std::string_view mask, int& bits) {
  auto ip = IpAddr::Parse(mask);
  if (!ip || !ip->Unmap().Is4()) return false;
  auto b = ip->Unmap().As4();
  uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  int n = 0;
  while (n < 32 && (v >> (31 - n) & 1)) ++n;
  if (n < 32 && (v << n) != 0) return false;
  bits = n;
  return true;
}

namespace {

using structure::text::Quote;

// Parses both texts and requires IPv4 for each. A parse error is wrapped with the matching label,
// while both is the complete message for a wrong address family.
Result<std::pair<IpAddr, IpAddr>> parsePair(std::string_view a, std::string_view m, std::string_view addrWhat,
                                            std::string_view maskWhat, std::string_view both) {
  auto ip = IpAddr::Parse(a);
  if (!ip) return wrapf(ip.error(), "{} {}: {}", addrWhat, Quote(a), ip.error());
  auto mask = IpAddr::Parse(m);
  if (!mask) return wrapf(mask.error(), "{} {}: {}", maskWhat, Quote(m), mask.error());
  if (!ip->Is4() || !mask->Is4()) return Error::New(std::string(both));
  return std::make_pair(*ip, *mask);
}

// The results are views into s, so s must outlive them. Runs of blanks never yield an empty word.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<IpPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask) {
  auto p = parsePair(address, mask, "parse pushed ipv4 address", "parse pushed ipv4 mask",
                     "openvpn ifconfig requires ipv4 address and mask");
  if (!p) return p.error();
  int bits = 32;
  if (!ipv4MaskSize(mask, bits)) bits = 32;
  return IpPrefix(p->first, bits);
}

Result<IpPrefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto p = parsePair(network, mask, "parse route network", "parse route mask",
                     "openvpn route requires ipv4 address and mask");
  if (!p) return p.error();
  int bits = 0;
  // Unlike the interface address, a route has no fallback: a mask with gaps is an error.
  if (!ipv4MaskSize(mask, bits)) return errorf("invalid route mask {}", Quote(mask));
  return IpPrefix(p->first, bits);
}

std::vector<std::string> splitPushOptions(std::string_view text) {
  text = stripNULs(text);
  std::vector<std::string> out;
  bool first = true;
  for (std::string_view piece : Split(text, ',')) {
    // The keyword is dropped only as the very first piece; the same text later on is kept as an
    // option.
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Result<PushReply> ParsePushReply(std::string_view text) {
  text = stripNULs(text);
  if (text.substr(0, 10) != "PUSH_REPLY") return errorf("unexpected openvpn push message {}", Quote(text));
  PushReply r;
  r.Raw = std::string(text);
  // Bad addresses and a bad peer id fail the whole reply, since the tunnel depends on them. Bad
  // routes and DNS entries are skipped, and unknown options or ones with too few words are
  // ignored.
  for (const std::string& opt : splitPushOptions(text)) {
    auto w = words(opt);
    if (w.empty()) continue;
    const std::string_view name = w[0];
    if (name == "ifconfig" && w.size() >= 3) {
      auto p = parseIPv4Ifconfig(w[1], w[2]);
      if (!p) return p.error();
      r.Prefixes.push_back(*p);
    } else if (name == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = IpPrefix::Parse(w[1]);
      if (!p) return wrapf(p.error(), "parse pushed ipv6 address {}: {}", Quote(w[1]), p.error());
      r.Prefixes.push_back(*p);
    } else if (name == "route" && w.size() >= 3) {
      if (auto p = parseIPv4Route(w[1], w[2])) r.Routes.push_back(*p);
    } else if (name == "route-ipv6" && w.size() >= 2) {
      if (auto p = IpPrefix::Parse(w[1])) r.Routes.push_back(*p);
    } else if (name == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto ip = IpAddr::Parse(w[2])) r.DNS.push_back(*ip);
    } else if (name == "peer-id" && w.size() >= 2) {
      uint64_t v = 0;
      // At most eight characters keeps v below 100,000,000, so it cannot overflow. The 24-bit
      // limit, 16777215, has eight digits too, so larger eight-digit numbers are caught by the
      // range test.
      bool ok = !w[1].empty() && w[1].size() <= 8;
      for (char c : w[1]) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok || v > 0xFFFFFF) {
        Error cause = ok ? errorf("value out of range") : errorf("invalid syntax");
        return wrapf(cause, "parse pushed peer-id {}: strconv.ParseUint: parsing {}: {}", Quote(w[1]), Quote(w[1]),
                     cause);
      }
      // A later peer-id replaces an earlier one. The top value 16777215 equals kNoPeerID, for
      // which DataChannel::New builds the one-byte header.
      r.PeerID = static_cast<uint32_t>(v);
    } else if (name == "redirect-gateway") {
      r.Redirect = true;
    } else if (name == "block-ipv6") {
      r.BlockIPv6 = true;
    }
  }
  // One address of either family is enough, so a reply with only ifconfig-ipv6 passes.
  if (r.Prefixes.empty()) return errorf("openvpn push reply missing ifconfig address");
  return r;
}

}  // namespace krav::transport::openvpn
