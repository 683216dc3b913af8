/*
 * Reads SSH key text just far enough to say what it is, leaving the key material itself undecoded.
 * An authorized-keys line is split into fields, its base64 is decoded, and the type name inside
 * the wire form must agree with the one on the line. Private-key text is cut down to label, body
 * and base64, and the result then goes through the OpenSSH container walk or a one-byte DER check.
 * No state is kept between calls, and malformed input comes back as an error or, from the type
 * lookup, as an empty string.
 */
#include "transport/ssh/keys.hpp"

#include "common/structure/text.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace krav::transport::ssh {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Big-endian, as SSH lengths are: 00 00 01 02 gives 258. The caller must have checked that four
// bytes are there.
uint32_t readU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One length-prefixed string of an SSH wire form, advancing at.
std::optional<std::string_view> readString(std::span<const uint8_t> b, size_t& at) {
  // The position is tested before the subtraction, so the remaining size cannot wrap below zero.
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  uint32_t n = readU32(b.data() + at);
  // The length is compared with what is left rather than added to the position, so a huge value
  // cannot overflow. With 10 bytes, at 0 and a length of 7, only 6 remain and the read fails,
  // leaving at unmoved.
  if (n > b.size() - at - 4) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(b.data() + at + 4), n);
  at += 4 + n;
  return s;
}

constexpr std::array<std::string_view, 6> kLabels = {"OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY",
                                                     "DSA PRIVATE KEY",     "PRIVATE KEY",     "ENCRYPTED PRIVATE KEY"};

// OpenSSH's container: "openssh-key-v1\0", cipher, KDF, KDF options, one
// public key and the (maybe encrypted) private section.
Status checkOpenSSH(std::span<const uint8_t> blob, PrivateKeyText& out) {
  // The explicit length keeps the closing NUL in the view; without it the view would stop after 14
  // characters.
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (blob.size() < magic.size() || std::memcmp(blob.data(), magic.data(), magic.size()) != 0)
    return Error::New("ssh: invalid openssh private key format");
  size_t at = magic.size();
  // The three results are checked together further down. That works because a failed read leaves
  // the position where it was, so the next read still starts within the blob.
  auto cipher = readString(blob, at);
  auto kdf = readString(blob, at);
  auto kdfOptions = readString(blob, at);
  if (!cipher || !kdf || !kdfOptions || blob.size() - at < 4) return Error::New("ssh: malformed OpenSSH key");
  if (readU32(blob.data() + at) != 1) return Error::New("ssh: multi-key files are not supported");
  at += 4;
  // Steps over the public key and the private section by length alone; what they hold is not
  // examined.
  if (!readString(blob, at) || !readString(blob, at)) return Error::New("ssh: malformed OpenSSH key");
  if ((*cipher == "none") != (*kdf == "none")) return Error::New("ssh: malformed OpenSSH key");
  out.Encrypted = *cipher != "none";
  return Status();
}

}  // namespace

Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() < 2) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    // The field is empty only when trailing white space ran to the end of the line, so a blank
    // line yields no fields.
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return Error::New("ssh: no key found");
  auto wire = structure::text::DecodeBase64(fields[1]);
  if (!wire.ok()) return errorf("ssh: no key found: {}", wire.error());
  // A malformed wire form gives an empty type, which cannot match because a field is never empty.
  if (KeyType(*wire) != fields[0]) return Error::New("ssh: key type does not match its data");
  return std::move(*wire);
}

std::string KeyType(std::span<const uint8_t> wire) {
  size_t at = 0;
  auto name = readString(wire, at);
  return name ? std::string(*name) : std::string();
}

Result<PrivateKeyText> ReadPrivateKeyText(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return Error::New("ssh: no key found");
  size_t labelAt = b + begin.size();
  size_t labelEnd = text.find(dashes, labelAt);
  if (labelEnd == std::string_view::npos) return Error::New("ssh: no key found");
  PrivateKeyText out;
  out.Label = std::string(text.substr(labelAt, labelEnd - labelAt));
  bool known = false;
  for (auto l : kLabels) known = known || out.Label == l;
  if (!known) return errorf("ssh: unsupported key type {}", structure::text::Quote(out.Label));
  out.OpenSSH = out.Label == kLabels[0];

  // The end line is built from the label just read, so a block closed under another label is not
  // accepted.
  const std::string endLine = "-----END " + out.Label + "-----";
  size_t bodyAt = labelEnd + dashes.size();
  size_t e = text.find(endLine, bodyAt);
  if (e == std::string_view::npos) return Error::New("ssh: no key found");
  std::string_view body = text.substr(bodyAt, e - bodyAt);

  // PEM headers ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") come before a
  // blank line; the rest is base64 over lines.
  std::string b64;
  // Only PEM forms may carry headers; in OpenSSH text a line with a colon goes to the base64
  // decoder like the rest.
  bool headers = !out.OpenSSH;
  size_t at = 0;
  while (at <= body.size()) {
    size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // Header mode ends at the first line that has text but no colon; a blank line alone does not
    // end it.
    if (headers && line.find(':') != std::string_view::npos) {
      if (line.substr(0, 10) == "Proc-Type:" && line.find("ENCRYPTED") != std::string_view::npos)
        out.Encrypted = true;
      continue;
    }
    for (char c : line)
      if (!isSpace(c)) {
        headers = false;
        b64 += c;
      }
  }
  if (b64.empty()) return Error::New("ssh: no key found");
  auto raw = structure::text::DecodeBase64(b64);
  if (!raw.ok()) return Error::New("ssh: no key found");
  if (out.OpenSSH) {
    if (auto st = checkOpenSSH(*raw, out); !st.ok()) return st.error();
    return out;
  }
  // This form shows its encryption in the label. Its outer layer is still a DER SEQUENCE, so the
  // check below covers it too; only keys marked by Proc-Type skip that check, since their bytes
  // are ciphertext.
  if (out.Label == "ENCRYPTED PRIVATE KEY") out.Encrypted = true;
  // Every PEM form of a key is one DER SEQUENCE (the old encrypted form
  // only once decrypted).
  if (!out.Encrypted || out.Label == "ENCRYPTED PRIVATE KEY")
    if (raw->empty() || (*raw)[0] != 0x30) return Error::New("ssh: no key found");
  return out;
}

}  // namespace krav::transport::ssh
