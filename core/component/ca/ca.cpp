/*
 * Keeps a process-wide pool of trusted roots, built on first need from the system store and the
 * built-in bundle, and completes TLS client configurations with it. GetTLSConfig chooses between
 * that pool and the zero-trust one, then adds the pin check and the client certificate where they
 * are asked for. Init only stores settings and drops both pools; the next getter builds them anew.
 * Shared state sits behind two mutexes, and where both are held, zeroMu is taken first.
 */
#include "component/ca/ca.hpp"

#include "common/path.hpp"
#include "component/ca/keypair.hpp"
#include "component/ntp/ntp.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

namespace krav::component::ca {
namespace {

// The first file that opens is used, whatever it contains; if neither opens the bundle is empty.
std::string ReadBundleFile() {
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return {};
}

// The zero-trust pool has its own mutex because building it calls BuiltinCertificates, which locks
// mu, and a std::mutex can't be locked twice by one thread.
struct State {
  std::mutex mu;  // the settings and the pool reference
  bool initialized = false;
  Settings settings;
  std::string builtin;
  bool builtinRead = false;
  tls::CertPoolPtr pool;

  std::mutex zeroMu;
  bool zeroDone = false;
  tls::CertPoolPtr zero;
};

State& state() {
  static State s;
  return s;
}

// Under s.mu.
void ensureSettings(State& s) {
  if (s.initialized) return;
  s.settings = Settings::FromProcess();
  s.initialized = true;
}

// Under s.mu.
const std::string& builtinLocked(State& s) {
  ensureSettings(s);
  // A flag rather than a test for empty text, so a source that gives nothing is not asked again
  // until Init.
  if (!s.builtinRead) {
    s.builtin = s.settings.BuiltinCertificates ? s.settings.BuiltinCertificates() : std::string();
    s.builtinRead = true;
  }
  return s.builtin;
}

// initializeCertPool, under s.mu.
void initializeCertPool(State& s) {
  ensureSettings(s);
  tls::CertPoolPtr pool;
  if (!s.settings.DisableSystemCA && s.settings.SystemRoots) {
    auto roots = s.settings.SystemRoots();
    if (roots && *roots) pool = *roots;
  }
  // A disabled, failing or null system store still leaves a pool object to which the bundle and
  // AddCertificate can add.
  if (!pool) pool = std::make_shared<tls::CertPool>();
  if (!s.settings.DisableEmbedCA) pool->AppendCertsFromPEM(builtinLocked(s));
  s.pool = std::move(pool);
}

constexpr std::array<std::string_view, 10> kBrowserNames = {
    "qq", "360", "ios", "edge", "chrome", "random", "safari", "android", "firefox", "randomized"};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  // Printable ASCII is also shown as itself: 'g' gives U+0067 'g'.
  if (c >= 0x20 && c < 0x7f) return errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
  return errorf("encoding/hex: invalid byte: U+{:04X}", c);
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = HexValue(static_cast<unsigned char>(s[j - 1]));
    int b = HexValue(static_cast<unsigned char>(s[j]));
    if (a < 0) return InvalidByte(static_cast<unsigned char>(s[j - 1]));
    if (b < 0) return InvalidByte(static_cast<unsigned char>(s[j]));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  // j - 1 is now the index of the unpaired last character: for "abc" the loop ends with j = 3 and
  // s[2] is checked. A bad digit is thus reported ahead of the odd length.
  if (s.size() % 2 == 1) {
    if (HexValue(static_cast<unsigned char>(s[j - 1])) < 0) return InvalidByte(static_cast<unsigned char>(s[j - 1]));
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the raw digest bytes, not hex, the same form as the decoded pin.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

Settings Settings::FromProcess() {
  Settings s;
  s.DisableEmbedCA = EnvSwitch("DISABLE_EMBED_CA");
  s.DisableSystemCA = EnvSwitch("DISABLE_SYSTEM_CA");
  s.BuiltinCertificates = [] {
    // Read once per process; clearing State::builtin in Init does not make this function read the
    // file again.
    static const std::string bundle = ReadBundleFile();
    return bundle;
  };
  s.SystemRoots = [] { return tls::SystemCertPool(); };
  return s;
}

void Init(Settings settings) {
  State& s = state();
  {
    // The inner scope frees mu before zeroMu is locked. Holding both in this order could deadlock
    // with ZeroTrustCertPool, which takes them the other way round.
    std::lock_guard lock(s.mu);
    s.settings = std::move(settings);
    s.initialized = true;
    s.builtin.clear();
    s.builtinRead = false;
    s.pool.reset();
  }
  std::lock_guard lock(s.zeroMu);
  s.zeroDone = false;
  s.zero.reset();
}

std::string BuiltinCertificates() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return builtinLocked(s);
}

Status AddCertificate(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (text.empty()) return Error::New("certificate is empty");
  if (!s.pool) initializeCertPool(s);
  // PEM is tried first; only when that adds nothing is the whole text parsed as one DER
  // certificate.
  if (s.pool->AppendCertsFromPEM(text)) return Status{};
  auto der = tls::X509Certificate::ParseDER(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!der) return Error::New("add certificate failed");
  s.pool->AddCert(*der);
  return Status{};
}

void ResetCertificate() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Puts a new reference in place; configurations made earlier keep the pool they were given.
  initializeCertPool(s);
}

tls::CertPoolPtr GetCertPool() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.pool) initializeCertPool(s);
  return s.pool;
}

tls::CertPoolPtr ZeroTrustCertPool() {
  State& s = state();
  std::lock_guard lock(s.zeroMu);
  if (!s.zeroDone) {
    // An empty pool, not none: without a bundle a zero-trust configuration
    // trusts nothing rather than every system root.
    auto pool = std::make_shared<tls::CertPool>();
    pool->AppendCertsFromPEM(BuiltinCertificates());
    s.zero = std::move(pool);
    s.zeroDone = true;
  }
  return s.zero;
}

Result<tls::ConfigPtr> GetTLSConfig(Option o) {
  // A configuration passed in is itself changed and returned, not copied.
  tls::ConfigPtr c = o.TLSConfig ? o.TLSConfig : std::make_shared<tls::Config>();
  c->Time = [] { return ntp::Now(); };
  c->RootCAs = o.ZeroTrust ? ZeroTrustCertPool() : GetCertPool();
  if (!o.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(o.Fingerprint, c->Time);
    if (!verifier) return verifier.error();
    auto v = std::make_shared<FingerprintVerifier>(std::move(*verifier));
    // The callback shares ownership of the verifier, which therefore lives as long as the
    // configuration needs it.
    c->VerifyConnection = [v](const tls::ConnectionState& st) {
      return v->Verify(st.PeerCertificates, st.ServerName);
    };
    // The pin replaces the ordinary chain check.
    c->InsecureSkipVerify = true;
  }
  // One of the two is enough to call the loader, so a half-given pair is not silently ignored
  // here.
  if (!o.Certificate.empty() || !o.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
    if (!loader) return loader.error();
    KeyPairLoaderPtr l = *loader;
    // The loader is asked at each certificate request instead of fixing one certificate now.
    c->GetClientCertificate = [l](const tls::CertificateRequestInfo&) { return l->Current(); };
  }
  return c;
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint,
                                                   std::function<tls::SystemTime()> time) {
  // The match is exact: "Chrome" passes this loop and fails in DecodeHex at 'h'.
  for (auto name : kBrowserNames) {
    if (fingerprint == name)
      return Error::New(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
          "fingerprint, use `client-fingerprint`");
  }
  // Colons are dropped wherever they stand, so "AB:CD" and "abcd" decode alike. Blanks are removed
  // only at the ends; an inner one is an invalid byte.
  std::string stripped;
  for (char ch : fingerprint)
    if (ch != ':') stripped.push_back(ch);
  auto decoded = DecodeHex(TrimSpace(stripped));
  if (!decoded) return wrapf(decoded.error(), "fingerprint string decode error: {}", decoded.error());
  // 32 bytes are 64 hex digits; a 40-digit SHA-1 fingerprint decodes to 20 bytes and is refused
  // here.
  if (decoded->size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");
  return FingerprintVerifier(std::move(*decoded), std::move(time));
}

Status FingerprintVerifier::Verify(const std::vector<tls::X509Certificate>& peer, std::string_view name) const {
  // The first certificate that matches the pin decides the result. An empty chain falls through to
  // the mismatch error.
  for (size_t i = 0; i < peer.size(); ++i) {
    if (Sha256(peer[i].Raw()) != pin_) continue;
    if (i == 0) return Status{};
    tls::VerifyOptions o;
    o.DNSName = std::string(name);
    // The pinned certificate becomes the only root, so the system and built-in pools play no part.
    o.Roots = std::make_shared<tls::CertPool>();
    o.Roots->AddCert(peer[i]);
    // Takes peer[1] up to and including peer[i]: with the match at i = 2, these are peer[1] and
    // peer[2]. Whatever follows the pinned certificate is left out.
    o.Intermediates.assign(peer.begin() + 1, peer.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (time_) o.CurrentTime = time_();
    return tls::Verify(peer[0], o);
  }
  return Error::New("certificate fingerprints do not match");
}

}  // namespace krav::component::ca
