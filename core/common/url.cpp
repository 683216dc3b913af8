/*
 * Splits a URL into its parts and writes it back, with percent-escaping that depends on the part.
 * ParseURL peels the text from the outside in: fragment, scheme, query, authority, and what
 * remains is the path. A part is cut out before it is unescaped, so an escaped delimiter such as
 * %2F is not taken for a real one. ShouldEscape is the one character table behind encoding, the
 * host checks of decoding and the raw form test, so a change there shifts all three. URL::String
 * goes the other way and prefers the raw text where it is kept and still usable.
 */
#include "common/url.hpp"
#include "common/hex.hpp"

#include "common/strings.hpp"
#include "common/structure/text.hpp"

#include <algorithm>
#include <cctype>

namespace krav::url {

// ---- Escaping ----

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decides whether byte c must be written as %XX in mode. The 0x80 test keeps a locale from
// counting high bytes as letters. Bytes no case names, such as '%', a blank or non-ASCII, reach
// the last return and are escaped.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (std::isalnum(c) && c < 0x80) return false;
  // Brackets and the colon stay bare here so that "[::1]:80" survives as written. '/', '?' and '@'
  // are absent from this set and fall through to the end, since they would close or split the
  // authority.
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // The characters that would end the user part or split name from password. With ':'
        // escaped, a name holding one still splits at the right place when read again.
        case Encoding::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::Path: return c == '?';
        case Encoding::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::QueryComponent: return true;
        case Encoding::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

}  // namespace

// Works in two passes: the first checks the whole text, the second decodes. The second reads two
// digits after '%' without a bounds check, which holds only because the first pass has refused
// short or non-hex escapes.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return errorf("invalid URL escape {}", structure::text::Quote(s.substr(i, 3)));
      // A first digit below 8 means an ASCII byte. A host may escape non-ASCII bytes only, so
      // "%E4" passes and "%41" is refused; "%25" is let through as the mark of an IPv6 zone.
      if (mode == Encoding::Host && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return errorf("invalid URL escape {}", structure::text::Quote(s.substr(i, 3)));
      // A zone may escape more than a host, but the decoded byte must be a blank, '%' or one a
      // host can hold bare. "%41" gives 'A' and passes, "%2F" gives '/' and is refused.
      if (mode == Encoding::Zone) {
        unsigned char v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::Host))
          return errorf("invalid URL escape {}", structure::text::Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && ShouldEscape(c, mode))
      return errorf("invalid character {} in host name", structure::text::Quote(s.substr(i, 1)));
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Encoding::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::QueryComponent) {
      // Stays reversible because a real '+' is escaped to "%2B" in this mode. In the other modes a
      // blank becomes "%20".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// More lenient than ShouldEscape: it also accepts delimiters that Escape would encode but that may
// stand bare. A '%' passes without a look at what follows, so EscapedPath decodes the text as
// well.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

namespace {

// The port comes with its colon; empty text and a lone ":" both pass. The digits are not bounded,
// so code that turns them into a number has to check the range.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks and unescapes host[:port], keeping brackets and port in the result. In the bracketed form
// the port is looked for after the last ']', so the colons of an IPv6 address are not mistaken for
// it.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort))
      return errorf("invalid port {} after host", structure::text::Quote(colonPort));
    // From "%25" up to the bracket is the zone, decoded under its own rules: "[fe80::1%25en0]:80"
    // is read as "[fe80::1", "%25en0" and "]:80" and gives "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Encoding::Host);
      if (!a) return a.error();
      auto b = Unescape(host.substr(zone, close - zone), Encoding::Zone);
      if (!b) return b.error();
      auto c = Unescape(host.substr(close), Encoding::Host);
      if (!c) return c.error();
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort))
      return errorf("invalid port {} after host", structure::text::Quote(colonPort));
  }
  return Unescape(host, Encoding::Host);
}

// The outputs are views into hostPort, which must outlive them. For "[::1]" the last colon is
// followed by "1]", which is no port, so only the brackets go and "::1" remains; "[::1]:443" gives
// "::1" and "443".
void SplitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes negative and count them as control
    // bytes.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::QueryComponent); }
std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::QueryComponent); }
Result<std::string> UserinfoUnescape(std::string_view s) { return Unescape(s, Encoding::UserPassword); }

// ---- Query ----

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == key) out.push_back(v);
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
}

void Query::Del(std::string_view key) {
  std::erase_if(values, [&](const auto& kv) { return kv.first == key; });
}

std::string Query::Encode() const {
  auto sorted = values;
  // The stable sort keeps repeated keys in their original order, so Get finds the same first value
  // after a round trip.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Query ParseQuery(std::string_view text, ::krav::Error* firstError) {
  Query q;
  auto note = [&](Error e) {
    // An error already set, by an earlier pair or by the caller, is not overwritten.
    if (firstError != nullptr && !*firstError) *firstError = std::move(e);
  };
  while (!text.empty()) {
    std::string_view pair = text;
    size_t amp = text.find('&');
    if (amp == std::string_view::npos) {
      text = {};
    } else {
      pair = text.substr(0, amp);
      text.remove_prefix(amp + 1);
    }
    // The whole piece between two '&' is dropped: "a=1;b=2&c=3" yields only c=3.
    if (pair.find(';') != std::string_view::npos) {
      note(Error::New("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Splits at the first '=', so "a=b=c" has the value "b=c". Without one, the piece is a key
    // with an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      note(k.error());
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      note(v.error());
      continue;
    }
    q.values.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

// ---- URL ----

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::UserString() const {
  std::string s = Escape(username, Encoding::UserPassword);
  if (hasPassword) s += ":" + Escape(password, Encoding::UserPassword);
  return s;
}

std::string URL::EscapedPath() const {
  // rawPath counts only while it still decodes to path, so code that changes path alone gets the
  // new path escaped, not the stale text.
  if (!rawPath.empty() && ValidEncoded(rawPath, Encoding::Path)) {
    auto back = Unescape(rawPath, Encoding::Path);
    if (back && *back == path) return rawPath;
  }
  return Escape(path, Encoding::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += UserString() + "@";
      if (!host.empty()) out += Escape(host, Encoding::Host);
    }
    const std::string escapedPath = EscapedPath();
    if (!escapedPath.empty() && escapedPath[0] != '/' && !host.empty()) out += '/';
    // With nothing written yet, a colon in the first segment would read back as the end of a
    // scheme, so "a:b" is written "./a:b".
    if (out.empty()) {
      std::string_view segment = std::string_view(escapedPath).substr(0, escapedPath.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escapedPath;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) {
    out += '#';
    out += !rawFragment.empty() && ValidEncoded(rawFragment, Encoding::Fragment) ? rawFragment
                                                                                 : Escape(fragment, Encoding::Fragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw, frag;
  bool hasFragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFragment = true;
  }
  if (HasControlByte(rest)) return Error::New("net/url: invalid control character in URL");

  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with a digit or sign, so the text is treated as having none and left
      // whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // A lone '?' at the end is recorded apart from an empty rawQuery so that String can write it
  // back. With another '?' earlier, as in "a?b?", the query is "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // After a scheme, text that does not start with '/' is kept undecoded: "mailto:a@b" has the
    // opaque part "a@b", and no host or path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      rest = {};
    } else {
      std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos)
        return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if (u.opaque.empty() && rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The host is read first: its error wins over the user part's.
    const size_t at = authority.rfind('@');
    auto h = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!h) return h.error();
    u.host = std::move(*h);
    if (at != std::string_view::npos) {
      // The split is at the last '@', so one left bare in a password stays in the user part.
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      u.hasUser = true;
      std::string_view name = userinfo, pass;
      // The first colon ends the name, so "u:p:q" has the password "p:q". For "u:" hasPassword is
      // set with an empty password, which UserString writes back with its colon.
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        name = userinfo.substr(0, colon);
        pass = userinfo.substr(colon + 1);
        u.hasPassword = true;
      }
      auto n = Unescape(name, Encoding::UserPassword);
      if (!n) return n.error();
      u.username = std::move(*n);
      if (u.hasPassword) {
        auto p = Unescape(pass, Encoding::UserPassword);
        if (!p) return p.error();
        u.password = std::move(*p);
      }
    }
  }

  if (u.opaque.empty()) {
    auto p = Unescape(rest, Encoding::Path);
    if (!p) return p.error();
    u.path = std::move(*p);
    // Keeps the written form where escaping path again would lose it: "/a%2Fb" decodes to "/a/b",
    // which escapes to "/a/b". Lower-case digits such as "%e4" are kept this way too, since Escape
    // writes upper case.
    if (Escape(u.path, Encoding::Path) != rest) u.rawPath = std::string(rest);
  }

  if (hasFragment) {
    auto f = Unescape(frag, Encoding::Fragment);
    if (!f) return f.error();
    u.fragment = std::move(*f);
    if (Escape(u.fragment, Encoding::Fragment) != frag) u.rawFragment = std::string(frag);
  }
  return u;
}

}  // namespace krav::url
