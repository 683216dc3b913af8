/*
 * Turns control packets into bytes and back, with or without tls-crypt around them. Sending runs
 * from Encode through EncodePlain to Wrap; receiving runs from DecodeControlPacket through Unwrap
 * to DecodeControlPlain, which mirrors the layout EncodePlain writes, so the two must change
 * together. The keys are set in TLSCrypt::New and only read by Wrap and Unwrap. Decoding does not
 * consult ReplayFilter: it hands out the packet id and time for the caller to check, and the
 * filter keeps its own state under a mutex.
 */
#include "transport/openvpn/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace krav::transport::openvpn {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Reads four bytes without a bounds check, so callers compare the length first.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

std::string_view OpcodeName(uint8_t op) {
  switch (op) {
    case 1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case 2: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case 3: return "P_CONTROL_SOFT_RESET_V1";
    case 4: return "P_CONTROL_V1";
    case 5: return "P_ACK_V1";
    case 6: return "P_DATA_V1";
    case 7: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case 8: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case 9: return "P_DATA_V2";
    case 10: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case 11: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}

// Among the opcodes named above only 6 and 9, the data packets, are left out; 0 and anything above
// 11 are refused too.
bool IsControlOpcode(uint8_t op) { return (op >= 1 && op <= 5) || op == 7 || op == 8 || op == 10 || op == 11; }
bool CarriesMessage(uint8_t op) { return IsControlOpcode(op) && op != 5; }

// ---- codec ----

Result<std::vector<uint8_t>> ControlPacket::EncodePlain() const {
  // The count travels in one byte, so 256 ids would be written as 0 and the peer would misread all
  // that follows.
  if (AckIDs.size() > 255) return errorf("too many ack ids: {}", AckIDs.size());
  std::vector<uint8_t> out;
  out.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
  out.push_back(static_cast<uint8_t>(AckIDs.size()));
  for (uint32_t id : AckIDs) put32(out, id);
  // The peer's session id is present only when there are acknowledgements; the decoder relies on
  // the same condition to find the message id.
  if (!AckIDs.empty()) out.insert(out.end(), AckRemoteSession.begin(), AckRemoteSession.end());
  if (CarriesMessage(static_cast<uint8_t>(Op))) {
    put32(out, MessageID);
    out.insert(out.end(), Payload.begin(), Payload.end());
  }
  return out;
}

Result<std::vector<uint8_t>> ControlPacket::Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const {
  auto body = EncodePlain();
  if (!body) return body.error();
  std::array<uint8_t, 9> header;
  // The opcode takes the upper five bits and the key id the lower three: P_CONTROL_V1 (4) under
  // key 1 gives 4 << 3 | 1 = 33.
  header[0] = static_cast<uint8_t>(static_cast<uint8_t>(Op) << 3 | (KeyID & 7));
  std::memcpy(header.data() + 1, LocalSession.data(), 8);
  if (crypt) return crypt->Wrap(header, packetID, time, *body);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<PlainBody> DecodeControlPlain(uint8_t opcode, std::span<const uint8_t> body) {
  if (body.empty()) return errorf("control payload too short");
  PlainBody out;
  size_t n = body[0];
  size_t at = 1;
  // Checked once for the whole array, so the loop below can read each id freely. With n = 2 the
  // ids end at byte 9, the session id at 17, and the message id takes bytes 17 to 20.
  if (body.size() < 1 + 4 * n) return errorf("control ack array truncated");
  out.AckIDs.reserve(n);
  for (size_t i = 0; i < n; ++i, at += 4) out.AckIDs.push_back(get32(body.data() + at));
  if (n > 0) {
    if (body.size() < at + 8) return errorf("control ack remote session truncated");
    std::memcpy(out.AckRemoteSession.data(), body.data() + at, 8);
    at += 8;
  }
  if (CarriesMessage(opcode)) {
    if (body.size() < at + 4) return errorf("control message id truncated");
    out.MessageID = get32(body.data() + at);
    at += 4;
    out.Payload.assign(body.begin() + static_cast<ptrdiff_t>(at), body.end());
  } else if (at != body.size()) {
    // A pure acknowledgement must end exactly here: with one id that is 1 + 4 + 8 = 13 bytes.
    return errorf("ack packet has trailing payload");
  }
  return out;
}

Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet) {
  DecodedControl out;
  // Declared out here because body becomes a view into it and is still read after the branch ends.
  std::vector<uint8_t> plain;
  std::array<uint8_t, 9> header{};
  std::span<const uint8_t> body;
  if (crypt) {
    auto u = crypt->Unwrap(packet);
    if (!u) return u.error();
    header = u->Header;
    out.PacketID = u->PacketID;
    out.Time = u->Time;
    plain = std::move(u->Plaintext);
    body = plain;
  } else {
    // Nine header bytes and at least the acknowledgement count.
    if (packet.size() < 10) return errorf("control packet too short");
    std::memcpy(header.data(), packet.data(), 9);
    body = packet.subspan(9);
  }
  uint8_t op = header[0] >> 3;
  if (!IsControlOpcode(op)) return errorf("opcode {} is not a control opcode", OpcodeName(op));
  auto b = DecodeControlPlain(op, body);
  if (!b) return b.error();
  ControlPacket& p = out.Packet;
  p.Op = static_cast<Opcode>(op);
  p.KeyID = header[0] & 7;
  std::memcpy(p.LocalSession.data(), header.data() + 1, 8);
  p.AckIDs = std::move(b->AckIDs);
  p.AckRemoteSession = b->AckRemoteSession;
  p.MessageID = b->MessageID;
  p.Payload = std::move(b->Payload);
  return out;
}

// ---- tls-crypt ----

std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key,
                                   std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL takes the digest name as a mutable char pointer, hence the cast; length 0 makes it
  // measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1) {
    // The parts are hashed in order as if joined, which spares callers from copying them into one
    // buffer.
    for (auto part : parts) EVP_MAC_update(ctx, part.data(), part.size());
    EVP_MAC_final(ctx, out.data(), &len, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

std::vector<uint8_t> aes256ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> data) {
  // Counter mode adds no padding and is its own inverse, so the output is as long as the input and
  // Unwrap decrypts with this same function. The key must hold 32 bytes and the IV 16.
  std::vector<uint8_t> out(data.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  if (!data.empty()) EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

Result<std::shared_ptr<TLSCrypt>> TLSCrypt::New(std::span<const uint8_t> key, bool client) {
  if (key.size() != 256) return errorf("invalid tls-crypt static key length {}, expected {}", key.size(), 256);
  auto t = std::make_shared<TLSCrypt>();
  const uint8_t* first = key.data();
  const uint8_t* second = key.data() + 128;
  // The two 128-byte halves serve one direction each. A client encrypts with the second and
  // decrypts with the first, a server the other way round, so each side's encrypting keys are the
  // other's decrypting keys. Within a half the cipher key starts at byte 0 and the HMAC key at
  // byte 64.
  const uint8_t* enc = client ? second : first;
  const uint8_t* dec = client ? first : second;
  std::memcpy(t->encryptCipherKey.data(), enc, 32);
  std::memcpy(t->encryptHMACKey.data(), enc + 64, 32);
  std::memcpy(t->decryptCipherKey.data(), dec, 32);
  std::memcpy(t->decryptHMACKey.data(), dec + 64, 32);
  return t;
}

Result<std::vector<uint8_t>> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                            std::span<const uint8_t> plaintext) const {
  if (header.size() != 9) return errorf("tls-crypt header must be 9 bytes");
  std::vector<uint8_t> out;
  out.reserve(17 + 32 + plaintext.size());
  out.insert(out.end(), header.begin(), header.end());
  put32(out, packetID);
  put32(out, time);
  // At this point out holds exactly the 17 bytes the tag covers besides the body: header 9, packet
  // id 4, time 4. The tag must be computed before anything more is appended.
  auto tag = hmacSHA256(encryptHMACKey, {std::span<const uint8_t>(out.data(), 17), plaintext});
  out.insert(out.end(), tag.begin(), tag.end());
  auto ct = aes256ctr(encryptCipherKey, std::span<const uint8_t>(tag.data(), 16), plaintext);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

Result<Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> packet) const {
  // Header, id, time and tag fill 17 + 32 = 49 bytes, the shortest packet accepted; its plaintext
  // is then empty.
  if (packet.size() <= 48) return errorf("tls-crypt packet too short");
  Unwrapped u;
  // The tag covers the plaintext, so decryption has to come first; nothing of the result may be
  // used until the comparison below succeeds.
  u.Plaintext = aes256ctr(decryptCipherKey, packet.subspan(17, 16), packet.subspan(49));
  auto expected = hmacSHA256(decryptHMACKey, {packet.subspan(0, 17), u.Plaintext});
  if (CRYPTO_memcmp(expected.data(), packet.data() + 17, 32) != 0) return errorf("tls-crypt authentication failed");
  std::memcpy(u.Header.data(), packet.data(), 9);
  u.PacketID = get32(packet.data() + 9);
  u.Time = get32(packet.data() + 13);
  return u;
}

bool ReplayFilter::Accept(uint32_t time, uint32_t id) {
  std::lock_guard l(mu_);
  // The first packet, or a newer time, starts a fresh window in which ids may begin low again.
  if (!seen_ || time > time_) {
    seen_ = true;
    time_ = time;
    highest_ = id;
    window_ = 1;
    return true;
  }
  if (time < time_) return false;
  if (id > highest_) {
    uint32_t d = id - highest_;
    // Bit d of the window stands for the id highest_ - d. With highest_ 10 and window 1, id 13
    // shifts by 3 and gives binary 1001, marking 13 and 10. A jump of 64 or more leaves no old id
    // in range, and shifting a 64-bit value that far is undefined, so the window restarts at 1.
    window_ = d < 64 ? (window_ << d) | 1 : 1;
    highest_ = id;
    return true;
  }
  uint32_t d = highest_ - id;
  // After 13 and 10, id 12 has d = 1, finds its bit clear and is accepted once; id 10 has d = 3
  // and is refused.
  if (d >= 64 || (window_ >> d & 1)) return false;
  window_ |= uint64_t{1} << d;
  return true;
}

}  // namespace krav::transport::openvpn
