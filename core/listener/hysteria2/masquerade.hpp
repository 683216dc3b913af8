// The masquerade setting of a Hysteria2 server: what answers HTTP/3
// requests that are no Hysteria2 login. A "file" URL names a folder whose
// files are served; an "http" or "https" URL a site the requests are
// forwarded to.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace krav::listener::hysteria2 {

struct Masquerade {
  enum class Kind { File, Proxy } kind = Kind::File;
  std::string root;  // File: the folder
  std::string url;   // Proxy: the site
};

// Empty text: none. Errors: "parse masquerade URL: <cause>", "unknown
// masquerade URL scheme: <scheme>", and for a folder outside the safe
// paths the path check's error.
Result<std::optional<Masquerade>> ParseMasquerade(std::string_view text);

// The file a request path names under root: the path unescaped and
// cleaned ("." and ".." resolved, never above the root). Empty when the
// request must be refused: a ".." that would climb out, an encoded
// separator or NUL, a path that is not absolute.
std::string MapMasqueradePath(std::string_view root, std::string_view requestPath);

}  // namespace krav::listener::hysteria2
