// The ECH setting applied to a client configuration before its handshake:
// the list is fetched for the configuration's server name and the versions
// are raised to TLS 1.3, which ECH needs.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/ech/config.hpp"
#include "component/tls/config.hpp"
#include "component/utls/engine.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace krav::component::ech {

// The fingerprinting configuration: the list goes into
// EncryptedClientHelloConfigList. A null setting changes nothing.
awaitable<::krav::Status> ClientHandleUTLS(std::shared_ptr<Config> e, ContextPtr ctx, utls::Config& c);

// The standard configuration. The TLS library under the standard client
// cannot send ECH, so the fetched list is handed to the caller in echList,
// who then dials with ECHClient below (the engine's default hello); without
// echList a non-empty list fails the dial rather than silently going
// without ECH. An empty list leaves the handshake without ECH.
awaitable<::krav::Status> ClientHandle(std::shared_ptr<Config> e, ContextPtr ctx, tls::Config& c,
                                       std::vector<uint8_t>* echList = nullptr);

// "tls: the standard TLS client cannot send Encrypted Client Hello"
const Error& ErrStandardClientNoECH();

// A client of the engine's default hello for the standard configuration c
// with ECH from list.
Result<utls::UConnPtr> ECHClient(StreamConnPtr conn, const tls::Config& c, std::vector<uint8_t> list);

}  // namespace krav::component::ech
