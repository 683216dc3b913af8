// The Shadowsocks 2022 edition: BLAKE3-derived session keys, a header with a
// timestamp in each direction (the reply names the request's salt), chunks
// of up to 65535 bytes, salts and datagram packet ids kept against replay,
// and identity headers in front of the request (AES methods only) for
// servers that tell users apart.
//
// Stream: salt, identity headers, then the sealed fixed header (type 0,
// timestamp, length of the next chunk) and the sealed variable header
// (target, padding length, padding, first payload); the reply: salt, the
// sealed fixed header (type 1, timestamp, request salt, first chunk length)
// and the first chunk; then both ways sealed 2-byte lengths and payloads.
//
// Datagram (AES): a 16-byte block of session id and packet id under AES
// with the first key, identity headers, and the body sealed with the
// session's key on the block's last 12 bytes. Datagram (ChaCha): a 24-byte
// nonce and everything sealed with XChaCha20-Poly1305 under the key itself.
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::shadowsocks::shadowaead2022 {

// The tag every chunk and datagram of this edition carries.
inline constexpr size_t kTag = AEAD::kOverhead;

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr size_t kMaxPadding = 900;
inline constexpr auto kTimeWindow = std::chrono::seconds(30);
inline constexpr auto kSaltLifetime = std::chrono::seconds(60);
inline constexpr uint8_t kClientType = 0;
inline constexpr uint8_t kServerType = 1;
inline constexpr size_t kIdentityHeader = 16;
inline constexpr auto kSessionIdle = std::chrono::minutes(5);

const Error& ErrBadTimestamp();    // "bad timestamp"
const Error& ErrBadHeaderType();   // "bad header type"
const Error& ErrBadRequestSalt();  // "bad request salt"
const Error& ErrSaltNotUnique();   // "salt not unique"
const Error& ErrPacketReplayed();  // "packet id not unique"
const Error& ErrSessionMismatch(); // "bad client session id"
const Error& ErrUnknownUser();     // "invalid request: unknown user"
const Error& ErrBadPadding();      // "bad padding"

bool IsMethodName(std::string_view name);

// Salts seen in the last minute.
class SaltPool {
 public:
  // False when the salt was seen within its lifetime; records it otherwise.
  bool Check(std::span<const uint8_t> salt, TimePoint now);

 private:
  std::mutex mu_;
  std::multimap<TimePoint, std::string> byTime_;
  std::map<std::string, TimePoint> seen_;
};

// Packet ids of one datagram session, in a sliding window.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;
  // False for an id already seen or too far behind; records it otherwise.
  bool Check(uint64_t id);

 private:
  uint64_t words_[kSize / 64] = {};
  uint64_t last_ = 0;
  bool any_ = false;
};

// A 2022 method: its keys, its clock and its replay memory. Shared
// read-only by every connection made from it (the pool guards itself).
class Cipher {
 public:
  // password: base64 keys joined by ":", the user key last. Without a
  // clock, the system's.
  static Result<std::shared_ptr<const Cipher>> New(std::string_view name, std::string_view password,
                                                   Clock clock = {});

  size_t KeySize() const { return keySize_; }
  bool IsAes() const { return aes_; }
  const Bytes& UserKey() const { return keys_.back(); }
  // The identity keys, outermost first.
  std::span<const Bytes> IdentityKeys() const { return std::span<const Bytes>(keys_).first(keys_.size() - 1); }
  TimePoint Now() const { return clock_(); }
  SaltPool& Salts() const { return *salts_; }

  // The AEAD of a stream direction or (AES) datagram session: its key is
  // BLAKE3-derived from key and salt (or session id).
  Result<std::unique_ptr<AEAD>> SessionAEAD(std::span<const uint8_t> key, std::span<const uint8_t> salt) const;
  // XChaCha20-Poly1305 under the user key (ChaCha datagrams).
  Result<std::unique_ptr<AEAD>> PacketAEAD() const;

 private:
  AeadKind kind_ = AeadKind::AesGcm;
  size_t keySize_ = 0;
  bool aes_ = false;
  std::vector<Bytes> keys_;
  Clock clock_;
  std::shared_ptr<SaltPool> salts_;
  friend class Service;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// BLAKE3 key derivation under the edition's two contexts.
Bytes SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
Bytes IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// The first 16 bytes of the BLAKE3 hash of a key: what identity headers carry.
std::array<uint8_t, 16> KeyHash16(std::span<const uint8_t> key);

// The client stream: the request (target in SOCKS5 form) goes out with the
// first write, or alone with padding before the first read or on an empty
// write. One reader and one writer may run at once.
std::shared_ptr<StreamConn> NewClientConn(StreamConnPtr c, CipherPtr cipher, std::vector<uint8_t> target);
// Sends the request at once.
awaitable<Result<StreamConnPtr>> DialConn(StreamConnPtr c, CipherPtr cipher, std::vector<uint8_t> target);
// Datagrams to any target through one server; pc sends to server.
DatagramConnPtr NewClientPacketConn(DatagramConnPtr pc, AddrPtr server, CipherPtr cipher);

// The server side: one key of its own and, for several users, the users'
// keys, which clients name by an identity header.
class Service {
 public:
  static Result<std::shared_ptr<Service>> New(std::string_view name, std::string_view serverKey, Clock clock = {});
  // Users make identity headers mandatory (AES methods only).
  Status AddUser(std::string name, std::string_view key);

  struct Accepted {
    StreamConnPtr conn;           // the rest of the stream, first payload included
    std::vector<uint8_t> target;  // SOCKS5 form
    std::string user;             // "" without users
  };
  // Reads and checks the request header.
  awaitable<Result<Accepted>> Accept(StreamConnPtr c) const;

  struct Packet {
    uint64_t session = 0;             // the client's session id
    std::span<uint8_t> target;        // SOCKS5 form, inside the packet
    std::span<uint8_t> payload;       // inside the packet
    std::string user;
  };
  // Opens a client datagram in place. Sessions silent for kSessionIdle
  // are forgotten.
  Result<Packet> OpenPacket(std::span<uint8_t> packet);
  // A reply to a client session into dst; source in SOCKS5 form.
  Result<std::span<uint8_t>> SealPacket(std::span<uint8_t> dst, uint64_t session, std::span<const uint8_t> source,
                                        std::span<const uint8_t> payload);

 private:
  struct User {
    std::string name;
    Bytes key;
  };
  struct Session;
  const User* findUser(std::span<const uint8_t> hash) const;

  void sweep(TimePoint now);

  CipherPtr cipher_;  // the server key as its user key
  std::vector<User> users_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;
  TimePoint lastSweep_{};
};

}  // namespace krav::transport::shadowsocks::shadowaead2022
