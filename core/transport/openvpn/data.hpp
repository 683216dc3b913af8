// The OpenVPN data plane: the cryptographic framing of data packets (AEAD:
// AES-GCM or ChaCha20-Poly1305 with the implicit IV from the HMAC key slot;
// CBC: AES-CBC with an HMAC over IV and ciphertext), the demultiplexer that
// splits what arrives from the server into control and data packets, and
// the LZO compression framing.
#pragma once

#include "common/async.hpp"
#include "transport/openvpn/control.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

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

// A bounded queue of packets with waiting on both ends.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : space_(capacity), items_(0) {}
  awaitable<Status> Push(ContextPtr ctx, std::vector<uint8_t> p);
  // False when full or closed (the packet stays with the caller).
  bool TryPush(std::vector<uint8_t>& p);
  awaitable<Result<std::vector<uint8_t>>> Pop(ContextPtr ctx);
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
  AsyncSemaphore space_, items_;
};

// The one reader of the link: control packets to one queue, everything else
// to the data queue. The data queue holds the link back when full; a full
// control queue drops (the control channel retransmits), so it never stops
// data. As a PacketIO its reads are the control packets.
class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  explicit PacketMux(PacketIOPtr io, size_t controlCap = kControlQueue, size_t dataCap = kDataQueue);
  awaitable<void> Run(ContextPtr ctx);
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override;
  awaitable<Result<std::vector<uint8_t>>> ReadDataPacket(ContextPtr ctx);
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override;
  Error Close() override;
  AddrPtr LocalAddr() const override { return io_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return io_->RemoteAddr(); }
  bool Closed() const { return closed_.load(); }
  // Control packets dropped on a full queue.
  uint64_t ControlDropped() const { return controlDropped_.load(); }

 private:
  PacketIOPtr io_;
  PacketQueue control_, data_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> controlDropped_{0};
};
using PacketMuxPtr = std::shared_ptr<PacketMux>;

}  // namespace krav::transport::openvpn
