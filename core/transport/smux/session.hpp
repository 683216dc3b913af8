// A multiplexed session on one carrier stream: smux or yamux framing, both
// ends. Streams are the core's streams; all of a session's work runs on its
// own strand and streams hop onto it for each operation.
//
// Bounds: frame lengths and windows read from the carrier are checked and
// capped, the number of streams a peer may open is limited, and a bad frame
// ends the session (and every stream) with a clear error.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace krav::transport::smux {

enum class Protocol : uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };

// Streams a peer may hold open on one session.
inline constexpr size_t kMaxPeerStreams = 1024;

class Session {
 public:
  virtual ~Session() = default;
  // A new stream (never fails on the wire: the peer learns of it with the
  // first frame).
  virtual awaitable<Result<StreamConnPtr>> Open() = 0;
  // The next stream the peer opened; fails once the session ended.
  virtual awaitable<Result<StreamConnPtr>> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  virtual bool Closed() const = 0;
  // Until the session ends; gives the reason.
  virtual awaitable<Error> Wait() = 0;
  virtual Error Close() = 0;
  // The carrier underneath.
  virtual StreamConnPtr Carrier() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Smux and yamux only; the reader starts at once.
SessionPtr NewSession(StreamConnPtr carrier, Protocol protocol, bool client);

// smux with its settings spelled out (kcptun's sessions).
struct SmuxOptions {
  uint8_t Version = 1;  // 1, or 2 with per-stream windows
  size_t MaxFrameSize = 32768;
  // The reader stops taking frames while the streams hold this much unread.
  size_t MaxReceiveBuffer = 4 << 20;
  // Version 2: the window each stream announces to the peer.
  size_t MaxStreamBuffer = 65536;
  // Zero: no keep-alive. Otherwise a NOP goes out every interval and the
  // session ends when nothing arrived for the time-out.
  std::chrono::milliseconds KeepAliveInterval{0};
  std::chrono::milliseconds KeepAliveTimeout{0};
  // The strand the session runs on; none: a strand of its own. A carrier
  // that runs on the same strand saves a hop per read.
  std::optional<Executor> Strand;
};
// The multiplexer's own check of the settings, with its messages.
Error VerifySmuxOptions(const SmuxOptions& o);
SessionPtr NewSmuxSession(StreamConnPtr carrier, const SmuxOptions& options, bool client);

}  // namespace krav::transport::smux
