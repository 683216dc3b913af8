// The subscription headers and the core proxy rule: plain C++ (the fuzz
// targets build it without Qt).
#include "profiles/subscription_headers.hpp"
#include "profiles/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tarvix::profiles {

namespace {

// Cuts only spaces and tabs, and returns a view into the same storage, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a header value's parameters at ";" outside quoted strings; quoted
// values lose their quotes and backslash escapes.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view value) {
  // `attachment; filename="a;b.yaml"` gives one pair, "filename" with "a;b.yaml": the quoted ";"
  // doesn't split.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  // The leading value (the disposition type) ends at the first ";".
  while (i < value.size() && value[i] != ';') ++i;
  // Each round starts with `i` on a ";", and each branch below stops at the next one or at the
  // end, so the loop always moves forward.
  while (i < value.size()) {
    ++i;  // the ";"
    std::size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    // Lower case here lets the lookup compare names directly.
    std::string name = lowerAscii(trim(value.substr(nameStart, i - nameStart)));
    std::string v;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // A backslash is skipped and the next character taken as it is, even a quote. One at the
          // very end has nothing to escape and is kept.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          v.push_back(value[i++]);
        }
        // A value with no closing quote runs to the end. Text between the closing quote and the
        // next ";" is dropped.
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        v = std::string(trim(value.substr(start, i - start)));
      }
    }
    // Empty names, as from ";;", are skipped; a name without "=" is kept with an empty value.
    if (!name.empty()) out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that can't start one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Takes the lead byte's payload bits, then six from each following byte: C3 A9 starts with 3,
    // and 3 << 6 | 0x29 is 0xE9.
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Gives none when an escape is broken or the decoded bytes aren't UTF-8. A "+" stays a plus.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The escape is cut off: in "%4", i + 2 is 2, which is already the size.
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  // Checked at the end, since one character may be spread over several escapes, as in "%C3%A9".
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  s = trim(s);
  // from_chars takes no leading plus, so one is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text and numbers too large for 64 bits give none, not a partial value.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Names are compared without regard to case. A missing header is a success holding none; only a
// repeated one is an error.
krav::Result<std::optional<std::string>> HttpResponse::header(std::string_view name) const {
  const std::string want = lowerAscii(name);
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (lowerAscii(k) != want) continue;
    if (found) return krav::Error::New("More than one value for header " + want);
    found = v;
  }
  // Qt joins a repeated header with ", "; neither header read here has a
  // comma of its own outside quoted text.
  if (found) {
    // `a="x,y"` passes because its comma is inside quotes, while `x, y` is refused.
    bool quoted = false;
    for (char c : *found) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) return krav::Error::New("More than one value for header " + want);
    }
  }
  return found;
}

// "filename*" wins over "filename", which is the fallback when the first has no '' mark or can't
// be decoded. "filename*=UTF-8''a%20b.yaml" gives "a b.yaml"; the charset before the mark isn't
// read.
std::optional<std::string> fileNameFromContentDisposition(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto params = headerParameters(*value);
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : params)
      if (k == key) return &v;
    return nullptr;
  };
  if (const std::string* star = find("filename*")) {
    auto cut = star->find("''");
    if (cut != std::string::npos) {
      std::string_view second = std::string_view(*star).substr(cut + 2);
      // Anything from a second '' on is cut off.
      if (auto more = second.find("''"); more != std::string_view::npos) second = second.substr(0, more);
      if (auto decoded = percentDecode(second)) return decoded;
    }
  }
  if (const std::string* plain = find("filename")) return *plain;
  return std::nullopt;
}

// "upload=10; total=500" sets those two fields and leaves the others at their defaults. Unknown
// keys are skipped, and a repeated key keeps its last value.
foundation::SubscriptionInfo parseSubscriptionInfo(const std::optional<std::string>& value) {
  foundation::SubscriptionInfo info;
  if (!value) return info;
  std::string_view rest = *value;
  while (true) {
    auto cut = rest.find(';');
    std::string_view part = trim(rest.substr(0, cut));
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      std::string_view raw = part.substr(eq + 1);
      if (auto more = raw.find('='); more != std::string_view::npos) raw = raw.substr(0, more);
      // A known key whose value isn't a number is set to 0, and the remaining parts are still
      // read.
      std::int64_t v = decimal(raw).value_or(0);
      if (key == "upload") info.upload = v;
      else if (key == "download") info.download = v;
      else if (key == "total") info.total = v;
      else if (key == "expire") info.expire = v;
    }
    // The last part has no ";" after it, so the loop ends only once that part has been handled.
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return info;
}

// The order matters: the direct hosts are checked before `started`, so they bypass the core even
// while it runs.
std::string coreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                          const std::vector<std::string>& panelDirectHosts) {
  const std::string h = lowerAscii(host);
  if (h == "127.0.0.1") return "DIRECT";
  // Only the host is lowered, so the entries of panelDirectHosts must be lower case to match.
  if (!h.empty() && std::find(panelDirectHosts.begin(), panelDirectHosts.end(), h) != panelDirectHosts.end())
    return "DIRECT";
  if (started) return "PROXY localhost:" + std::to_string(mixedPort);
  return "DIRECT";
}

}  // namespace tarvix::profiles
