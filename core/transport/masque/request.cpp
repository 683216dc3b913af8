/*
 * Checks the tunnel's URI template, parses it as a URL and turns that URL into the header fields
 * of the CONNECT request. ParseTunnelURI runs first, and its scan rejects a broken template before
 * the URL parser sees it. The resulting URL then feeds one of two field builders, one for each
 * HTTP version. Nothing here keeps state, so the functions can be called from any thread.
 */
#include "transport/masque/request.hpp"

namespace krav::transport::masque {

namespace {

bool isVarchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '%' ||
         c == '.';
}

bool isOperator(char c) {
  return c == '+' || c == '#' || c == '.' || c == '/' || c == ';' || c == '?' || c == '&';
}

}  // namespace

// One pass over the text: literal characters are skipped, and each braced expression is cut out
// and split at its commas. For example "{?a,b:3}" loses the operator "?" and gives the names a and
// b.
Result<std::vector<std::string>> TemplateVariables(std::string_view t) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '}') return errorf("connect-ip: invalid URI template: unexpected '}}' at {}", i);
    if (t[i] != '{') {
      ++i;
      continue;
    }
    // A second "{" before this brace stays inside the expression and fails the name or prefix
    // check below.
    const size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) return errorf("connect-ip: invalid URI template: unclosed expression at {}", i);
    std::string_view expr = t.substr(i + 1, close - i - 1);
    if (!expr.empty() && isOperator(expr.front())) expr.remove_prefix(1);
    if (expr.empty()) return errorf("connect-ip: invalid URI template: empty expression at {}", i);
    size_t start = 0;
    for (;;) {
      const size_t comma = expr.find(',', start);
      std::string_view spec = expr.substr(start, comma == std::string_view::npos ? expr.npos : comma - start);
      // Modifiers: explode "*" or a prefix ":N".
      std::string_view name = spec;
      if (!name.empty() && name.back() == '*') name.remove_suffix(1);
      if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        const std::string_view digits = name.substr(colon + 1);
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != digits.npos)
          return errorf("connect-ip: invalid URI template: bad prefix in {{{}}}", expr);
        name = name.substr(0, colon);
      }
      // Also catches a stray comma: "{a,}" leaves an empty last piece.
      if (name.empty()) return errorf("connect-ip: invalid URI template: empty variable name in {{{}}}", expr);
      for (char c : name)
        if (!isVarchar(c)) return errorf("connect-ip: invalid URI template: bad variable name in {{{}}}", expr);
      names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    i = close + 1;
  }
  return names;
}

Result<url::URL> ParseTunnelURI(std::string_view uriTemplate) {
  auto names = TemplateVariables(uriTemplate);
  if (!names) return names.error();
  // Without variables there is nothing to expand, so the template text itself can be parsed as the
  // URL.
  if (!names->empty()) return errorf("connect-ip: IP flow forwarding not supported");
  auto u = url::ParseURL(uriTemplate);
  if (!u) return wrapf(u.error(), "connect-ip: failed to parse URI: {}", u.error().Message());
  return u;
}

std::string AuthorityFromURL(const url::URL& u) {
  if (u.Port().empty() && !u.Hostname().empty()) {
    // A colon in the hostname means an IPv6 literal, which needs brackets to keep its own colons
    // apart from the port's: "::1" becomes "[::1]:443".
    if (u.Hostname().find(':') != std::string::npos) return "[" + u.Hostname() + "]:443";
    return u.Hostname() + ":443";
  }
  return u.host;
}

std::vector<Field> H3RequestFields(const url::URL& u) {
  std::string path = u.EscapedPath();
  if (path.empty()) path = "/";
  // forceQuery keeps a bare trailing "?" that an empty rawQuery alone would lose.
  if (!u.rawQuery.empty() || u.forceQuery) path += "?" + u.rawQuery;
  // HTTP/3 requires the pseudo-header fields to come before the regular ones, so keep
  // capsule-protocol last.
  return {{":method", "CONNECT"},  {":protocol", "cf-connect-ip"}, {":scheme", u.scheme},
          {":path", path},         {":authority", u.host},         {"capsule-protocol", "?1"}};
}

std::vector<Field> H2RequestFields(const url::URL& u) {
  // The URL's path and query are not sent here; only its authority reaches the server.
  return {{":method", "CONNECT"},
          {":authority", AuthorityFromURL(u)},
          {"cf-connect-proto", "cf-connect-ip"},
          {"pq-enabled", "false"},
          {"accept-encoding", "gzip"}};
}

}  // namespace krav::transport::masque
