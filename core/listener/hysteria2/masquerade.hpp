// The masquerade setting of a Hysteria2 server: what answers HTTP/3
// requests that are no Hysteria2 login. A "file" URL names a folder whose
// files are served; an "http" or "https" URL a site the requests are
// forwarded to.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "transport/quic/h3.hpp"

#include <functional>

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

using MasqueradeHandler = std::function<awaitable<void>(transport::quic::H3ServerRequestPtr)>;

// What answers the requests that are no login: the folder's files (404
// for what is missing, climbs out of the folder, by ".." or a link; a
// folder gives its index.html), or the site's answers fetched through the
// tunnel (502 on any error towards it).
MasqueradeHandler NewMasqueradeHandler(const Masquerade& m, TunnelPtr tunnel);

}  // namespace krav::listener::hysteria2
