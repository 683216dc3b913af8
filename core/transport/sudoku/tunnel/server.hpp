// The server end of the HTTP-mask tunnels: looks at an accepted connection,
// serves tunnel requests (sessions of authorize, push, pull, fin and close
// requests in the stream and poll forms, and the single-request stream
// form), answers or hands back refused ones, and hands every other
// connection back with the bytes it read replayed.
#pragma once

#include "transport/sudoku/tunnel/auth.hpp"
#include "transport/sudoku/tunnel/half_pipe.hpp"
#include "transport/sudoku/tunnel/wire.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace krav::transport::sudoku::tunnel {

// The server half of the early handshake, filled by the Sudoku layer.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  // Null result: keep the connection.
  std::function<Result<StreamConnPtr>(StreamConnPtr)> WrapConn;
  std::string UserHash;
};
struct TunnelServerEarlyHandshake {
  std::function<Result<PreparedServerEarlyHandshake>(std::span<const uint8_t>)> Prepare;
};

// A connection an early handshake already authenticated, and for whom.
class earlyHandshakeConn final : public StreamConn {
 public:
  earlyHandshakeConn(StreamConnPtr inner, std::string userHash)
      : inner_(std::move(inner)), userHash_(std::move(userHash)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::string HTTPMaskEarlyHandshakeUserHash() const { return userHash_; }
  const StreamConnPtr& Inner() const { return inner_; }

 private:
  StreamConnPtr inner_;
  std::string userHash_;
};
// The user an early handshake on the tunnel authenticated, if any.
std::pair<std::string, bool> EarlyHandshakeUserHash(const StreamConnPtr& c);

// The head asks for a WebSocket upgrade: Upgrade "websocket" and "upgrade"
// among Connection's elements.
bool looksLikeWebSocketUpgrade(const httpRequestHeader& head);

// "legacy" for anything but "stream", "poll", "auto" and "ws".
std::string normalizeTunnelMode(std::string_view mode);

struct TunnelServerSettings {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::nanoseconds AuthSkew{};
  bool PassThroughOnReject = false;
  std::chrono::nanoseconds PullReadTimeout{};
  std::chrono::nanoseconds SessionTTL{};
  std::optional<TunnelServerEarlyHandshake> EarlyHandshake;
};

enum class HandleOutcome : uint8_t { PassThrough = 0, Tunnel = 1, Done = 2 };

struct HandleResult {
  HandleOutcome outcome = HandleOutcome::Done;
  StreamConnPtr conn;
  Error err;
};

inline constexpr size_t kMaxTunnelSessions = 4096;
inline constexpr size_t kMaxUploadBody = 1 << 20;

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  explicit TunnelServer(TunnelServerSettings s);

  awaitable<HandleResult> HandleConn(StreamConnPtr c);

  // The clock tokens are checked against (tests move it).
  std::function<tunnelClock::time_point()> now = [] { return tunnelClock::now(); };
  // A pull ends at the first chunk boundary past this age: clients give a
  // whole pull 30 s (poll) or 120 s (stream) and treat the expiry as fatal.
  std::chrono::nanoseconds pullMaxDuration = std::chrono::seconds(20);

  size_t SessionCount() const;
  bool sessionHas(const std::string& token) const;

 private:
  struct tunnelSession {
    halfPipePtr conn;
    TimePoint lastActive;
    // Ends the wait of the pull that serves the session now.
    CancelFunc endPull;
    uint64_t pullId = 0;
  };

  HandleResult passThrough(StreamConnPtr c, std::span<const uint8_t> replay) const;
  awaitable<HandleResult> refuse(StreamConnPtr c, std::span<const uint8_t> replay, int status,
                                 std::string_view body) const;
  awaitable<HandleResult> handleStream(StreamConnPtr c, httpRequestHeader head, std::vector<uint8_t> replay,
                                       std::vector<uint8_t> buffered);
  awaitable<HandleResult> handlePoll(StreamConnPtr c, httpRequestHeader head, std::vector<uint8_t> replay,
                                     std::vector<uint8_t> buffered);
  // The parts both session kinds share; nothing when the request is served.
  awaitable<HandleResult> handleWS(StreamConnPtr c, httpRequestHeader head, std::vector<uint8_t> replay);
  awaitable<HandleResult> handleSessionRequest(bool poll, StreamConnPtr c, httpRequestHeader head,
                                               std::vector<uint8_t> replay, std::vector<uint8_t> buffered);
  awaitable<HandleResult> sessionAuthorize(StreamConnPtr c, std::vector<uint8_t> early);
  awaitable<HandleResult> push(bool poll, StreamConnPtr c, std::string token, requestBodyReaderPtr body);
  awaitable<HandleResult> pull(bool poll, StreamConnPtr c, std::string token);
  awaitable<HandleResult> singleRequest(StreamConnPtr c, const httpRequestHeader& head,
                                        std::vector<uint8_t> buffered);
  static awaitable<void> reapLater(std::weak_ptr<TunnelServer> self, std::string token,
                                   std::chrono::nanoseconds ttl);

  halfPipePtr sessionGet(const std::string& token);
  // Makes a new pull the session's one, ending the wait of the one before;
  // 0 when the session is gone.
  uint64_t takeOverPull(const std::string& token, CancelFunc endPull);
  void pullDone(const std::string& token, uint64_t id);
  void sessionClose(const std::string& token);
  void sessionCloseWrite(const std::string& token);
  bool tokenValid(const httpRequestHeader& head, std::string_view mode, std::string_view path,
                  const url::Query& q) const;

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_;
  tunnelAuthPtr auth_;
  std::chrono::nanoseconds pullReadTimeout_;
  std::chrono::nanoseconds sessionTTL_;
  std::optional<TunnelServerEarlyHandshake> earlyHandshake_;
  mutable std::mutex mu_;
  std::map<std::string, tunnelSession, std::less<>> sessions_;
  uint64_t nextPullId_ = 0;  // under mu_
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

TunnelServerPtr NewTunnelServer(TunnelServerSettings s);

// A fresh session token: 16 random bytes, base64url without padding.
Result<std::string> newSessionToken();


}  // namespace krav::transport::sudoku::tunnel
