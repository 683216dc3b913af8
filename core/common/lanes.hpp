// Connection lanes: io_contexts of their own, each run by one thread, beside
// the shared io_context. An accepted connection is made on the next lane in
// turn and its task runs on a strand of that lane, so its handshake, dial and
// relay complete on one thread instead of being handed between the pool's
// threads at every step.
#pragma once

namespace boost::asio {
class io_context;
}

namespace krav::runtime {

// The next lane in turn (the shared io_context when there are none).
boost::asio::io_context& NextLane();
// The calling lane thread's io_context, else the shared one: what a
// connection's outbound TCP socket is made on, so its I/O stays on the lane.
boost::asio::io_context& LocalContext();
// True on a lane's thread.
bool OnLane();
// How many lanes run (0 before the runtime starts them or without any).
unsigned LaneCount();
// Lane i's io_context (i < LaneCount()).
boost::asio::io_context& LaneContext(unsigned i);
// The calling lane thread's index; LaneCount() off the lanes.
unsigned LaneIndex();

}  // namespace krav::runtime
