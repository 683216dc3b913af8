/*
 * Collects a TLS ClientHello from raw record bytes and picks out its random, session id, server
 * name and X25519 key share. GatherClientHello starts from the first byte on each call: while the
 * hello is incomplete, need gives the total size to call again with, and afterwards used tells how
 * many bytes it took up. Its message, with the 4-byte handshake header, is what ParseClientHello
 * expects.
 */
#include "listener/reality/hello.hpp"

#include "common/error.hpp"

#include <cstring>

namespace krav::listener::reality {

namespace {

const Error& errMalformed() {
  static const Error& e = *new Error(Error::New("malformed ClientHello"));
  return e;
}

constexpr uint16_t kGroupX25519 = 29;
constexpr uint16_t kGroupX25519MLKEM768 = 4588;
constexpr size_t kMLKEM768EncapsulationKey = 1184;

// A big-endian cursor whose failure sticks: a read past the end clears ok, returns zero or an
// empty span and does not move. Several reads can so be made in a row, with ok checked once before
// their values are used.
struct Reader {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool ok = true;
  size_t left() const { return b.size() - at; }
  uint32_t num(size_t n) {
    if (left() < n) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[at++];
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    if (left() < n) {
      ok = false;
      return {};
    }
    auto s = b.subspan(at, n);
    at += n;
    return s;
  }
};

}  // namespace

Result<HelloGather> GatherClientHello(std::span<const uint8_t> records) {
  HelloGather g;
  size_t at = 0;
  while (true) {
    if (records.size() < at + 5) {
      g.need = at + 5;
      return g;
    }
    if (records[at] != 22) return Error::New("not a TLS handshake record");
    size_t len = size_t(records[at + 3]) << 8 | records[at + 4];
    if (records.size() < at + 5 + len) {
      // For a first record announcing 512 bytes, need becomes 517.
      g.need = at + 5 + len;
      return g;
    }
    g.message.insert(g.message.end(), records.begin() + at + 5, records.begin() + at + 5 + len);
    at += 5 + len;
    if (g.message.size() >= 1 && g.message[0] != 1) return Error::New("not a ClientHello");
    if (g.message.size() >= 4) {
      // The 3-byte length leaves out the header itself: 1, 0, 1, 252 means 508 bytes of body and
      // 512 in all.
      size_t want = 4 + (size_t(g.message[1]) << 16 | size_t(g.message[2]) << 8 | g.message[3]);
      if (want > kMaxHelloBytes) return Error::New("ClientHello too long");
      if (g.message.size() >= want) {
        // A hello shares no record with what follows it.
        if (g.message.size() != want) return Error::New("not a ClientHello");
        g.used = at;
        return g;
      }
    }
    // Also stops a run of empty records, which would never fill the message.
    if (at > kMaxHelloBytes) return Error::New("ClientHello too long");
  }
}

Result<ClientHello> ParseClientHello(std::span<const uint8_t> message) {
  ClientHello h;
  Reader r{message};
  if (r.num(1) != 1) return errMalformed();
  size_t len = r.num(3);
  if (!r.ok || len != r.left()) return errMalformed();
  r.num(2);  // legacy version
  auto random = r.take(32);
  if (!r.ok) return errMalformed();
  std::memcpy(h.random.data(), random.data(), 32);
  size_t sidLen = r.num(1);
  // Counted from the start of the message, so 39: header 4, version 2, random 32, length byte 1.
  h.sessionIDOffset = r.at;
  auto sid = r.take(sidLen);
  h.sessionID.assign(sid.begin(), sid.end());
  r.take(r.num(2));  // cipher suites
  r.take(r.num(1));  // compression methods
  if (!r.ok) return errMalformed();
  if (r.left() == 0) return h;
  size_t extLen = r.num(2);
  if (!r.ok || extLen != r.left()) return errMalformed();
  std::optional<std::array<uint8_t, 32>> hybrid;
  while (r.left() > 0) {
    uint16_t type = uint16_t(r.num(2));
    Reader e{r.take(r.num(2))};
    if (!r.ok) return errMalformed();
    if (type == 0) {  // server_name
      Reader list{e.take(e.num(2))};
      while (list.ok && list.left() > 0) {
        uint8_t kind = uint8_t(list.num(1));
        auto name = list.take(list.num(2));
        if (list.ok && kind == 0 && h.serverName.empty()) h.serverName.assign(name.begin(), name.end());
      }
      if (!e.ok || !list.ok) return errMalformed();
    } else if (type == 51) {  // key_share
      Reader shares{e.take(e.num(2))};
      while (shares.ok && shares.left() > 0) {
        uint16_t group = uint16_t(shares.num(2));
        auto key = shares.take(shares.num(2));
        if (!shares.ok) break;
        std::array<uint8_t, 32> k{};
        if (group == kGroupX25519 && key.size() == 32 && !h.x25519) {
          std::memcpy(k.data(), key.data(), 32);
          h.x25519 = k;
        } else if (group == kGroupX25519MLKEM768 && key.size() == kMLKEM768EncapsulationKey + 32 && !hybrid) {
          // The X25519 key follows the encapsulation key, so it is the last 32 of 1216 bytes.
          std::memcpy(k.data(), key.data() + kMLKEM768EncapsulationKey, 32);
          hybrid = k;
        }
      }
      if (!e.ok || !shares.ok) return errMalformed();
    }
  }
  // A plain X25519 share wins even when the hybrid one came first.
  if (h.x25519) {
    h.shareGroup = kGroupX25519;
  } else if (hybrid) {
    h.x25519 = hybrid;
    h.shareGroup = kGroupX25519MLKEM768;
  }
  return h;
}

}  // namespace krav::listener::reality
