/*
 * Parses the masquerade setting and maps request paths to file names. ParseMasquerade runs at
 * start-up and decides between a folder and a site. MapMasqueradePath works on text alone and
 * never touches the disk, so symbolic links have to be checked by its caller.
 */
#include "listener/hysteria2/masquerade.hpp"

#include "common/path.hpp"
#include "common/url.hpp"

#include <vector>

namespace krav::listener::hysteria2 {

Result<std::optional<Masquerade>> ParseMasquerade(std::string_view text) {
  if (text.empty()) return std::optional<Masquerade>{};
  auto u = url::ParseURL(text);
  if (!u.ok()) return wrapf(u.error(), "parse masquerade URL: {}", u.error());
  Masquerade m;
  if (u->scheme == "file") {
    // The folder is checked here, once, before a Masquerade naming it can exist.
    if (!IsSafePath(u->path)) return ErrNotSafePath(u->path);
    m.kind = Masquerade::Kind::File;
    m.root = u->path;
  } else if (u->scheme == "http" || u->scheme == "https") {
    m.kind = Masquerade::Kind::Proxy;
    // The whole text is kept; the handler for a site parses it again to get its parts.
    m.url = std::string(text);
  } else {
    return errorf("unknown masquerade URL scheme: {}", u->scheme);
  }
  return std::optional<Masquerade>{std::move(m)};
}

namespace {

int masqHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string MapMasqueradePath(std::string_view root, std::string_view requestPath) {
  if (root.empty()) return {};
  // The query is not part of the file's name.
  if (auto q = requestPath.find('?'); q != std::string_view::npos) requestPath = requestPath.substr(0, q);
  if (requestPath.empty() || requestPath[0] != '/') return {};
  std::vector<std::string> parts;
  std::string seg;
  // Ends one path segment. Empty segments and "." vanish, and ".." removes the segment before it
  // or fails when there is none. With root "/srv/", "/a/%2e%2e/b?x" becomes "/srv/b": "%2e" is 2 *
  // 16 + 14 = 46, a dot, and the decoded ".." takes "a" away.
  auto flush = [&parts, &seg]() -> bool {
    if (seg == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    seg.clear();
    return true;
  };
  for (size_t i = 0; i < requestPath.size(); ++i) {
    char c = requestPath[i];
    if (c == '/') {
      if (!flush()) return {};
      continue;
    }
    if (c == '%') {
      // Both hex digits must lie inside the path, so one that ends in "%4" is refused.
      if (i + 2 >= requestPath.size()) return {};
      int hi = masqHexValue(requestPath[i + 1]), lo = masqHexValue(requestPath[i + 2]);
      if (hi < 0 || lo < 0) return {};
      // Decoded exactly once: "%252e" yields the literal text "%2e", not a dot.
      c = char(hi * 16 + lo);
      i += 2;
      // An encoded separator or NUL names no file of the folder.
      if (c == '/' || c == '\\' || c == '\0') return {};
    }
    if (c == '\\' || c == '\0') return {};
    seg.push_back(c);
  }
  // The last segment has no slash after it, so it is ended here, and a final ".." still counts.
  if (!flush()) return {};
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const auto& p : parts) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += p;
  }
  return out;
}

}  // namespace krav::listener::hysteria2
