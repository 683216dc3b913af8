// The server side of VMess: users by ID, the AEAD request header (its auth
// ID within 120 s of the server's clock, each auth ID taken once) and the
// legacy header of users with alter IDs (looked up by the HMAC of a time
// within 120 s, under the ID or one of its alter IDs; the table is
// rebuilt by Refresh), then the body in the session's security behind the
// response header.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vmess/crypto.hpp"
#include "transport/vmess/header.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace krav::transport::vmess {

// The server accepts times this far from its clock.
inline constexpr int64_t kTimeWindow = 120;
// The legacy table is rebuilt this often.
inline constexpr auto kLegacyRefresh = std::chrono::seconds(10);

class Server {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Server(Clock clock = {});

  // id: UUID text, else the name-based UUID of the text. Users are keyed
  // by ID: a second user of one ID replaces the first.
  void AddUser(std::string name, std::string_view id, int alterID);
  bool HasLegacyUsers() const;
  // Rebuilds the legacy time table around the clock's now.
  void Refresh();

  struct Accepted {
    StreamConnPtr conn;           // the body, behind the response header
    uint8_t command = kCommandTCP;
    std::vector<uint8_t> target;  // SOCKS5 form; empty for mux
    std::string user;
  };
  // Reads and checks the request header. Errors: "invalid user",
  // "replayed request", "bad timestamp", the header codecs'.
  awaitable<Result<Accepted>> Accept(StreamConnPtr c);

  // The parts of Accept that only look at bytes (fuzzing, tests): which
  // user an AEAD front names, and the plain legacy header of a first
  // packet's prefix.
  struct AEADMatch {
    size_t user = 0;
    size_t sealedLength = 0;
  };
  Result<AEADMatch> MatchAEAD(std::span<const uint8_t, kAEADHeaderFront> front);
  struct LegacyMatch {
    size_t user = 0;
    uint64_t unixTime = 0;
  };
  Result<LegacyMatch> MatchLegacy(std::span<const uint8_t, 16> auth) const;

  struct User {
    std::string name;
    Key16 id{};
    Key16 cmdKey{};
    std::vector<Key16> alterIDs;  // the ID first
  };
  const User& UserAt(size_t i) const { return users_[i]; }

 private:
  int64_t now() const;
  Clock clock_;
  std::vector<User> users_;
  std::map<Key16, size_t> byID_;
  mutable std::mutex mu_;
  std::map<Key16, LegacyMatch> legacy_;
  // Auth IDs seen, with the time they carried.
  std::map<Key16, int64_t> seen_;
  int64_t lastSweep_ = 0;
};

}  // namespace krav::transport::vmess
