/*
 * Encrypts and decrypts the panel's messages and decodes its scrambled constants. An encrypted
 * text is a random 16-byte IV followed by AES-256-CBC ciphertext, written as unpadded URL-safe
 * base64. decryptText reverses that and repairs broken UTF-8, decryptPayload also demands a JSON
 * object, and decodeEnvelope applies it to the "data" member of an answer. Scrambled constants
 * take a separate path: makeScrambleKey builds an XOR key and descramble applies it. Most failures
 * come back as none, but parseHexKey32 and randomHex16 can also throw.
 */
#include "panel/envelope.hpp"

#include "foundation/helpers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tarvix::panel {

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Takes both the standard and the URL-safe alphabet, so '+' and '-' are both 62. Padding is not a
// digit and gives -1; the decoder strips it first.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

struct CipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The iv must point to 16 bytes. None covers a failed setup as well as bad padding on decryption.
std::optional<std::string> aes(bool encrypt, const std::uint8_t* iv, std::string_view input, const PanelKey& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtx> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes, so 5 bytes encrypt to 16 and 16 bytes to 32; one extra block is
  // always enough.
  std::string out(input.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The range of the second byte, narrowed for four lead bytes: E0 and F0 exclude overlong forms,
  // ED the surrogates, F4 values above U+10FFFF. Lead bytes C0, C1 and F5 upwards match no branch
  // and give 0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this test also keeps the reads below in
  // bounds.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes skip the full sequence check, which keeps large, mostly ASCII answers cheap.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8Sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Fails in two ways: a text that is not 64 characters after trimming gives none, while one of the
// right length with a non-hex character throws. The message names the offset of the pair, never
// the key text. The pair "4f" becomes 4 * 16 + 15 = 79.
std::optional<PanelKey> parseHexKey32(std::string_view text) {
  text = foundation::trimAscii(text);
  if (text.size() != 64) return std::nullopt;
  PanelKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("key text: not a hex pair at " + std::to_string(2 * i));
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  // A remainder of one byte gives two characters and of two bytes three, without '='. The byte
  // 0x41 is shifted to 0x410000, whose top two groups are 16 and 16: "QQ".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64DecodeLoose(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(base64Value(static_cast<char>(c)));
    return t;
  }();
  // The exact decoded size: six characters give 3 + 1 = 4 bytes. The loop writes through a raw
  // pointer, so this must match what it produces.
  std::string out(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0), '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = table[c];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator; only the lowest ones are still
    // needed. For "QQ" it holds 0x410 with 12 bits, and shifting right by 4 yields 0x41. Bits left
    // at the end are ignored.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string randomHex16() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no secure random bytes");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> encryptText(std::string_view plain, const PanelKey& key) {
  // A new IV for each call makes equal texts encrypt differently; it is sent in front of the
  // ciphertext for decryptText to find.
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return std::nullopt;
  auto cipher = aes(true, iv.data(), plain, key);
  if (!cipher) return std::nullopt;
  std::string whole(reinterpret_cast<const char*>(iv.data()), iv.size());
  whole += *cipher;
  return base64UrlEncode(whole);
}

std::optional<std::string> decryptText(std::string_view text, const PanelKey& key) {
  auto bytes = base64DecodeLoose(text);
  // 16 bytes of IV and at least one of ciphertext, so the subtraction below cannot wrap.
  if (!bytes || bytes->size() < 17) return std::nullopt;
  // Decrypted in place over the decoded bytes: one buffer for a large answer.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtx> ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, 16> iv{};
  // The IV is copied out because the plaintext is written over the front of this buffer.
  std::memcpy(iv.data(), bytes->data(), iv.size());
  auto* buf = reinterpret_cast<unsigned char*>(bytes->data());
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), buf, &n, buf + 16, static_cast<int>(bytes->size() - 16)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), buf + n, &tail) != 1)
    return std::nullopt;
  bytes->resize(static_cast<std::size_t>(n + tail));
  auto plain = std::move(bytes);
  // Most answers are valid UTF-8 already: only a broken one is rebuilt.
  if (isValidUtf8(*plain)) return plain;
  return sanitizeUtf8(*plain);
}

// A failed decryption, malformed JSON and a value that is not an object all give none;
// probeCandidate relies on this to recognise the panel.
std::optional<boost::json::object> decryptPayload(std::string_view text, const PanelKey& key) {
  auto plain = decryptText(text, key);
  if (!plain) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*plain, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::string> encryptEndpointName(std::string_view action, const PanelKey& key) {
  try {
    // For "config" the plaintext is "config|" followed by 32 random hex digits.
    std::string plain(action);
    plain += '|';
    plain += randomHex16();
    return encryptText(plain, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::json::object ensureStatusField(boost::json::object answer) {
  // A status that is present stays as it is, whatever its type.
  if (!answer.contains("status")) answer["status"] = 0;
  return answer;
}

namespace {

boost::json::object errorAnswer() { return boost::json::object{{"status", 0}, {"msg", "error"}}; }

// Numbers pass through and texts are trimmed and parsed, so " 1 " gives 1. The whole text must be
// an integer that fits: "12x", true and 1.5 all give 0.
std::int64_t statusOf(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
  std::string text = v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
  std::string_view t = foundation::trimAscii(text);
  std::int64_t n = 0;
  auto [p, e] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (e != std::errc() || p != t.data() + t.size() || t.empty()) return 0;
  return n;
}

}  // namespace

krav::Result<boost::json::object> decodeEnvelope(const boost::json::object& answer,
                                                 const std::optional<PanelKey>& key) {
  // A missing key is the only case reported as an error result.
  if (!key) return krav::Error::New("E4303");
  const boost::json::value* d = answer.if_contains("data");
  // Absent, empty, "null" or non-text data is not treated as encrypted; the answer then passes
  // through with a status ensured.
  if (d && d->is_string() && !d->as_string().empty() && d->as_string() != "null") {
    auto inner = decryptPayload(d->as_string(), *key);
    // Undecryptable data becomes an ordinary answer with status 0, so callers must look at the
    // status as well as the result.
    if (!inner) return errorAnswer();
    // The outer status replaces the inner one: an outer "1" over an inner 0 gives the number 1.
    if (const auto* s = answer.if_contains("status")) (*inner)["status"] = statusOf(*s);
    return std::move(*inner);
  }
  return ensureStatusField(answer);
}

std::optional<std::string> descramble(std::string_view base64, const std::vector<std::uint8_t>& key) {
  // An empty key would make the index below a division by zero.
  if (key.empty()) return std::nullopt;
  for (char c : base64)
    if (c == '-' || c == '_') return std::nullopt;  // the standard alphabet only
  auto bytes = base64DecodeLoose(base64);
  if (!bytes) return std::nullopt;
  // The key repeats: with 8 bytes, position 9 uses key[1].
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>((*bytes)[i] ^ key[i % key.size()]);
  // Sanitising changes only invalid UTF-8, so a difference means the unscrambled bytes are not
  // text.
  if (sanitizeUtf8(*bytes) != *bytes) return std::nullopt;
  return bytes;
}

// Each pair of hex digits is XORed with the table byte at the same position: "1f" with 0x0f gives
// 0x10.
std::optional<std::vector<std::uint8_t>> makeScrambleKey(std::string_view hexConstant,
                                                         const std::array<std::uint8_t, 8>& table) {
  if (hexConstant.size() != 16) return std::nullopt;
  std::vector<std::uint8_t> key(8);
  for (std::size_t i = 0; i < 8; ++i) {
    const int hi = hexDigit(hexConstant[2 * i]), lo = hexDigit(hexConstant[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>((hi * 16 + lo) ^ table[i]);
  }
  return key;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8Sequence(bytes, i);
    if (n == 0) {
      // One replacement character (U+FFFD) stands for one bad byte, and reading resumes at the
      // next byte. E2 82 41 gives two of them and then "A". Each takes three bytes, so the output
      // can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tarvix::panel
