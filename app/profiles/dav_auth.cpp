/*
 * Reads an HTTP authentication challenge and builds the matching Authorization value. Cursor walks
 * the header text, parseChallenges turns it into schemes with their parameters, and
 * challengedScheme and parseDigestChallenge each pick from that list. The accepted DigestChallenge
 * then goes to digestAuthorization together with the details of one request, while Basic needs
 * only the user and password. The functions keep no state, so the nonce count and client nonce
 * must come from the caller.
 */
#include "profiles/dav_auth.hpp"

#include "profiles/text.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

namespace tarvix::profiles {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A read position over the header text. Each method moves `i` forward past what it consumed and
// stops at the end of the text, so callers may still need to test `i` before they look at the next
// character.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  void separators() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  }
  // May be empty when the next character is no token character; then `i` has not moved, and a
  // caller that loops must treat that as an error.
  std::string_view token() {
    std::size_t b = i;
    while (i < s.size() && tokenChar(s[i])) ++i;
    return s.substr(b, i - b);
  }
  // A quoted text with \-escapes, or a token; none when a quote is left open.
  std::optional<std::string> value() {
    if (i < s.size() && s[i] == '"') {
      std::string out;
      for (++i; i < s.size(); ++i) {
        // A backslash takes the next character literally, so an escaped quote does not close the
        // text.
        if (s[i] == '\\' && i + 1 < s.size()) out += s[++i];
        else if (s[i] == '"') {
          ++i;
          return out;
        } else out += s[i];
      }
      return std::nullopt;
    }
    return std::string(token());
  }
};

struct Param {
  std::string name, value;
};
struct Challenge {
  std::string scheme;
  std::vector<Param> params;
};

// Challenges of a header value: scheme tokens, each followed by its
// name=value parameters (a token68 is kept as a nameless parameter).
std::optional<std::vector<Challenge>> parseChallenges(std::string_view header) {
  std::vector<Challenge> out;
  Cursor c{header};
  for (;;) {
    c.separators();
    if (c.i >= header.size()) return out;
    auto word = c.token();
    if (word.empty()) return std::nullopt;
    c.blanks();
    // A word before '=' belongs to the latest challenge. If no challenge has been read yet, the
    // word becomes a scheme instead, and the stray '=' makes the next round fail with an empty
    // token.
    if (c.i < header.size() && c.s[c.i] == '=' && !out.empty()) {
      ++c.i;
      c.blanks();
      auto v = c.value();
      if (!v) return std::nullopt;
      out.back().params.push_back({lowerAscii(word), std::move(*v)});
      continue;
    }
    out.push_back({lowerAscii(word), {}});
    // A token68 right after the scheme ("Negotiate abc==").
    std::size_t save = c.i;
    // The word after a scheme is read on trial. In "Digest realm=\"x\"" the '=' is followed by a
    // quote, so the position goes back and the main loop reads realm as a parameter. In "Negotiate
    // abc==" a second '=' follows, so abc is kept as a token68 without its padding.
    auto t68 = c.token();
    c.blanks();
    if (!t68.empty() && (c.i >= header.size() || c.s[c.i] == ',' ||
                         (c.s[c.i] == '=' && (c.i + 1 >= header.size() || c.s[c.i + 1] == '=' || c.s[c.i + 1] == ',')))) {
      while (c.i < header.size() && c.s[c.i] == '=') ++c.i;
      out.back().params.push_back({"", std::string(t68)});
    } else {
      c.i = save;
    }
  }
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Compares whole items of a comma list, so "auth" does not match "auth-int". List items are
// trimmed and lower-cased first; `item` must already be lower case.
bool hasListItem(std::string_view list, std::string_view item) {
  std::size_t b = 0;
  while (b <= list.size()) {
    auto e = list.find(',', b);
    if (e == std::string_view::npos) e = list.size();
    if (lowerAscii(trimBlank(list.substr(b, e - b))) == item) return true;
    b = e + 1;
  }
  return false;
}

// Escapes quotes and backslashes so that a user name such as a"b cannot end the quoted text early.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string md5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  return hex(md, n);
}

// Digest returns at once, while Basic is only noted, because a Digest challenge may still follow
// it in the same header.
AuthScheme challengedScheme(std::string_view header) {
  auto all = parseChallenges(header);
  bool basic = false;
  if (all) {
    for (const auto& c : *all) {
      if (c.scheme == "digest") return AuthScheme::digest;
      if (c.scheme == "basic") basic = true;
    }
  } else {
    // A header we cannot take apart still names its scheme.
    auto lower = lowerAscii(header);
    if (lower.find("digest") != std::string::npos) return AuthScheme::digest;
    basic = lower.find("basic") != std::string::npos;
  }
  return basic ? AuthScheme::basic : AuthScheme::none;
}

// Takes the first Digest challenge that can be answered. An unusable one is passed over, so a
// header offering SHA-256 first and MD5 second yields the MD5 challenge.
std::optional<DigestChallenge> parseDigestChallenge(std::string_view header) {
  auto all = parseChallenges(header);
  if (!all) return std::nullopt;
  for (const auto& c : *all) {
    if (c.scheme != "digest") continue;
    DigestChallenge d;
    bool haveNonce = false;
    for (const auto& p : c.params) {
      if (p.name == "realm") d.realm = p.value;
      else if (p.name == "nonce") {
        d.nonce = p.value;
        haveNonce = true;
      } else if (p.name == "opaque") d.opaque = p.value;
      else if (p.name == "algorithm") d.algorithm = p.value;
      else if (p.name == "qop") d.qop = p.value;
      else if (p.name == "stale") d.stale = lowerAscii(p.value) == "true";
    }
    // Echoed into our next request's header: no control characters.
    bool clean = true;
    for (const auto& p : c.params)
      for (unsigned char ch : p.value) clean = clean && ch >= 0x20 && ch != 0x7f;
    if (!clean) continue;
    const auto alg = lowerAscii(d.algorithm);
    if (!haveNonce || (alg != "md5" && alg != "md5-sess")) continue;
    // A missing qop is accepted and leads to the older response form; a list that names neither
    // known value is refused.
    if (!d.qop.empty() && !hasListItem(d.qop, "auth") && !hasListItem(d.qop, "auth-int")) continue;
    return d;
  }
  return std::nullopt;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // Base64 writes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL. For 7
  // bytes that is 4 * 3 + 1 = 13; the resize then drops the NUL and leaves 12.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Hashes user, realm and password into ha1, method and target into ha2, and joins both with the
// nonce. `r.uri` must equal the target really sent, since the server hashes its own view of the
// request.
std::string digestAuthorization(const DigestChallenge& c, std::string_view user, std::string_view password,
                                const DigestRequest& r) {
  const bool sess = lowerAscii(c.algorithm) == "md5-sess";
  std::string qop;
  if (hasListItem(c.qop, "auth")) qop = "auth";
  else if (hasListItem(c.qop, "auth-int")) qop = "auth-int";
  std::string ha1 = md5Hex(std::string(user) + ":" + c.realm + ":" + std::string(password));
  if (sess) ha1 = md5Hex(ha1 + ":" + c.nonce + ":" + r.cnonce);
  std::string ha2 = md5Hex(r.method + ":" + r.uri + (qop == "auth-int" ? ":" + r.bodyMd5Hex : ""));
  // Eight hex digits and the NUL: a count of 1 becomes 00000001. The same text is hashed and sent,
  // so both sides see one form.
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", r.nonceCount);
  std::string response =
      qop.empty() ? md5Hex(ha1 + ":" + c.nonce + ":" + ha2)
                  : md5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + r.cnonce + ":" + qop + ":" + ha2);
  // quote() is applied only here; the hashes above use the unescaped values. The algorithm is
  // echoed in the server's own spelling.
  std::string out = "Digest username=" + quote(user) + ", realm=" + quote(c.realm) + ", nonce=" + quote(c.nonce) +
                    ", uri=" + quote(r.uri) + ", algorithm=" + c.algorithm + ", response=\"" + response + "\"";
  if (!qop.empty()) out += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quote(r.cnonce);
  if (!c.opaque.empty()) out += ", opaque=" + quote(c.opaque);
  return out;
}

}  // namespace tarvix::profiles
