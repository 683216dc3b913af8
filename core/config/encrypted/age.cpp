/*
 * Decrypts age v1 files sealed to X25519 recipients and reads the secret keys for them. Armored
 * text is first turned into binary, then the header is split into stanzas, and an identity that
 * fits one of them unwraps the file key. That key yields the header MAC key and, together with the
 * nonce at the head of the payload, the payload key. The order matters: the MAC can only be
 * checked once a file key is found, and the payload is opened only after the MAC matches.
 */
#include "config/encrypted/age.hpp"

#include "config/encrypted/bech32.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <optional>

namespace krav::config {
namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kStanzaPrefix = "-> ";
// Without the space that follows it in the file, because the MAC covers the three dashes and
// nothing after them.
constexpr std::string_view kMacPrefix = "---";
constexpr std::string_view kSecretKeyHrp = "age-secret-key-";
constexpr std::string_view kRecipientHrp = "age";

// Bounds of the header, which is read before anything is authenticated.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kMaxStanzas = 1024;
constexpr size_t kMaxStanzaArgs = 32;

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = 16;
constexpr size_t kFileKeySize = 16;
constexpr size_t kNonceSize = 16;
constexpr size_t kArmorColumns = 64;

void InitSodium() {
  // sodium_init returns 1 when the library is already set up, hence >= 0. The function-local
  // static runs it once, even with concurrent callers.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Wipes a secret when it goes out of scope.
template <size_t N>
struct Secret {
  // The declared destructor suppresses the implicit move, so std::move on a Secret copies the
  // bytes; each copy wipes its own.
  std::array<uint8_t, N> b{};
  ~Secret() { sodium_memzero(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
};

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- base64, standard alphabet, strict (canonical trailing bits) ----

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// padded: the text is whole groups of four with "=" padding; otherwise no
// padding at all.
std::optional<std::string> DecodeBase64(std::string_view text, bool padded) {
  size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // One character left over carries 6 bits, too few for a byte, so no encoder produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  // The padding must fill the last group exactly: "QQ==" leaves 2 characters and needs 2, "QUI="
  // leaves 3 and needs 1. At most two "=" are stripped, so a further one stays in the text and
  // fails as a character outside the alphabet.
  if (padded && pad != (4 - text.size() % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top were already written; at most 12 bits are pending at any
    // time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "QQ" gives "A" with
  // 0000 left, while "QR" would give the same "A" with 0001 left and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- key derivation ----

bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info,
          uint8_t* out, size_t outLen) {
  // Fetched on the first call and kept for the life of the process.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's
  // buffers, which must stay valid until the derive call returns.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                           ikm.size());
  // No salt is the same as an empty one: a block of zeros.
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                           const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// ---- the header ----

struct Stanza {
  std::vector<std::string> args;  // args[0] is the type
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  // A view into the text given to ParseHeader, so that text must outlive the Header.
  std::string_view macInput;  // up to and including "---"
  std::array<uint8_t, 32> mac{};
  size_t payloadOffset = 0;
};

bool IsArgChar(char c) { return c >= 33 && c <= 126; }

Result<Header> ParseHeader(std::string_view file) {
  auto fail = [](std::string_view why) { return errorf("failed to read header: {}", why); };
  if (!file.starts_with(kIntro)) return fail("unexpected intro");
  Header h;
  size_t pos = kIntro.size();
  auto nextLine = [&](std::string_view& line) -> bool {
    size_t nl = file.find('\n', pos);
    // The limit applies to the offset from the start of the file, so it bounds the header as a
    // whole and not a single line.
    if (nl == std::string_view::npos || nl >= kMaxHeaderBytes) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  auto endError = [&] {
    return fail(file.size() >= kMaxHeaderBytes ? "header is too large" : "unexpected end of header");
  };
  std::string_view line;
  while (true) {
    if (!nextLine(line)) return endError();
    if (line.starts_with(kMacPrefix)) {
      if (!line.starts_with("--- ")) return fail("malformed closing line");
      auto mac = DecodeBase64(line.substr(4), false);
      if (!mac || mac->size() != 32) return fail("malformed closing line");
      // pos is already past the line break, so pos - line.size() - 1 is where this line starts.
      // With a 47-character closing line right after the 22-byte intro, pos is 70 and the MAC
      // input is the first 70 - 47 - 1 + 3 = 25 bytes.
      h.macInput = file.substr(0, pos - line.size() - 1 + kMacPrefix.size());
      std::memcpy(h.mac.data(), mac->data(), h.mac.size());
      h.payloadOffset = pos;
      return h;
    }
    if (!line.starts_with(kStanzaPrefix)) return fail("malformed stanza opening line");
    if (h.stanzas.size() >= kMaxStanzas) return fail("too many recipient stanzas");
    Stanza s;
    std::string_view rest = line.substr(kStanzaPrefix.size());
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      // Catches a bare "-> ", doubled spaces and a trailing space. It also guarantees that args[0]
      // exists, which Decrypt relies on.
      if (arg.empty()) return fail("malformed stanza opening line");
      for (char c : arg)
        if (!IsArgChar(c)) return fail("malformed stanza opening line");
      if (s.args.size() >= kMaxStanzaArgs) return fail("malformed stanza opening line");
      s.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    // The body: full lines of 64 columns, closed by a shorter (maybe empty) one.
    while (true) {
      if (!nextLine(line)) return endError();
      if (line.size() > kArmorColumns) return fail("malformed body line");
      auto part = DecodeBase64(line, false);
      if (!part) return fail("malformed body line");
      s.body += *part;
      // A full line is 48 bytes with no bits left over, so lines can be decoded one by one. A body
      // of exactly 48 bytes therefore needs an empty line after it, while a 32-byte body fits one
      // line of 43 columns.
      if (line.size() < kArmorColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// The file key in an X25519 stanza meant for id; nullopt when the stanza is
// for someone else.
Result<std::optional<Secret<kFileKeySize>>> UnwrapX25519(const Stanza& s,
                                                         const X25519Identity& id) {
  if (s.args.size() != 2) return errorf("invalid X25519 recipient block");
  auto share = DecodeBase64(s.args[1], false);
  // crypto_scalarmult reads a fixed 32 bytes, so the length must be settled before the call.
  if (!share || share->size() != crypto_scalarmult_BYTES)
    return errorf("invalid X25519 recipient block");
  // Also ensures that decryption writes exactly the 16 bytes fileKey can hold.
  if (s.body.size() != kFileKeySize + kTagSize) return errorf("invalid X25519 recipient block");

  Secret<crypto_scalarmult_BYTES> shared;
  // Nonzero when the shared result is all zeros, which happens for shares that are low-order
  // points.
  if (crypto_scalarmult(shared.data(), id.SecretKey().data(), U8(*share)) != 0)
    return errorf("invalid X25519 recipient");
  // The salt is the stanza's share followed by our own public key, 64 bytes; the order must match
  // the encrypting side or the wrapping key differs.
  std::string salt = *share;
  salt.append(reinterpret_cast<const char*>(id.PublicKey().data()), id.PublicKey().size());
  Secret<32> wrapKey;
  if (!Hkdf(shared.b, std::span(U8(salt), salt.size()), "age-encryption.org/v1/X25519",
            wrapKey.data(), wrapKey.size()))
    return errorf("failed to derive the wrapping key");

  Secret<kFileKeySize> fileKey;
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  unsigned long long len = 0;
  // A failed tag means the stanza belongs to another recipient, so it is reported as an empty
  // optional and not as an error, and the caller goes on to the next stanza.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(fileKey.data(), &len, nullptr, U8(s.body),
                                                s.body.size(), nullptr, 0, nonce,
                                                wrapKey.data()) != 0)
    return std::optional<Secret<kFileKeySize>>();
  return std::optional<Secret<kFileKeySize>>(fileKey);
}

// ---- the payload ----

Result<std::string> DecryptPayload(std::string_view payload, const Secret<kFileKeySize>& fileKey) {
  if (payload.size() < kNonceSize) return errorf("failed to read nonce: unexpected EOF");
  Secret<32> key;
  if (!Hkdf(fileKey.b, std::span(U8(payload), kNonceSize), "payload", key.data(), key.size()))
    return errorf("failed to derive the payload key");
  payload.remove_prefix(kNonceSize);

  std::string out;
  // The plaintext is shorter than the payload, so the resizes below never reallocate and leave no
  // stray copies of decrypted data behind.
  out.reserve(payload.size());
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  uint64_t counter = 0;
  constexpr size_t kSealed = kChunkSize + kTagSize;
  // Runs at least once, so a payload with nothing after the nonce fails as an unexpected end
  // instead of yielding an empty result.
  do {
    // With 65552 bytes left this is the last chunk; with 65553 a full chunk is taken first and the
    // single remaining byte then fails the tag-size check.
    bool last = payload.size() <= kSealed;
    std::string_view chunk = payload.substr(0, last ? payload.size() : kSealed);
    if (chunk.size() < kTagSize) return errorf("unexpected EOF");
    // A chunk that is only a tag is the encoding of an empty plaintext, so it is accepted only as
    // the first chunk.
    if (last && chunk.size() == kTagSize && counter != 0) return errorf("last chunk is empty");
    // An 11-byte big-endian counter, then the last-chunk flag.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    // The flag is part of the nonce, so a file cut at a chunk boundary fails: its final chunk was
    // sealed with 0 but is opened here with 1.
    nonce[11] = last ? 1 : 0;
    size_t at = out.size();
    out.resize(at + chunk.size() - kTagSize);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()) + at,
                                                  &len, nullptr, U8(chunk), chunk.size(), nullptr,
                                                  0, nonce, key.data()) != 0) {
      // Earlier chunks are already in out; they are wiped so that a failure discards the whole
      // plaintext.
      sodium_memzero(out.data(), out.size());
      return errorf("failed to decrypt and authenticate payload chunk");
    }
    payload.remove_prefix(chunk.size());
    ++counter;
  } while (!payload.empty());
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- identities ----

X25519Identity::~X25519Identity() { sodium_memzero(secret_.data(), secret_.size()); }

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  InitSodium();
  auto d = bech32::Decode(text);
  if (!d.ok()) return errorf("malformed secret key: {}", d.error());
  if (d->hrp != kSecretKeyHrp) return errorf("malformed secret key: unknown type \"{}\"", d->hrp);
  if (d->data.size() != 32) {
    sodium_memzero(d->data.data(), d->data.size());
    return errorf("malformed secret key: bad length {}", d->data.size());
  }
  X25519Identity id;
  std::memcpy(id.secret_.data(), d->data.data(), 32);
  sodium_memzero(d->data.data(), d->data.size());
  // The public half is always recomputed from the secret; UnwrapX25519 needs it for the salt and
  // Recipient() for its text.
  crypto_scalarmult_base(id.public_.data(), id.secret_.data());
  return id;
}

std::string X25519Identity::String() const {
  std::string s = bech32::Encode(kSecretKeyHrp, secret_);
  // Bech32 forbids mixed case, so the whole string is raised, data and checksum included.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string X25519Identity::Recipient() const { return bech32::Encode(kRecipientHrp, public_); }

Result<std::vector<X25519Identity>> parseIdentities(std::string_view text) {
  std::vector<X25519Identity> ids;
  int n = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // line in the text.
    ++n;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto id = X25519Identity::Parse(line);
    if (!id.ok()) return errorf("error at line {}: {}", n, id.error());
    ids.push_back(std::move(*id));
  }
  // Text holding only comments and blank lines is an error, not an empty list.
  if (ids.empty()) return errorf("no secret keys found");
  return ids;
}

// ---- files ----

Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities) {
  InitSodium();
  if (identities.empty()) return errorf("no identities specified");
  auto header = ParseHeader(file);
  if (!header.ok()) return header.error();
  const auto& stanzas = header->stanzas;
  for (const auto& s : stanzas)
    if (s.args[0] == "scrypt" && stanzas.size() != 1)
      return errorf("an scrypt recipient must be the only one");

  std::optional<Secret<kFileKeySize>> fileKey;
  for (const auto& id : identities) {
    for (const auto& s : stanzas) {
      // Stanzas of other types are passed over; a file with none of type X25519 ends in the "no
      // identity matched" error.
      if (s.args[0] != "X25519") continue;
      auto k = UnwrapX25519(s, id);
      // A malformed X25519 stanza ends the whole attempt, even if a later stanza would have
      // matched.
      if (!k.ok()) return k.error();
      if (*k) {
        fileKey = std::move(*k);
        break;
      }
    }
    // The inner break leaves only the stanza loop; this one stops the remaining identities from
    // being tried.
    if (fileKey) break;
  }
  if (!fileKey) return errorf("no identity matched any of the recipients");

  Secret<32> macKey;
  if (!Hkdf(fileKey->b, {}, "header", macKey.data(), macKey.size()))
    return errorf("failed to compute header MAC");
  uint8_t mac[32];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), U8(header->macInput),
            header->macInput.size(), mac, &macLen) ||
      macLen != sizeof(mac))
    return errorf("failed to compute header MAC");
  // Compared in constant time, so the timing does not show how many leading bytes agreed.
  if (CRYPTO_memcmp(mac, header->mac.data(), sizeof(mac)) != 0) return errorf("bad header MAC");

  return DecryptPayload(file.substr(header->payloadOffset), *fileKey);
}

Result<std::string> DecodeArmor(std::string_view armored) {
  if (!armored.starts_with(kAgeArmorBegin)) return errorf("armor: invalid first line");
  std::string_view rest = armored.substr(kAgeArmorBegin.size());
  auto takeLine = [&rest](std::string_view& line) -> bool {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest = rest.substr(nl + 1);
    return true;
  };
  std::string_view line;
  // The rest of the opening line must be empty apart from a carriage return, and the line break
  // itself is required.
  if (!takeLine(line) || !line.empty()) return errorf("armor: invalid first line");

  std::string body;
  bool shortLine = false;
  while (true) {
    // A failed takeLine leaves rest untouched, so the unfinished last line can still be examined
    // here.
    if (!takeLine(line)) {
      // The closing line may end the data without a line break.
      std::string_view last = rest;
      while (!last.empty() && IsSpace(last.back())) last.remove_suffix(1);
      if (last != kAgeArmorEnd) return errorf("armor: unexpected end of armored data");
      rest = {};
      break;
    }
    if (line == kAgeArmorEnd) break;
    if (line.size() > kArmorColumns) return errorf("armor: base64 line too long");
    // Only the final data line may be under 64 columns; a short line is accepted when read and
    // becomes an error if another data line follows.
    if (shortLine) return errorf("armor: invalid line after a short line");
    if (line.empty()) return errorf("armor: unexpected empty line");
    shortLine = line.size() < kArmorColumns;
    body += line;
  }
  for (char c : rest)
    if (!IsSpace(c)) return errorf("armor: trailing data after armored file");
  // Decoded as one text after joining, so padding is valid only at the very end of the data and
  // not on inner lines.
  auto decoded = DecodeBase64(body, true);
  if (!decoded) return errorf("armor: invalid base64 data");
  return std::move(*decoded);
}

Result<std::string> DecryptBytes(std::string_view data, std::span<const std::string> keys) {
  // Data without the armor marker is returned as a copy before the keys are looked at, so plain
  // text works with no keys or malformed ones. A binary age file takes this path too and comes
  // back still encrypted.
  if (data.size() <= 33 || !data.starts_with(kAgeArmorBegin)) return std::string(data);
  std::vector<X25519Identity> ids;
  // Each entry may hold several identity lines. One entry that fails to parse, or holds no key,
  // fails the call even if another would have opened the file.
  for (const auto& key : keys) {
    auto parsed = parseIdentities(key);
    if (!parsed.ok()) return parsed.error();
    for (auto& id : *parsed) ids.push_back(std::move(id));
  }
  if (ids.empty()) return errorf("no identities specified");
  auto file = DecodeArmor(data);
  if (!file.ok()) return file.error();
  return Decrypt(*file, ids);
}

}  // namespace krav::config
