// Whole reads over a stream.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>

namespace krav::net {

// Reads until b is full. A stream that ends first gives ErrEof() when
// nothing was read and "unexpected EOF" after a part.
awaitable<Status> ReadFull(StreamConn& conn, std::span<uint8_t> b);

// Reads and drops n bytes (the rest of a record the caller does not want),
// with the errors of ReadFull.
awaitable<Status> Discard(StreamConn& conn, size_t n);

// "unexpected EOF"
const Error& ErrUnexpectedEof();

}  // namespace krav::net
