// One UDP frame at a time over a "_udp2" tunnel's body: the client reads
// server frames and writes client frames, the server the other way round.
#pragma once

#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <functional>

namespace krav::transport::trusttunnel {

// Reads one frame's payload into the free room of b (after its end) and
// gives the frame's address: the source of a server frame, the destination
// of a client frame. A payload larger than that room fails with "short
// buffer"; the frame is then read to its end and dropped, so the next read
// starts at the next frame's head. Read errors come back unchanged.
awaitable<Result<AddrPort>> ReadPacketFromServer(StreamConn& body, buf::Buffer& b);
awaitable<Result<AddrPort>> ReadPacketFromClient(StreamConn& body, buf::Buffer& b);

// Writes the payload between b's start and end as one frame: as one write
// when b has the head's room in front of it, else the head then the
// payload. flush, when set, runs after the frame. b is released on every
// way out.
using Flusher = std::function<Status()>;
awaitable<Status> WritePacketToServer(StreamConn& body, buf::Buffer&& b, const SocksAddr& dst);
awaitable<Status> WritePacketToClient(StreamConn& body, buf::Buffer&& b, const SocksAddr& src, const Flusher& flush);

}  // namespace krav::transport::trusttunnel
