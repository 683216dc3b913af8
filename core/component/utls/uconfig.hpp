// The glue between the standard TLS client and the fingerprinting engine:
// configuration and certificate conversion, the two client constructors,
// the two ClientHello edits and the connection state of either kind of
// connection.
#pragma once

#include "common/conn.hpp"
#include "common/result.hpp"
#include "component/tls/config.hpp"
#include "component/utls/engine.hpp"

namespace krav::component::utls {

// A new fingerprinting configuration from c; c is only read. Pools, lists
// and callbacks are shared with c; callbacks are wrapped so that c's are
// called at call time.
ConfigPtr UConfig(const tls::Config& c);

Certificate UCertificate(const tls::Certificate& c);

// A client that sends the engine's default ClientHello (no imitation).
Result<UConnPtr> Client(StreamConnPtr conn, ConfigPtr config);
// A client that sends the ClientHello of fp.
Result<UConnPtr> UClient(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp);

// ALPN limited to "http/1.1" (an ALPN extension is added when missing).
// Called after UClient and before the handshake.
::krav::Status BuildWebsocketHandshakeState(UConn& u);
// X25519MLKEM768 removed from the supported groups and the key shares.
::krav::Status BuildRemovedX25519MLKEM768HandshakeState(UConn& u);

// The connection state of a standard TLS connection or of an engine
// connection; the zero state for any other stream (or none).
utls::ConnectionState GetTLSConnectionState(const StreamConnPtr& s);

}  // namespace krav::component::utls
