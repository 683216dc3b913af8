// The stream copy of the relay: moves one direction of a connection pair
// on the innermost layers that the layer-bypass contract allows.
//
// Before reading it walks down both sides: counting layers (UnwrapReader,
// UnwrapWriter) are bypassed and their counting functions kept, so every
// chunk moved is still counted by all of them; bytes a source layer still
// holds (ReadCached) are handed over first; layers whose reads or writes may
// go straight to the layer below are skipped. While a side says it may
// become replaceable, one buffer is moved at a time and the layers are
// examined again (at most kMaxReplaceableRounds times). Between two plain
// TCP sockets the bulk goes through splice(2); otherwise through pooled
// buffers handed to the destination's WriteBuffer, or, from a source that
// is no socket into a socket while the reads come back full, through
// larger pieces of one buffer the copy keeps (kBulkPieceSize).
#pragma once

#include "common/conn.hpp"

#include <cstddef>
#include <cstdint>

namespace krav::net {

inline constexpr size_t kCopyBufferSize = 32768;
// From a source that is no socket to a socket, a read that filled its
// pooled buffer moves the copy to pieces of this size, from one buffer the
// copy keeps until a read comes back short of kCopyBufferSize.
inline constexpr size_t kBulkPieceSize = 256 * 1024;
inline constexpr int kMaxReplaceableRounds = 10;

// How the bulk of a copy was moved.
enum class CopyPath { Buffer, Splice };

struct CopyResult {
  int64_t bytes = 0;  // written to the destination, handed-over bytes included
  Error err;          // none when the source reported its end (ErrEof())
  CopyPath path = CopyPath::Buffer;
};

// Copies source to destination until the source ends or the first read or
// write error. A failure before any byte reached the destination is also
// reported to the first source layer that offers HandshakeFailure; an error
// of that report is joined to the result. Neither connection is closed.
awaitable<CopyResult> Copy(StreamConnPtr source, StreamConnPtr destination);

}  // namespace krav::net
