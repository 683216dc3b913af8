// SOCKS4 and its 4a host-name extension, server side only, as a pure codec.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "component/auth/auth.hpp"

#include <cstdint>
#include <string>

namespace krav::transport::socks4 {

inline constexpr uint8_t CmdConnect = 1;

struct ServerHandshakeResult {
  std::string target;  // "host:port"
  uint8_t command = 0;
  std::string user;    // the user id field
  Error err;
};

// Reads the request and writes the 8-byte reply (granted, or rejected when
// the authenticator refuses the user id with an empty password).
awaitable<ServerHandshakeResult> ServerHandshake(StreamConn& conn,
                                                 component::auth::AuthenticatorPtr authenticator);

}  // namespace krav::transport::socks4
