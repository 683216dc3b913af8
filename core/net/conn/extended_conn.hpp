// The extended form of a stream: one that also reads into a Buffer and
// writes a whole Buffer.
//
// Every StreamConn already has ReadBuffer and WriteBuffer (the defaults are
// built on Read and Write, layers with buffers of their own override them),
// so any stream is an extended connection and NewExtendedConn gives the
// connection itself; it stays as the one place that adapts, should the
// stream interface ever lose the buffer operations.
#pragma once

#include "common/conn.hpp"

#include <memory>
#include <utility>

namespace krav::net {

using ExtendedConn = StreamConn;
using ExtendedConnPtr = StreamConnPtr;

inline ExtendedConnPtr NewExtendedConn(StreamConnPtr conn) { return conn; }

}  // namespace krav::net
