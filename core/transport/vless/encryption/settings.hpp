// VLESS encryption ("mlkem768x25519plus") settings: the client's
// `encryption` text and the server's `decryption` text, parsed into the
// instances that hold the static keys (X25519 or ML-KEM-768, one layer
// each), the XOR mode, the ticket setting and the padding.
//
// The handshakes live in handshake.cpp.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "component/blake3/blake3.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::vless::encryption {

inline constexpr std::string_view kPrefix = "mlkem768x25519plus";

enum class XorMode : uint8_t { Native = 0, XorPub = 1, Random = 2 };

// One padding item [p, a, b]: applies when a draw from 0..99 is not above
// p, then gives a length (or a pause in ms) from the range between a and b.
struct PaddingItem {
  int64_t p = 0, a = 0, b = 0;
};
struct Padding {
  std::vector<PaddingItem> lens;  // items 1, 3, 5, ...
  std::vector<PaddingItem> gaps;  // items 2, 4, 6, ...
};
// The defaults of an empty padding setting.
Padding DefaultPadding();
// Items joined by "."; each "p-a-b". Errors: "invalid padding lenth/gap
// parameter: <item>", "first padding length must not be smaller than 35",
// "total padding length must not be larger than 65553". Empty: no items.
Result<Padding> ParsePadding(std::string_view text);

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // The secured stream over conn: 1-RTT (hello written, answer read), or
  // 0-RTT with a valid ticket (nothing written: the hello goes with the
  // first write). Errors: "uninitialized", read, write and AEAD errors.
  awaitable<Result<StreamConnPtr>> Handshake(StreamConnPtr conn);
  // Whether the processor has AES-GCM in hardware (tests set it).
  std::function<bool()> HasAESGCM;
  // The clock of the ticket's expiry (tests set it).
  std::function<std::chrono::system_clock::time_point()> Now;

  // keys: 32 bytes (X25519 public key) or 1184 (ML-KEM-768 encapsulation
  // key) each. Errors: "already initialized", "empty nfsPKeysBytes", and a
  // malformed key's.
  Status Init(std::vector<std::vector<uint8_t>> keys, XorMode mode, int seconds, std::string_view padding);

  std::vector<std::vector<uint8_t>> NfsPKeysBytes;
  std::vector<component::blake3::Digest> Hash32s;
  size_t RelaysLength = 0;
  XorMode Mode = XorMode::Native;
  int Seconds = 0;  // 1: session tickets (0-RTT)
  Padding padding;

  // The stored ticket, under TicketMu.
  std::shared_mutex TicketMu;
  std::chrono::system_clock::time_point Expire{};
  std::array<uint8_t, 64> PfsKey{};
  std::array<uint8_t, 16> Ticket{};

 private:
  std::mutex mu_;
  bool initialized_ = false;
};

struct ServerSession {
  std::array<uint8_t, 64> PfsKey{};
  std::set<std::array<uint8_t, 32>> NfsKeys;  // 0-RTT hellos already taken
};

class ServerInstance {
 public:
  // Errors: "uninitialized", "unexpected hash32: [..]", "the highest bit of
  // the last byte of the peer-sent X25519 public key is not 0", "0-RTT is
  // not allowed", "expired ticket", "replay detected", "too short length",
  // read, write and AEAD errors. With fallback, every byte read before the
  // client's first length authenticates is appended to it (for a server
  // that hands an unknown client to another service); it is emptied then.
  awaitable<Result<StreamConnPtr>> Handshake(StreamConnPtr conn, std::vector<uint8_t>* fallback = nullptr);
  // One pass of the minute clean-up at now: the sessions up to the last
  // ticket issued for this minute's expiry go. The inbound server runs it
  // every 60 seconds until Close.
  void Cleanup(std::chrono::system_clock::time_point now);
  Status Close();
  bool Closed() const;
  // The clock of ticket issue (tests set it).
  std::function<std::chrono::system_clock::time_point()> Now;

  // keys: 32 bytes (X25519 private key) or 64 (ML-KEM-768 seed) each.
  // Errors: "already initialized", "empty nfsSKeysBytes", a key's, the
  // padding's.
  Status Init(std::vector<std::vector<uint8_t>> keys, XorMode mode, int64_t secondsFrom, int64_t secondsTo,
              std::string_view padding);

  std::vector<std::vector<uint8_t>> NfsSKeys;       // as configured
  std::vector<std::vector<uint8_t>> NfsPKeysBytes;  // the matching public bytes
  std::vector<component::blake3::Digest> Hash32s;
  size_t RelaysLength = 0;
  XorMode Mode = XorMode::Native;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  Padding padding;

 private:
  mutable std::shared_mutex sessionsMu_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<ServerSession>> sessions_;
  std::map<int64_t, std::array<uint8_t, 16>> lasts_;  // expiry minute -> last ticket for it
  std::deque<std::array<uint8_t, 16>> tickets_;       // oldest first
  bool closed_ = false;
  std::mutex mu_;
  bool initialized_ = false;
};

// Null (and no error) for an empty text or "none". Errors: "invaild vless
// encryption value: <text>", "failed to use encryption: <cause>".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting);
// Errors: "invaild vless decryption value: <text>", "failed to use
// decryption: <cause>".
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting);

}  // namespace krav::transport::vless::encryption
