/*
 * Wraps OpenSSL's certificates, keys and stores in reference-counted handles and verifies server
 * chains against a pool. Raw pointers enter through the Adopt functions, which add a reference of
 * their own, so code that received a pointer from a parser still releases its own one. Verify
 * builds a temporary OpenSSL context from the leaf, the intermediates and a pool, and turns a
 * failure into readable text while that context is still alive. Paths that expect failures clear
 * OpenSSL's per-thread error queue, so that stale entries don't show up in a later, unrelated
 * error.
 */
#include "component/tls/x509.hpp"
#include "common/hex.hpp"

#include "common/netip.hpp"
#include "component/tls/openssl_util.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace krav::component::tls {
namespace {

// Reads the fields as UTC through timegm, whatever the local time zone. A null or unreadable time
// yields the clock's epoch instead of an error.
SystemTime FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return SystemTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Rfc3339(SystemTime t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

bool IsIpLiteral(std::string_view s) {
  return IpAddr::Parse(s).ok();
}

// A file that can't be opened gives empty text, which holds no certificate, so SystemCertPool
// simply moves on to its next candidate.
std::string ReadPemFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<X509Certificate> X509Certificate::ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed. The second test rejects trailing data: a 500-byte
  // certificate in a 501-byte span is malformed, although the parse itself succeeded.
  if (x == nullptr || p != der.data() + der.size()) {
    if (x) X509_free(x);
    return Error::New(fmt::format("x509: malformed certificate: {}", LastSslError()));
  }
  auto cert = Adopt(x);
  // Adopt holds its own reference by now, so this drops the one that d2i_X509 returned; leaving it
  // out would leak the certificate.
  X509_free(x);
  return cert;
}

X509Certificate X509Certificate::Adopt(x509_st* x) {
  X509Certificate c;
  if (x == nullptr) return c;
  // The reference is taken before the shared_ptr exists, because its deleter gives exactly one
  // back. Copies of the handle share that single reference.
  X509_up_ref(x);
  c.x_ = std::shared_ptr<x509_st>(x, X509_free);
  // A null out makes i2d_X509 allocate the buffer, hence the OPENSSL_free below. The bytes are
  // kept because equality and the duplicate check of CertPool compare them.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n > 0) {
    c.raw_.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  return c;
}

SystemTime X509Certificate::NotBefore() const { return FromAsn1(X509_get0_notBefore(x_.get())); }
SystemTime X509Certificate::NotAfter() const { return FromAsn1(X509_get0_notAfter(x_.get())); }

std::vector<std::string> X509Certificate::DNSNames() const {
  std::vector<std::string> names;
  // Null when the extension is absent or can't be decoded; both give an empty list. Otherwise the
  // result is a decoded copy owned by this function and freed at the end.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      // The length is passed explicitly because an ASN.1 string may contain a zero byte, which
      // would otherwise cut the name short.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::string X509Certificate::SerialNumber() const {
  // Goes through a big number because a serial may have up to 20 bytes, too many for a built-in
  // integer.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x_.get()), nullptr);
  if (bn == nullptr) return {};
  char* dec = BN_bn2dec(bn);
  std::string s = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

std::string X509Certificate::PEM() const {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x_.get());
  return BioText(bio.get());
}

std::vector<X509Certificate> ParsePEMCertificates(std::string_view text) {
  std::vector<X509Certificate> out;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.push_back(X509Certificate::Adopt(x));
    X509_free(x);
  }
  // Even the normal end of the text leaves a "no start line" error in the queue.
  ERR_clear_error();
  return out;
}

PrivateKey PrivateKey::Adopt(evp_pkey_st* k) {
  PrivateKey p;
  if (k == nullptr) return p;
  EVP_PKEY_up_ref(k);
  p.k_ = std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
  return p;
}

Result<PrivateKey> PrivateKey::ParsePEM(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  auto noPass = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPass, nullptr);
  if (k == nullptr) {
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in key input");
  }
  auto key = Adopt(k);
  EVP_PKEY_free(k);
  return key;
}

Result<std::string> PrivateKey::PKCS8PEM() const {
  Bio bio(BIO_new(BIO_s_mem()));
  // With a null cipher the block is written unencrypted, so ParsePEM can read it back without a
  // passphrase.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error::New(fmt::format("x509: failed to marshal private key: {}", LastSslError()));
  return BioText(bio.get());
}

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate c;
  c.Chain = ParsePEMCertificates(certPEM);
  if (c.Chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (!key) return key.error();
  // Compares the key with the leaf's public key only; the other certificates of the chain aren't
  // checked against each other here.
  if (X509_check_private_key(c.Chain[0].Native(), key->Native()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  c.PrivateKey = *key;
  c.Leaf = c.Chain[0];
  return c;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

void CertPool::AddCert(const X509Certificate& cert) {
  if (!cert) return;
  std::lock_guard lock(mu_);
  // The set of DER bytes decides what is new. It changes under the same lock as the list and the
  // store, so the three stay in step.
  if (!raws_.insert(cert.Raw()).second) return;
  certs_.push_back(cert);
  // OpenSSL decodes a certificate's extensions on first use, writing them
  // into the shared X509 under its lock while other verifications read them
  // without it. Decoding them here, before any handshake sees the pool,
  // leaves concurrent verifications only reading.
  X509_check_purpose(cert.Native(), -1, 0);
  X509_STORE_add_cert(store_, cert.Native());
  ERR_clear_error();
}

bool CertPool::AppendCertsFromPEM(std::string_view text) {
  auto certs = ParsePEMCertificates(text);
  for (const auto& c : certs) AddCert(c);
  // True also when every certificate was in the pool already: it tells that the text held some,
  // not that the pool grew.
  return !certs.empty();
}

size_t CertPool::Len() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<X509Certificate> CertPool::Certs() const {
  std::lock_guard lock(mu_);
  return certs_;
}

Result<CertPoolPtr> SystemCertPool() {
  std::vector<std::string> files;
  // Candidates are tried in this order and the first that yields a certificate wins alone; files
  // are not merged. A set but unreadable SSL_CERT_FILE therefore falls through to the bundle
  // paths.
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) files.emplace_back(env);
  files.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  files.emplace_back("/etc/pki/tls/certs/ca-bundle.crt");
  files.emplace_back(X509_get_default_cert_file());
  for (const auto& f : files) {
    auto pool = std::make_shared<CertPool>();
    if (pool->AppendCertsFromPEM(ReadPemFile(f))) return pool;
  }
  return Error::New("x509: failed to load system roots and no roots provided");
}

namespace {

const CertPoolPtr& CachedSystemRoots() {
  // Verification without a root pool uses the system's roots, read once.
  static const CertPoolPtr pool = [] {
    auto r = SystemCertPool();
    // A failure becomes an empty pool, so callers never get a null pointer and verification ends
    // in an ordinary chain error. That outcome is also kept for the life of the process.
    return r ? *r : std::make_shared<CertPool>();
  }();
  return pool;
}

// Must run before sctx is freed, since it reads the error code and the failing certificate from
// it. The time passed in is the one used for the check, so the text agrees with the verdict.
Error VerifyFailure(X509_STORE_CTX* sctx, const X509Certificate& leaf, const VerifyOptions& opts,
                    SystemTime now) {
  int code = X509_STORE_CTX_get_error(sctx);
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      if (IsIpLiteral(opts.DNSName))
        return errorf("x509: certificate is not valid for IP address {}", opts.DNSName);
      auto names = leaf.DNSNames();
      if (names.empty())
        return errorf("x509: certificate is not valid for any names, but wanted to match {}", opts.DNSName);
      return errorf("x509: certificate is valid for {}, not {}", fmt::join(names, ", "), opts.DNSName);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      // The expired certificate may be an intermediate rather than the leaf, so the date shown
      // comes from the one where verification stopped. The leaf stands in if OpenSSL names none.
      X509* bad = X509_STORE_CTX_get_current_cert(sctx);
      auto c = bad ? X509Certificate::Adopt(bad) : leaf;
      if (code == X509_V_ERR_CERT_HAS_EXPIRED)
        return errorf("x509: certificate has expired or is not yet valid: current time {} is after {}",
                      Rfc3339(now), Rfc3339(c.NotAfter()));
      return errorf("x509: certificate has expired or is not yet valid: current time {} is before {}",
                    Rfc3339(now), Rfc3339(c.NotBefore()));
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Error::New("x509: certificate signed by unknown authority");
    case X509_V_ERR_INVALID_PURPOSE:
      return Error::New("x509: certificate specifies an incompatible key usage");
    default:
      return errorf("x509: {}", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Status Verify(const X509Certificate& leaf, const VerifyOptions& opts) {
  if (!leaf) return Error::New("x509: no certificate to verify");
  const CertPoolPtr& roots = opts.Roots ? opts.Roots : CachedSystemRoots();
  SystemTime now = opts.CurrentTime.value_or(std::chrono::system_clock::now());

  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows these pointers, which is why sk_X509_free below frees the stack and not
  // the certificates. opts keeps them alive meanwhile.
  for (const auto& c : opts.Intermediates) sk_X509_push(untrusted, c.Native());
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  Status result;
  if (sctx == nullptr || X509_STORE_CTX_init(sctx, roots->NativeStore(), leaf.Native(), untrusted) != 1) {
    result = errorf("x509: {}", LastSslError());
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
    // Set explicitly so that a caller's CurrentTime replaces the local clock; the check works in
    // whole seconds.
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    // Any certificate of the pool is an anchor, as for an intermediate that
    // was added as a custom root.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Names come from the alternative names only, never the subject.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!opts.DNSName.empty()) {
      if (IsIpLiteral(opts.DNSName)) {
        // An IPv4-mapped IPv6 literal is reduced to plain IPv4, because OpenSSL compares address
        // bytes and a 16-byte form would not match a 4-byte entry in the certificate.
        auto ip = IpAddr::Parse(opts.DNSName)->Unmap().String();
        X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, opts.DNSName.data(), opts.DNSName.size());
      }
    }
    // The failure text is built here, ahead of the cleanup below that releases the context it
    // reads.
    if (X509_verify_cert(sctx) != 1) result = VerifyFailure(sctx, leaf, opts, now);
  }
  ERR_clear_error();
  if (sctx) X509_STORE_CTX_free(sctx);
  sk_X509_free(untrusted);
  return result;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(n * 2);
  // Each byte gives two digits, high half first: 0x3c picks entries 3 and 12 of the table. The
  // 32-byte digest becomes 64 characters.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHexDigits[md[i] >> 4]);
    out.push_back(kHexDigits[md[i] & 15]);
  }
  return out;
}

}  // namespace krav::component::tls
