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

// "unexpected EOF"
const Error& ErrUnexpectedEof();

}  // namespace krav::net
