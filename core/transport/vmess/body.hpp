// One direction of a VMess body: chunks of a length (plain, masked by
// SHAKE128 of the IV, or sealed when the length is authenticated), the
// payload sealed by the security (AES-128-GCM, ChaCha20-Poly1305, FNV-1a
// under AES-128-CFB, or none) and optional random padding whose length also
// comes from the SHAKE stream. "zero" sends the bytes as they are.
//
// As in the v2fly VMess description: chunk nonces are a 16-bit big-endian
// counter over bytes 2..11 of the IV; a chunk whose payload is empty ends
// the direction; with authenticated length both directions derive the
// length key from the request key and IV (KDF16(key, "auth_len")).
#pragma once

#include "common/result.hpp"
#include "transport/vmess/header.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::vmess {

enum class Transfer { Stream, Packet };

struct BodyParams {
  Security security = Security::AES128GCM;
  uint8_t option = kOptionChunkStream;
  Transfer transfer = Transfer::Stream;
  Key16 key{}, iv{};                // this direction's
  Key16 requestKey{}, requestIV{};  // for the authenticated length
  // Fills padding; the library's random source when unset.
  std::function<void(std::span<uint8_t>)> rand;
};

// The request direction of a session and the response direction.
BodyParams RequestBody(const Session& s);
BodyParams ResponseBody(const Session& s);

class Body {
 public:
  // decrypt: this side reads the direction.
  static Result<std::unique_ptr<Body>> New(const BodyParams& p, bool decrypt);
  ~Body();

  // False for "zero" (and a legacy body without chunks): bytes as they are,
  // through Raw.
  bool Chunked() const { return chunked_; }
  size_t SizeBytes() const { return sizeBytes_; }
  // The largest payload of one chunk this writer makes.
  size_t MaxPayload() const;

  // Appends one chunk holding payload (at most MaxPayload bytes; an empty
  // payload is the end marker).
  void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // The same written at out, which has room for MaxChunk(payload.size())
  // bytes; gives the chunk's length.
  size_t Seal(std::span<const uint8_t> payload, uint8_t* out);
  // The most bytes a chunk of n payload bytes takes.
  size_t MaxChunk(size_t n) const;
  // The bytes of an unchunked body, transformed in place.
  void Raw(std::span<uint8_t> data);

  struct Size {
    size_t body = 0;     // bytes after the length, padding included
    size_t padding = 0;  // trailing padding within body
    bool end = false;    // the end marker
  };
  // The length of the next chunk (SizeBytes() bytes, changed in place).
  // Errors: "invalid chunk length".
  Result<Size> OpenSize(std::span<uint8_t> sizeBytes);
  // The payload bytes of a chunk of this size.
  size_t PayloadSize(const Size& size) const;
  // The payload of a chunk, opened in place within body, or into dst when
  // given (room for PayloadSize bytes). Errors: "failed to open chunk".
  Result<std::span<uint8_t>> OpenBody(std::span<uint8_t> body, const Size& size, uint8_t* dst = nullptr);

 private:
  Body() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool chunked_ = true;
  size_t sizeBytes_ = 2;
};

}  // namespace krav::transport::vmess
