// The controller's TLS side: a server context whose certificate comes
// from a loader at every handshake, with the client-certificate policy and
// ALPN "h2" then "http/1.1".
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/x509.hpp"

#include <memory>
#include <string>
#include <utility>

namespace krav::hub::server {

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// "request", "require-any", "verify-if-given", "require-and-verify"; any
// other text is None.
ClientAuth ParseClientAuth(std::string_view text);

struct TLSSettings {
  component::ca::KeyPairLoaderPtr loader;
  ClientAuth clientAuth = ClientAuth::None;
  component::tls::CertPoolPtr clientCAs;  // for the verifying policies
};

struct TLSContext;

Result<std::shared_ptr<TLSContext>> NewTLSContext(TLSSettings settings);

// The handshake over conn; the TLS connection and the chosen protocol.
awaitable<Result<std::pair<StreamConnPtr, std::string>>> TLSAccept(TLSContext& tls, StreamConnPtr conn);

}  // namespace krav::hub::server
