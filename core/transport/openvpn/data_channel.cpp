/*
 * Seals and opens OpenVPN data packets with one cipher context per direction. New checks the keys,
 * builds both directions and fixes the packet header that Encrypt copies to the front of its
 * packets. Encrypt claims a fresh packet id first, then takes the AEAD or the CBC plus HMAC path;
 * Decrypt authenticates, decrypts in place, and only then gives the id to the replay window. The
 * send counter is atomic, while the replay window, the random buffer, the ciphers and the HMAC
 * pools each have their own lock. The LZO framing is a separate step on the plaintext that Encrypt
 * and Decrypt do not call.
 */
#include "transport/openvpn/data_channel.hpp"

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace krav::transport::openvpn {

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kRandBufSize = 32768;
constexpr size_t kLZOMaxOutput = 65535;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const EVP_CIPHER* aesGCM(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}
// The key length picks the AES size, which is why the plain name AES-CBC works too. A null result
// means a length AES does not have, and newCipher turns it into an error.
const EVP_CIPHER* aesCBC(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

bool isAEADName(std::string_view c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}
bool isCBCName(std::string_view c) {
  return c == "AES-CBC" || c == "AES-128-CBC" || c == "AES-192-CBC" || c == "AES-256-CBC";
}

struct Digest {
  const char* name;
  size_t size;
};
// The size is the full digest length. It sets both the HMAC field in the packet and how many key
// bytes New takes, so it must match what OpenSSL produces for that name; mac fails if it differs.
Result<Digest> newDataChannelAuth(std::string_view auth) {
  if (auth == "MD5") return Digest{"MD5", 16};
  if (auth == "SHA1") return Digest{"SHA1", 20};
  if (auth == "SHA256") return Digest{"SHA256", 32};
  if (auth == "SHA384") return Digest{"SHA384", 48};
  if (auth == "SHA512") return Digest{"SHA512", 64};
  return errorf("unsupported openvpn auth \"{}\"", auth);
}

}  // namespace

// One direction's cipher state; each direction has one user at a time in
// practice, the lock only keeps a second one safe.
struct DataChannel::Dir {
  std::mutex mu;
  // Keyed once by newCipher; each packet then sets only its IV. A context holds one operation at a
  // time, so mu must be held from that init to the last call for the packet.
  EVP_CIPHER_CTX* cipher = nullptr;
  // The first four bytes stay zero here and are overwritten by the packet id in each copy; the
  // other eight come from the HMAC key slot.
  std::array<uint8_t, 12> implicitIV{};
  // CBC: a keyed HMAC to copy and the ready copies.
  EVP_MAC_CTX* macTemplate = nullptr;
  // Guards only the pool, so HMACs can be computed without holding mu and several can run at once.
  std::mutex poolMu;
  std::vector<EVP_MAC_CTX*> pool;

  ~Dir() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(macTemplate);
    for (auto* m : pool) EVP_MAC_CTX_free(m);
  }
  // Gives the caller a context of its own, from the pool or as a new copy of the template. The
  // template itself never computes anything. The result is null when the copy fails; otherwise it
  // must go back through giveMAC.
  EVP_MAC_CTX* takeMAC() {
    {
      std::lock_guard l(poolMu);
      if (!pool.empty()) {
        EVP_MAC_CTX* m = pool.back();
        pool.pop_back();
        return m;
      }
    }
    return EVP_MAC_CTX_dup(macTemplate);
  }
  void giveMAC(EVP_MAC_CTX* m) {
    std::lock_guard l(poolMu);
    pool.push_back(m);
  }
  // HMAC of data into out (the digest's size).
  bool mac(std::span<const uint8_t> data, uint8_t* out, size_t size) {
    EVP_MAC_CTX* m = takeMAC();
    if (!m) return false;
    size_t len = 0;
    // Init with a null key restarts HMAC under the key already in the context. That is what makes
    // a used or half-finished context from the pool fit for the next packet.
    bool ok = EVP_MAC_init(m, nullptr, 0, nullptr) == 1 && EVP_MAC_update(m, data.data(), data.size()) == 1 &&
              EVP_MAC_final(m, out, &len, size) == 1 && len == size;
    giveMAC(m);
    return ok;
  }
};

// Defaulted here because Dir is complete only in this file, and unique_ptr needs the full type to
// delete it.
DataChannel::~DataChannel() = default;

namespace {

// The caller owns the returned context. The key is set now and the IV left out, so later inits can
// pass a null key and keep this one.
Result<EVP_CIPHER_CTX*> newCipher(std::string_view name, std::span<const uint8_t> key, bool encrypt) {
  const EVP_CIPHER* c = nullptr;
  if (name == "CHACHA20-POLY1305") {
    if (key.size() != 32) return errorf("chacha20poly1305: bad key length");
    c = EVP_chacha20_poly1305();
  } else if (isAEADName(name)) {
    c = aesGCM(key.size());
    if (!c) return errorf("crypto/aes: invalid key size {}", key.size());
  } else if (isCBCName(name)) {
    c = aesCBC(key.size());
    if (!c) return errorf("crypto/aes: invalid key size {}", key.size());
  } else {
    return errorf("unsupported openvpn cipher \"{}\"", name);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return errorf("cipher setup failed");
  }
  // The CBC paths add and check padding themselves and never call a Final function. With OpenSSL's
  // own padding on, decryption would hold back the last block. The AEAD ciphers do not pad, so
  // nothing changes for them.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

EVP_MAC_CTX* newMAC(const char* digest, std::span<const uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The context keeps its own reference to the algorithm, so this one can be released at once.
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<DataChannel>> DataChannel::New(const KeyMaterial& keys, std::string_view cipher,
                                                      std::string_view auth, uint32_t peerID, uint8_t keyID) {
  // The constructor is private, so make_shared cannot be used. Each context is stored in its Dir
  // as soon as it exists, and any early return below then frees it through the Dir destructor.
  std::shared_ptr<DataChannel> d(new DataChannel());
  d->send_ = std::make_unique<Dir>();
  d->recv_ = std::make_unique<Dir>();
  d->aead_ = isAEADName(cipher);
  auto s = newCipher(cipher, keys.SendCipherKey, true);
  if (!s) return wrapf(s.error(), "create send cipher: {}", s.error());
  d->send_->cipher = *s;
  auto r = newCipher(cipher, keys.RecvCipherKey, false);
  if (!r) return wrapf(r.error(), "create recv cipher: {}", r.error());
  d->recv_->cipher = *r;
  if (d->aead_) {
    if (keys.SendHMACKey.size() < 8 || keys.RecvHMACKey.size() < 8)
      return errorf("openvpn implicit IV keys are too short");
    // Fills nonce bytes 4 to 11. With AEAD the HMAC slots serve only for this, and auth is not
    // looked at.
    std::memcpy(d->send_->implicitIV.data() + 4, keys.SendHMACKey.data(), 8);
    std::memcpy(d->recv_->implicitIV.data() + 4, keys.RecvHMACKey.data(), 8);
  } else {
    auto digest = newDataChannelAuth(auth);
    if (!digest) return digest.error();
    d->authSize_ = digest->size;
    if (keys.SendHMACKey.size() < d->authSize_ || keys.RecvHMACKey.size() < d->authSize_)
      return errorf("openvpn HMAC keys are too short");
    // Only the first authSize_ bytes of the slot key the HMAC, for example 20 of 64 for SHA1.
    d->send_->macTemplate = newMAC(digest->name, std::span(keys.SendHMACKey).first(d->authSize_));
    d->recv_->macTemplate = newMAC(digest->name, std::span(keys.RecvHMACKey).first(d->authSize_));
    if (!d->send_->macTemplate || !d->recv_->macTemplate) return errorf("openvpn HMAC setup failed");
  }
  // The key id has three bits in the first header byte; a larger value would spill into the opcode
  // above it.
  d->keyID_ = keyID & 7;
  d->peerID_ = peerID;
  if (peerID == kNoPeerID) {
    d->header_ = {static_cast<uint8_t>(6 << 3 | d->keyID_)};
  } else {
    // Opcode 9 carries a 24-bit peer id, high byte first. Key id 1 and peer id 5 give 49 00 00 05
    // in hex; without a peer id the header is the single byte 31, opcode 6.
    d->header_ = {static_cast<uint8_t>(9 << 3 | d->keyID_), static_cast<uint8_t>(peerID >> 16),
                  static_cast<uint8_t>(peerID >> 8), static_cast<uint8_t>(peerID)};
  }
  return d;
}

// Hands out random bytes from a buffer filled in bulk, using each byte once. One fill of 32768
// bytes serves 2048 IVs of 16 bytes.
Status DataChannel::fillCBCIV(uint8_t* out, size_t n) {
  std::lock_guard l(randMu_);
  while (n > 0) {
    if (randBuf_.empty() || randOffset_ == randBuf_.size()) {
      randBuf_.resize(kRandBufSize);
      if (RAND_bytes(randBuf_.data(), static_cast<int>(randBuf_.size())) != 1) {
        // An emptied buffer forces a refill on the next call; otherwise the zeros left by resize
        // could go out as IVs.
        randBuf_.clear();
        return errorf("crypto/rand: random source failed");
      }
      randOffset_ = 0;
    }
    size_t take = std::min(n, randBuf_.size() - randOffset_);
    std::memcpy(out, randBuf_.data() + randOffset_, take);
    randOffset_ += take;
    out += take;
    n -= take;
  }
  return Status();
}

Result<std::vector<uint8_t>> DataChannel::Encrypt(std::span<const uint8_t> plaintext) {
  uint32_t last = sendPacketID_.load(std::memory_order_relaxed);
  do {
    // The counter never wraps: a nonce would repeat.
    if (last == 0xFFFFFFFFu) return errorf("openvpn data channel packet ids exhausted");
  } while (!sendPacketID_.compare_exchange_weak(last, last + 1, std::memory_order_relaxed));
  const uint32_t id = last + 1;
  const size_t h = header_.size();
  Dir& d = *send_;
  if (aead_) {
    // Layout is header, 4-byte id, 16-byte tag, ciphertext, so the ciphertext starts at h + 20.
    // Header and id are authenticated but sent in clear.
    std::vector<uint8_t> out(h + 4 + kTagSize + plaintext.size());
    std::memcpy(out.data(), header_.data(), h);
    put32(out.data() + h, id);
    std::array<uint8_t, 12> nonce = d.implicitIV;
    put32(nonce.data(), id);
    int n = 0;
    std::lock_guard l(d.mu);
    if (EVP_EncryptInit_ex(d.cipher, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(d.cipher, nullptr, &n, out.data(), static_cast<int>(h + 4)) != 1 ||
        (!plaintext.empty() && EVP_EncryptUpdate(d.cipher, out.data() + h + 20, &n, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(d.cipher, out.data() + h + 20 + plaintext.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(d.cipher, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + h + 4) != 1)
      return errorf("openvpn data channel seal failed");
    return out;
  }
  const size_t a = authSize_;
  const size_t inner = 4 + plaintext.size();
  // Padding is 1 to 16 bytes and never absent. A 10-byte plaintext makes inner 14 and pad 2; a
  // 12-byte one makes inner 16 and pad 16, a whole extra block.
  const size_t pad = 16 - inner % 16;
  std::vector<uint8_t> out(h + a + 16 + inner + pad);
  std::memcpy(out.data(), header_.data(), h);
  uint8_t* iv = out.data() + h + a;
  if (Status s = fillCBCIV(iv, 16); !s.ok()) return s.error();
  uint8_t* body = iv + 16;
  put32(body, id);
  if (!plaintext.empty()) std::memcpy(body + 4, plaintext.data(), plaintext.size());
  std::memset(body + inner, static_cast<int>(pad), pad);
  int n = 0;
  {
    std::lock_guard l(d.mu);
    if (EVP_EncryptInit_ex(d.cipher, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(d.cipher, body, &n, body, static_cast<int>(inner + pad)) != 1)
      return errorf("openvpn data channel encryption failed");
  }
  // The HMAC comes after encryption because it covers the IV and the ciphertext. It needs no
  // cipher lock, as the context comes from the pool.
  if (!d.mac(std::span<const uint8_t>(iv, 16 + inner + pad), out.data() + h, a))
    return errorf("openvpn data channel HMAC failed");
  return out;
}

Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet) {
  if (packet.empty()) return errorf("empty openvpn data packet");
  // The opcode is the upper five bits and the key id the lower three, so 0x49 is opcode 9 with key
  // id 1.
  uint8_t op = packet[0] >> 3;
  if (op == 6) return size_t{1};
  if (op == 9) {
    if (packet.size() < 4) return errorf("openvpn P_DATA_V2 packet missing peer id");
    return size_t{4};
  }
  return errorf("not an openvpn data packet: {}", OpcodeName(op));
}

// Bit k of the window stands for id recvHighest_ - k. From highest 100 and window 1, id 103 gives
// binary 1001; id 101 then sets bit 2 for 1101, and a second 101 is refused. Call it only for
// authenticated packets, or a forged id could push the window past real ones.
Status DataChannel::acceptPacketID(uint32_t id) {
  std::lock_guard l(mu_);
  if (!recvSeen_) {
    recvHighest_ = id;
    recvWindow_ = 1;
    recvSeen_ = true;
    return Status();
  }
  if (id > recvHighest_) {
    uint32_t d = id - recvHighest_;
    // A jump of 64 or more leaves nothing of the old window, and shifting a 64-bit value that far
    // is undefined, hence the reset to 1.
    recvWindow_ = d < 64 ? (recvWindow_ << d) | 1 : 1;
    recvHighest_ = id;
    return Status();
  }
  uint32_t d = recvHighest_ - id;
  if (d >= 64 || (recvWindow_ >> d & 1)) return errorf("openvpn replayed data packet id {}", id);
  recvWindow_ |= uint64_t{1} << d;
  return Status();
}

// Returns a copy without the padding; block must not be zero. With block 16, 14 bytes followed by
// 02 02 give back the 14 bytes, while 03 02 at the end is refused.
Result<std::vector<uint8_t>> pkcs7Unpad(std::span<const uint8_t> data, size_t block) {
  if (data.empty() || data.size() % block != 0) return errorf("invalid openvpn CBC padding length");
  size_t p = data.back();
  if (p == 0 || p > block || p > data.size()) return errorf("invalid openvpn CBC padding");
  for (size_t i = data.size() - p; i < data.size(); ++i)
    if (data[i] != p) return errorf("invalid openvpn CBC padding");
  return std::vector<uint8_t>(data.begin(), data.end() - static_cast<ptrdiff_t>(p));
}

Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto hs = dataPacketHeaderSize(packet);
  if (!hs) return hs.error();
  const size_t h = *hs;
  Dir& d = *recv_;
  if (aead_) {
    // Id and tag take 20 bytes, and at least one byte of ciphertext must follow.
    if (packet.size() < h + 21) return errorf("openvpn data packet too short");
    const uint32_t id = get32(packet.data() + h);
    std::array<uint8_t, 12> nonce = d.implicitIV;
    put32(nonce.data(), id);
    uint8_t* ct = packet.data() + h + 20;
    const size_t n = packet.size() - h - 20;
    int len = 0;
    {
      std::lock_guard l(d.mu);
      // The ciphertext is overwritten before the tag is checked in the final call, so after an
      // error the packet's contents are no longer usable.
      if (EVP_DecryptInit_ex(d.cipher, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
          EVP_DecryptUpdate(d.cipher, nullptr, &len, packet.data(), static_cast<int>(h + 4)) != 1 ||
          EVP_DecryptUpdate(d.cipher, ct, &len, ct, static_cast<int>(n)) != 1 ||
          EVP_CIPHER_CTX_ctrl(d.cipher, EVP_CTRL_AEAD_SET_TAG, kTagSize, packet.data() + h + 4) != 1 ||
          EVP_DecryptFinal_ex(d.cipher, ct + n, &len) != 1)
        return errorf("cipher: message authentication failed");
    }
    // The id counts as seen only after the tag has matched.
    if (Status s = acceptPacketID(id); !s.ok()) return s.error();
    return std::span<uint8_t>(ct, n);
  }
  const size_t a = authSize_;
  if (packet.size() < h + a + 32) return errorf("openvpn CBC data packet too short");
  std::array<uint8_t, 64> want{};
  // Checked before any decryption, so a packet that fails here is left unchanged. The comparison
  // takes the same time wherever the bytes differ. want has room for the largest digest, the 64
  // bytes of SHA512.
  if (!d.mac(packet.subspan(h + a), want.data(), a) || CRYPTO_memcmp(want.data(), packet.data() + h, a) != 0)
    return errorf("openvpn CBC data packet HMAC authentication failed");
  uint8_t* iv = packet.data() + h + a;
  uint8_t* body = iv + 16;
  const size_t n = packet.size() - h - a - 16;
  if (n == 0 || n % 16 != 0) return errorf("invalid openvpn CBC ciphertext length");
  int len = 0;
  {
    std::lock_guard l(d.mu);
    if (EVP_DecryptInit_ex(d.cipher, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(d.cipher, body, &len, body, static_cast<int>(n)) != 1)
      return errorf("openvpn CBC decryption failed");
  }
  size_t p = body[n - 1];
  if (p == 0 || p > 16 || p > n) return errorf("invalid openvpn CBC padding");
  for (size_t i = n - p; i < n; ++i)
    if (body[i] != p) return errorf("invalid openvpn CBC padding");
  const size_t plain = n - p;
  if (plain < 4) return errorf("openvpn CBC plaintext missing packet id");
  // In CBC mode the id is inside the ciphertext, so it can be read only after decryption and the
  // padding check.
  if (Status s = acceptPacketID(get32(body)); !s.ok()) return s.error();
  return std::span<uint8_t>(body + 4, plain - 4);
}

Result<std::vector<uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> in) {
  // Runs lzo_init once, on the first call, and keeps the outcome. Uncompressed frames are still
  // accepted if it failed.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (in.empty()) return errorf("lzo decompression failed");
  if (in[0] == kLZONotCompressed) return std::vector<uint8_t>(in.begin() + 1, in.end());
  if (in[0] != kLZOCompressed || !ready) return errorf("lzo decompression failed");
  if (in.size() == 1) return std::vector<uint8_t>();
  std::vector<uint8_t> out(kLZOMaxOutput);
  // Passes in the room available and gets back the bytes written. Output that does not fit is an
  // error, not a shortened result.
  lzo_uint outLen = out.size();
  int rc = lzo1x_decompress_safe(in.data() + 1, in.size() - 1, out.data(), &outLen, nullptr);
  if (rc != LZO_E_OK) return errorf("lzo decompression failed");
  out.resize(outLen);
  return out;
}

}  // namespace krav::transport::openvpn
