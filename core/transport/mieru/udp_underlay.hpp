// The UDP underlay of the mieru engine: a reliable, ordered byte stream
// over datagrams (sequence numbers, cumulative acknowledgements and
// retransmission), every datagram sealed under the user's key. The mieru
// stream protocol then runs on it unchanged.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/mieru/segment.hpp"

#include <functional>
#include <memory>

namespace krav::transport::mieru {

struct ServerConfig;

// Data bytes per datagram, segments in flight, and the peer sessions a
// server keeps.
inline constexpr size_t kUdpChunk = 1200;
inline constexpr size_t kUdpWindow = 128;
inline constexpr size_t kMaxUdpSessions = 1024;

// The client side over a socket that sends to the server.
StreamConnPtr NewUdpUnderlay(DatagramConnPtr socket, AddrPtr server, const Key& key);

// Serves every session that arrives on socket until it is closed. A
// datagram no user's key opens is dropped.
awaitable<Status> ServePackets(DatagramConnPtr socket, std::shared_ptr<const ServerConfig> config);

}  // namespace krav::transport::mieru
