/*
 * Scans a text from left to right and builds a copy in which secrets are replaced by a marker. At
 * each position the matchers run in a fixed order: one that matches appends its replacement and
 * returns how many input characters it consumed, one that does not returns 0. Where none matches,
 * the character is copied and the scan moves on by one. A matcher must therefore leave the output
 * untouched until it is certain to match, or the text would appear twice.
 */
#include "foundation/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvix::foundation {

namespace {

// The cast is needed here and below: the <cctype> functions are undefined for negative values,
// which a plain char holding a UTF-8 byte can be.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Links of these schemes carry their credentials in the body itself.
bool isShareLinkScheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 16> schemes = {
      "ss", "ssr", "vmess", "vless", "trojan", "hysteria", "hysteria2", "hy2",
      "tuic", "anytls", "snell", "mieru", "sudoku", "wireguard", "wg", "juicity"};
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

bool isSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 20> exact = {
      "password", "passwd", "pwd", "pass", "secret", "token", "access_token", "accesstoken",
      "auth", "auth_token", "authorization", "key", "devicekey", "privatekey", "psk",
      "uuid", "apikey", "api_key", "cookie", "sign"};
  if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
  static constexpr std::array<std::string_view, 6> suffixes = {"password", "token", "secret",
                                                               "key", "psk", "uuid"};
  for (auto s : suffixes) {
    // At least one character must precede the separator. "device-key" passes, as position 10 - 3 -
    // 1 = 6 holds '-'; "monkey" fails on its 'n', and "-key" is too short.
    if (name.size() > s.size() + 1 && name.ends_with(s)) {
      char sep = name[name.size() - s.size() - 1];
      if (sep == '-' || sep == '_') return true;
    }
  }
  return false;
}

bool endsUrl(char c) { return isSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }
bool endsValue(char c) {
  return isSpace(c) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')' ||
         c == '"' || c == '\'';
}

// A URL starting at i: appends its redacted form and gives its length, or 0.
std::size_t url(std::string_view s, std::size_t i, std::string& out) {
  // With no scheme character allowed before it, a word is tried once and not again from each of
  // its letters.
  if (!std::isalpha(static_cast<unsigned char>(s[i])) || (i > 0 && isSchemeChar(s[i - 1]))) return 0;
  std::size_t k = i;
  while (k < s.size() && isSchemeChar(s[k])) ++k;
  if (s.substr(k, 3) != "://") return 0;
  std::string scheme = lower(s.substr(i, k - i));
  std::size_t bodyStart = k + 3;
  std::size_t end = bodyStart;
  while (end < s.size() && !endsUrl(s[end])) ++end;
  std::string_view body = s.substr(bodyStart, end - bodyStart);

  out.append(s.substr(i, bodyStart - i));
  if (isShareLinkScheme(scheme)) {
    if (!body.empty()) out += kRedacted;
    return end - i;
  }
  std::size_t authorityEnd = body.find_first_of("/?#");
  std::string_view authority = body.substr(0, authorityEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedacted;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authorityEnd == std::string_view::npos) return end - i;
  std::string_view rest = body.substr(authorityEnd);
  std::size_t q = rest.find_first_of("?#");
  out += rest.substr(0, q);
  if (q != std::string_view::npos) {
    out += rest[q];
    out += kRedacted;
  }
  return end - i;
}

// name=value, name: value, "name": "value" with a secret name.
std::size_t keyValue(std::string_view s, std::size_t i, std::string& out) {
  if (i > 0 && isNameChar(s[i - 1])) return 0;
  std::size_t k = i;
  bool quoted = s[k] == '"';
  if (quoted) ++k;
  std::size_t nameStart = k;
  while (k < s.size() && isNameChar(s[k])) ++k;
  if (k == nameStart || !isSecretName(lower(s.substr(nameStart, k - nameStart)))) return 0;
  if (quoted) {
    if (k >= s.size() || s[k] != '"') return 0;
    ++k;
  }
  while (k < s.size() && s[k] == ' ') ++k;
  if (k >= s.size() || (s[k] != '=' && s[k] != ':')) return 0;
  ++k;
  while (k < s.size() && s[k] == ' ') ++k;
  if (k >= s.size()) return 0;

  std::size_t valueEnd = k;
  if (s[k] == '"') {
    // A backslash skips two characters, so an escaped quote does not end the value. That step can
    // overshoot the text, hence the clamp below; a value with no closing quote is redacted to the
    // end.
    valueEnd = k + 1;
    while (valueEnd < s.size() && s[valueEnd] != '"') valueEnd += s[valueEnd] == '\\' ? 2 : 1;
    valueEnd = std::min(valueEnd + 1, s.size());
    out.append(s.substr(i, k - i));
    out += '"';
    out += kRedacted;
    out += '"';
    return valueEnd - i;
  }
  while (valueEnd < s.size() && !endsValue(s[valueEnd])) ++valueEnd;
  if (valueEnd == k) return 0;
  std::string scheme = lower(s.substr(k, valueEnd - k));
  // In "Authorization: Bearer abc" the value first ends at the space after "Bearer". The next word
  // is the credential, so it has to be consumed too.
  if ((scheme == "bearer" || scheme == "basic") && valueEnd < s.size() && s[valueEnd] == ' ') {
    valueEnd++;
    while (valueEnd < s.size() && !endsValue(s[valueEnd])) ++valueEnd;
  }
  out.append(s.substr(i, k - i));
  out += kRedacted;
  return valueEnd - i;
}

// A UUID or a run of 32 and more hexadecimal digits.
std::size_t hexSecret(std::string_view s, std::size_t i, std::string& out) {
  if (!isHex(s[i]) || (i > 0 && (isAlnum(s[i - 1]) || s[i - 1] == '-'))) return 0;
  auto hexRun = [&](std::size_t from) {
    std::size_t k = from;
    while (k < s.size() && isHex(s[k])) ++k;
    return k - from;
  };
  // A '-' counts as part of the run on both sides, so a piece of a longer dashed identifier is not
  // taken for a whole one.
  auto boundaryAt = [&](std::size_t k) { return k >= s.size() || !(isAlnum(s[k]) || s[k] == '-'); };
  std::size_t n = hexRun(i);
  if (n >= 32 && boundaryAt(i + n)) {
    out += kRedacted;
    return n;
  }
  // Each group must have exactly its length: 32 digits and 4 dashes make a match of 36 characters.
  constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t k = i;
  for (std::size_t g = 0; g < 5; ++g) {
    if (hexRun(k) != groups[g]) return 0;
    k += groups[g];
    if (g < 4) {
      if (k >= s.size() || s[k] != '-') return 0;
      ++k;
    }
  }
  if (!boundaryAt(k)) return 0;
  out += kRedacted;
  return k - i;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = url(text, i, out);
    if (n == 0) n = keyValue(text, i, out);
    if (n == 0) n = hexSecret(text, i, out);
    if (n == 0) {
      out += text[i];
      n = 1;
    }
    i += n;
  }
  return out;
}

std::string redactUrlQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = url(text, i, out);
    if (n == 0) {
      // Text outside URLs passes through, so a plain "token=abc" stays readable here.
      out += text[i];
      n = 1;
    }
    i += n;
  }
  return out;
}

}  // namespace tarvix::foundation
