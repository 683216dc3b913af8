// The Sudoku handshake: the client's (optional legacy HTTP head, hello
// under the pre-shared keys, server hello, session keys) and the server's
// (table probing, freshness and replay checks, the same key switch), and
// the session message that says what the client wants. A server refusal
// that may come from a peer that is no Sudoku client carries every byte
// taken from it, for a fallback.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/obfs.hpp"
#include "transport/sudoku/record.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace krav::transport::sudoku {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct HandshakeMeta {
  std::string UserHash;  // 16 lower-case hex digits
};

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };

struct ServerSession {
  StreamConnPtr Conn;
  SessionType Type = SessionType::TCP;
  std::string Target;  // TCP sessions
  std::string UserHash;
};

// A refusal of a peer that may be no Sudoku client: the cause, and the
// connection whose GetBufferedAndRecorded gives every byte taken from it.
struct SuspiciousError {
  Error Err;
  std::shared_ptr<recordingConn> Conn;
};

// What ServerHandshake gives: the session connection and its user, or the
// error; suspicious is set when the error is a SuspiciousError (plain
// errors mean: close the connection).
struct ServerHandshakeResult {
  RecordConnPtr conn;
  HandshakeMeta meta;
  Error err;
  std::optional<SuspiciousError> suspicious;
  bool ok() const { return !err; }
};

// Nonces seen per user within the replay window; one per process.
class handshakeReplayProtector {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr std::chrono::seconds kWindow{60};
  bool allow(const std::string& userHash, const KIPNonce& nonce, std::chrono::system_clock::time_point now);

 private:
  struct nonceSet {
    std::mutex mu;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> m;
    std::chrono::system_clock::time_point lastPrune{};
    bool allow(const KIPNonce& nonce, std::chrono::system_clock::time_point now);
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<nonceSet>> users_;
};
handshakeReplayProtector& ProcessReplayProtector();

bool isLegacyHTTPMaskMode(std::string_view mode);

struct clientTablePick {
  TablePtr table;
  uint32_t hint = 0;
  bool hasHint = false;
};
Result<clientTablePick> pickClientTable(const ProtocolConfig& cfg);

awaitable<Result<uint32_t>> kipHandshakeClient(RecordConn* rc, std::string_view seed, uint32_t feats, uint32_t hint,
                                               bool hasHint, const KIPUserHash& user);

awaitable<Result<RecordConnPtr>> ClientHandshake(StreamConnPtr raw, const ProtocolConfig* cfg);

// clock: the wall clock of the freshness and replay checks (the system's
// when empty); replay: the process's protector when null.
awaitable<ServerHandshakeResult> ServerHandshake(StreamConnPtr raw, const ProtocolConfig* cfg,
                                                 WallClock clock = {}, handshakeReplayProtector* replay = nullptr);

awaitable<Result<ServerSession>> ReadServerSession(StreamConnPtr conn, const HandshakeMeta* meta);

// Whether bytes begin with a fresh client hello under table.
awaitable<Status> probeHandshakeBytes(std::span<const uint8_t> b, const ProtocolConfig& cfg, const TablePtr& table,
                                      int64_t nowUnix);

}  // namespace krav::transport::sudoku
