// Datagrams copied between two datagram connections (a UDP socket and a
// protocol's datagrams-over-a-stream), shared by the servers that relay UDP.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

namespace krav::transport {

// Copies every datagram read from `from` to `to`, with the address it came
// with, until a read fails; a datagram that cannot be written is dropped.
// Closes both at the end.
awaitable<void> PumpDatagrams(DatagramConnPtr from, DatagramConnPtr to);

}  // namespace krav::transport
