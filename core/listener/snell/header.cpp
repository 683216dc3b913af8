/*
 * Parses a request header from the bytes read so far and keeps no state: each call starts again at
 * the first byte and gives a whole header, an error, or in `need` the total length to have before
 * the next call.
 */
#include "listener/snell/header.hpp"

namespace krav::listener::snell {

namespace {

constexpr uint8_t kSnellVersion = 1;
constexpr uint8_t kSnellPing = 0;
constexpr uint8_t kSnellConnect = 1;
constexpr uint8_t kSnellConnectReuse = 5;
constexpr uint8_t kSnellUDP = 6;

}  // namespace

Result<HeaderParse> ParseRequestHeader(std::span<const uint8_t> b) {
  HeaderParse p;
  if (b.empty()) {
    p.need = 1;
    return p;
  }
  if (b[0] != kSnellVersion) return errorf("snell invalid protocol version: {}", b[0]);
  if (b.size() < 2) {
    p.need = 2;
    return p;
  }
  RequestHeader h;
  h.command = b[1];
  if (h.command == kSnellPing) {
    p.header = std::move(h);
    p.used = 2;
    return p;
  }
  if (b.size() < 3) {
    p.need = 3;
    return p;
  }
  // A 5-byte client id puts off at 8: a UDP header ends there, a connect header has its host
  // length there.
  size_t off = 3 + size_t(b[2]);
  if (b.size() < off) {
    p.need = off;
    return p;
  }
  h.clientID.assign(reinterpret_cast<const char*>(b.data() + 3), b[2]);
  if (h.command == kSnellUDP) {
    p.header = std::move(h);
    p.used = off;
    return p;
  }
  if (h.command != kSnellConnect && h.command != kSnellConnectReuse)
    return errorf("snell unknown command: {}", h.command);
  if (b.size() < off + 1) {
    p.need = off + 1;
    return p;
  }
  size_t hostLen = b[off];
  if (hostLen == 0) return Error::New("snell connect host is empty");
  // With off 8 and an 11-byte host: 8 + 1 + 11 + 2 = 22.
  size_t end = off + 1 + hostLen + 2;
  if (b.size() < end) {
    p.need = end;
    return p;
  }
  h.host.assign(reinterpret_cast<const char*>(b.data() + off + 1), hostLen);
  // High byte first: 0x01 0xBB is 443.
  h.port = uint16_t(b[end - 2] << 8 | b[end - 1]);
  p.header = std::move(h);
  p.used = end;
  return p;
}

}  // namespace krav::listener::snell
