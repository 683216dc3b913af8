// simple-obfs: the start of a proxy connection dressed as a WebSocket
// upgrade (HTTP mode) or as a TLS 1.2 session (TLS mode: the first payload
// in the session ticket of a fixed ClientHello, later data in
// application-data records). Nothing is encrypted here; the cipher above
// protects the data. Client and server sides of both.
//
// One reading and one writing task may run at once: reads and writes keep
// separate state.
#pragma once

#include "common/conn.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace krav::transport::simpleobfs {

// A first response header may arrive in pieces; the client gathers this
// much before it gives up on the stream.
inline constexpr size_t kMaxResponseHeader = 32768;
inline constexpr size_t kMaxRecord = 16384;

StreamConnPtr NewHTTPObfs(StreamConnPtr c, std::string host, std::string port);
StreamConnPtr NewHTTPObfsServer(StreamConnPtr c);
StreamConnPtr NewTLSObfs(StreamConnPtr c, std::string server);
StreamConnPtr NewTLSObfsServer(StreamConnPtr c);

// The two first TLS-mode messages around a payload (for tests).
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> payload, const std::string& server);
std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> payload);

}  // namespace krav::transport::simpleobfs
