// The accept loop of every listener of the core.
//
// An accept can fail for reasons that last: above all a process or system
// out of descriptors (EMFILE, ENFILE), which accept reports at once and
// again at once while the connection waits in the backlog. Retrying at once
// would take a whole CPU exactly when the machine is short; the loop backs
// off instead and says so once per episode.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace krav::net::socket {

inline constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{500};
// Failures closer together than this belong to one episode (one warning).
inline constexpr std::chrono::seconds kAcceptEpisodeGap{10};

using ServeAccepted = std::function<void(StreamConnPtr)>;

// Accepts until the listener is closed (an error that Is(ErrClosed()), or
// any error once stopped() is true) and gives that error; serve gets every
// connection. After any other error, accepting pauses, from kAcceptBackoffMin
// doubling up to kAcceptBackoffMax, until an accept succeeds again; the
// first error of an episode (failures less than kAcceptEpisodeGap apart) is
// logged as a warning naming the listener.
// The executor for an accepted connection's task: the connection's own
// lane, so its I/O completes on the thread that runs it (the lane's
// executor itself when called on that lane, else a strand of it); a new
// strand of the shared context for other streams.
Executor ConnStrand(const StreamConnPtr& conn);

awaitable<Error> AcceptLoop(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                            ServeAccepted serve);

}  // namespace krav::net::socket
