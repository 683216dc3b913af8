// OpenVPN data packets: AEAD (AES-GCM, ChaCha20-Poly1305; the implicit IV
// from the HMAC key slot, the tag before the ciphertext) and CBC (AES-CBC
// with an HMAC over IV and ciphertext), their replay window, and the LZO
// compression framing. Plain code, no I/O.
#pragma once

#include "common/result.hpp"
#include "transport/openvpn/codec.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::openvpn {

struct KeyMaterial {
  std::vector<uint8_t> SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint8_t kLZONotCompressed = 0xFA;
inline constexpr uint8_t kLZOCompressed = 0x66;

class DataChannel {
 public:
  static Result<std::shared_ptr<DataChannel>> New(const KeyMaterial& keys, std::string_view cipher,
                                                  std::string_view auth, uint32_t peerID, uint8_t keyID = 0);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // A new packet; the plaintext is not changed.
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext);
  // Opens packet in place; the plaintext is a view into it.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);

  uint8_t KeyID() const { return keyID_; }
  bool AEAD() const { return aead_; }
  // Packet ids used so far.
  uint32_t SentPackets() const { return sendPacketID_.load(std::memory_order_relaxed); }
  const std::vector<uint8_t>& Header() const { return header_; }
  // Tests: the next id to send is last + 1.
  void SetLastPacketID(uint32_t last) { sendPacketID_.store(last); }

  struct Dir;

 private:
  DataChannel() = default;
  Status acceptPacketID(uint32_t id);
  Status fillCBCIV(uint8_t* out, size_t n);

  bool aead_ = false;
  std::unique_ptr<Dir> send_, recv_;
  size_t authSize_ = 0;
  uint8_t keyID_ = 0;
  uint32_t peerID_ = kNoPeerID;
  std::vector<uint8_t> header_;
  std::atomic<uint32_t> sendPacketID_{0};
  std::mutex mu_;  // the replay state
  uint32_t recvHighest_ = 0;
  uint64_t recvWindow_ = 0;
  bool recvSeen_ = false;
  std::mutex randMu_;
  std::vector<uint8_t> randBuf_;
  size_t randOffset_ = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// The header length of a received data packet (1 or 4), or why it is none.
Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> pkcs7Unpad(std::span<const uint8_t> data, size_t block);
// The LZO framing of a received plaintext; output at most 65,535 bytes.
Result<std::vector<uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> plaintext);

}  // namespace krav::transport::openvpn
