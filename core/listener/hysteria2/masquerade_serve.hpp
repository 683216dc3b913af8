// The masquerade serving the requests that are no Hysteria2 login (kept
// apart from the URL check so the path mapping needs no QUIC headers).
#pragma once

#include "common/async.hpp"
#include "common/tunnel.hpp"
#include "listener/hysteria2/masquerade.hpp"
#include "transport/quic/h3.hpp"

#include <functional>

namespace krav::listener::hysteria2 {

using MasqueradeHandler = std::function<awaitable<void>(transport::quic::H3ServerRequestPtr)>;

// The folder's files (404 for what is missing and for what climbs out of
// the folder, by ".." or a link; a folder gives its index.html, never a
// listing), or the site's answers fetched through the tunnel (502 and no
// body on any error towards it).
MasqueradeHandler NewMasqueradeHandler(const Masquerade& m, TunnelPtr tunnel);

}  // namespace krav::listener::hysteria2
