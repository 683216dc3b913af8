// NewDeadlineConn: a form of a connection whose read deadlines work.
//
// Sockets and the in-memory pipe have deadlines of their own; other streams
// (protocol layers) get the read-deadline wrapper, but never a second one.
#pragma once

#include "common/conn.hpp"
#include "net/conn/extended_conn.hpp"

namespace krav::net {

// conn itself when it, or a layer that its reads pass straight to (following
// Upstream through layers whose ReaderReplaceable is true), is a pipe end or
// the read-deadline wrapper; otherwise conn inside the read-deadline wrapper.
ExtendedConnPtr NewDeadlineConn(StreamConnPtr conn);

}  // namespace krav::net
