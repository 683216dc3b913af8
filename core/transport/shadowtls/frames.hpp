// ShadowTLS wire pieces (no TLS engine in them): the HMACs and keys, the
// v3 session-id tag, the ServerHello reader, the record framings and the
// client's inner streams of versions 2 and 3.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::shadowtls {


inline constexpr uint8_t kChangeCipherSpec = 0x14;
inline constexpr uint8_t kAlert = 0x15;
inline constexpr uint8_t kHandshake = 0x16;
inline constexpr uint8_t kApplicationData = 0x17;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kTagLen = 4;      // v3 tags
inline constexpr size_t kV2HMACLen = 8;   // v2 prefix
inline constexpr size_t kSessionIDLen = 32;

using Bytes = std::vector<uint8_t>;

// HMAC-SHA1 keyed with the password; Sum leaves the instance running, and
// a copy runs on independently (a trial verification). A plain value: the
// two hash states are copied, not the key work.
class HMAC {
 public:
  explicit HMAC(std::span<const uint8_t> key);
  void Update(std::span<const uint8_t> b);
  std::array<uint8_t, 20> Sum() const;

 private:
  SHA_CTX inner_, outer_;
};

std::span<const uint8_t> AsBytes(std::string_view s);

// v3 ClientHello tag. hello is the handshake message (from its 4-byte
// header on). Sign puts random28 and the tag into the 32-byte session id;
// an error when the hello has no 32-byte session id.
Status SignSessionID(std::string_view password, std::span<uint8_t> hello, std::span<const uint8_t, 28> random28);
bool VerifySessionID(std::string_view password, std::span<const uint8_t> hello);

// The ServerHello's fields ShadowTLS reads.
struct ServerHelloInfo {
  std::array<uint8_t, 32> Random{};
  bool TLS13 = false;             // supported_versions names TLS 1.3
  bool HelloRetryRequest = false;
};
// The first ServerHello in the concatenated payloads of handshake records
// (messages may span records): nullopt while it is incomplete, an error
// when the bytes are no ServerHello.
Result<std::optional<ServerHelloInfo>> ParseServerHello(std::span<const uint8_t> handshake);

// The v3 keys of one connection.
struct V3Keys {
  V3Keys(std::string_view password, std::span<const uint8_t, 32> serverRandom);
  HMAC SR, SRC, SRS;
  std::array<uint8_t, 32> XorKey{};  // SHA-256(password || ServerRandom)
};
// XORs payload with the key, restarting at the payload's first byte.
void ApplyXor(std::span<uint8_t> payload, const std::array<uint8_t, 32>& key);
// A borrowed site's handshake application data payload as the server
// rewrites it: XOR, then the running HMAC_SR tag in front.
Bytes RewriteHandshakePayload(V3Keys& k, std::span<const uint8_t> payload);
// The payload back as the site sent it, when its tag verifies with the
// running HMAC_SR (which then takes it); nullopt otherwise.
std::optional<Bytes> RestoreHandshakePayload(V3Keys& k, std::span<const uint8_t> payload);
// Data as v3 records tagged with mac (each tag fed back); appends to out.
void SealV3(HMAC& mac, std::span<const uint8_t> data, Bytes& out);
// Whether payload's tag verifies with mac; on a match mac takes the data
// and the tag.
bool OpenV3(HMAC& mac, std::span<const uint8_t> payload);
// A record header (version 0x0303) for a payload of len bytes.
void PutRecordHeader(Bytes& out, uint8_t type, size_t len);
// A v2 / v1 application data record around data (at most kMaxPayload each).
void FrameRecords(std::span<const uint8_t> data, Bytes& out);

// Whole records off a stream, through a read buffer.
class RecordReader {
 public:
  explicit RecordReader(StreamConn& c) : c_(&c) {}
  void Rebind(StreamConn& c) { c_ = &c; }
  // One record: type, and the payload valid until the next call.
  awaitable<Result<std::pair<uint8_t, std::span<const uint8_t>>>> Next();
  // The same for a record already read whole, without reading; nullopt
  // when there is none (or its header is bad: Next reports that).
  std::optional<std::pair<uint8_t, std::span<const uint8_t>>> TryNext();
  // Bytes read ahead but not yet cut into records; cleared.
  Bytes TakeBuffered();

 private:
  awaitable<Status> fill(size_t n);
  StreamConn* c_;
  Bytes buf_ = Bytes(64 * 1024);
  size_t start_ = 0, end_ = 0;
};

// The inner stream of a v2 client after its handshake: data in
// application data records, the first payload led by hmac[:8]. Until the
// first record that siteRecord refuses, records it accepts (the site's own
// late records, opened with the TLS session's keys) are dropped.
StreamConnPtr NewV2Stream(StreamConnPtr c, RecordReader rr, std::array<uint8_t, 20> hmac,
                          std::function<bool(std::span<const uint8_t> payload)> siteRecord);
// The inner stream of a v3 client after its handshake.
StreamConnPtr NewV3Stream(StreamConnPtr c, RecordReader rr, V3Keys keys);

}  // namespace krav::transport::shadowtls
