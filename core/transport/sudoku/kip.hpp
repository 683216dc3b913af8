// KIP: the small framed messages inside the record layer that carry the two
// hellos of the key exchange and then the message that opens the session;
// the user hash, the hello freshness rule, the table named by a hello, and
// the base keys of both phases.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/sudoku/table.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeNoop = 20;

inline constexpr uint32_t KIPFeatAll = 0x17;
inline constexpr size_t kKIPHeader = 6;
inline constexpr int64_t kHelloMaxSkew = 60;  // seconds

// "kip protocol error": every framing and hello error wraps it.
const Error& ErrKIP();

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

using KIPUserHash = std::array<uint8_t, 8>;
using KIPNonce = std::array<uint8_t, 16>;
using PubKey = std::array<uint8_t, 32>;

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  KIPUserHash UserHash{};
  KIPNonce Nonce{};
  PubKey ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};

struct KIPServerHello {
  KIPNonce Nonce{};
  PubKey ServerPub{};
  uint32_t SelectedFeats = 0;

  std::vector<uint8_t> EncodePayload() const;
};

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b);

KIPClientHello newKIPClientHello(const KIPUserHash& user, const KIPNonce& nonce, const PubKey& pub,
                                 uint32_t feats, uint32_t hint, bool hasHint);

// Writes every chunk whole, in order; a write that takes nothing fails with
// "short write".
awaitable<Status> writeAllChunks(StreamConn& w, std::vector<std::span<const uint8_t>> chunks);

// The 6-byte header, then the payload, as one write.
awaitable<Status> WriteKIPMessage(StreamConn* w, uint8_t type, std::span<const uint8_t> payload);
awaitable<Result<KIPMessage>> ReadKIPMessage(StreamConn* r);

KIPUserHash kipUserHashFromKey(std::string_view key);
std::string userHashHex(const KIPUserHash& h);

// |now - ts| <= 60 s, else "time skew/replay".
Status checkHelloFresh(int64_t timestamp, int64_t nowUnix);

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello);

struct DirectionalBases {
  std::vector<uint8_t> c2s, s2c;
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> secret,
                                                       std::span<const uint8_t> nonce);

// A one-time X25519 key pair.
struct X25519Key {
  std::shared_ptr<EVP_PKEY> priv;
  PubKey pub{};
};
Result<X25519Key> generateX25519();
Result<std::array<uint8_t, 32>> x25519SharedSecret(const EVP_PKEY* priv, std::span<const uint8_t> peerPub);

int64_t unixNow();

}  // namespace krav::transport::sudoku
