// One OpenVPN connection of the core's client: the key method 2 handshake in
// TLS mode (hard reset, TLS over the reliable control channel, the key
// records, the data keys from OpenVPN's PRF, the push request and reply),
// then IP packets through the data channel. The server's soft resets, and
// our own before the packet counter runs out, renegotiate on the next key id
// over the same control channel; the old key keeps receiving until the new
// one carries data.
#pragma once

#include "common/async.hpp"
#include "common/netip.hpp"
#include "transport/openvpn/config.hpp"
#include "transport/openvpn/control.hpp"
#include "transport/openvpn/data.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::component::tls {
class TLSConn;
}

namespace krav::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;

  Result<std::vector<uint8_t>> MarshalClient() const;
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
// consumed, when given, gets the record's length.
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b, size_t* consumed = nullptr);
struct OpenVPNString {
  std::string text;
  size_t next = 0;
};
Result<OpenVPNString> readOpenVPNString(std::span<const uint8_t> b, size_t offset);
const Error& ErrOpenVPNStringTruncated();

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLen, const KeySource2& sources, const SessionID& own,
                                            const SessionID& server);
// TLS 1.0's PRF (P_MD5 xor P_SHA-1), as OpenVPN keys its data channel.
Result<std::vector<uint8_t>> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                        std::initializer_list<std::span<const uint8_t>> seed, size_t length);

struct PushReply {
  std::string Raw;
  std::vector<IpPrefix> Prefixes;
  std::vector<IpPrefix> Routes;
  std::vector<IpAddr> DNS;
  uint32_t PeerID = kNoPeerID;
  bool Redirect = false;
  bool BlockIPv6 = false;
};

Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
Result<IpPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask);
Result<IpPrefix> parseIPv4Route(std::string_view network, std::string_view mask);
bool ipv4MaskSize(std::string_view mask, int& bits);

// The OpenVPN keep-alive message, the whole plaintext of a data packet.
extern const std::array<uint8_t, 16> kPingMessage;

// Monotonic nanoseconds since the package's time base (start-up less an
// hour), as lastSend and lastReceive hold them.
int64_t MonoNanos();

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Logger = std::function<void(const std::string& line)>;

  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io);
  ~Client();

  awaitable<Result<PushReply>> Handshake(ContextPtr ctx);
  awaitable<Status> WriteDataPacket(ContextPtr ctx, std::span<const uint8_t> packet, bool compress);
  awaitable<Result<std::vector<uint8_t>>> ReadIPPacket(ContextPtr ctx);
  Error Close();

  int64_t LastSendNano() const { return lastSendNano_.load(); }
  int64_t LastReceiveNano() const { return lastReceiveNano_.load(); }
  // Warnings of a running tunnel (renegotiation failures).
  void SetWarningLog(Logger l) { warn_ = std::move(l); }
  // A renegotiation starts once this many packets went out under one key.
  void SetRenegotiateAfter(uint32_t packets) { renegotiateAfter_ = packets; }
  // Completed renegotiations and the current sending key id (tests).
  uint32_t Renegotiations() const { return renegotiations_.load(); }
  uint8_t SendKeyID() const;
  const PacketMuxPtr& Mux() const { return mux_; }
  const SessionID& LocalSession() const { return session_->local; }

  struct Key;

 private:
  Client() = default;
  awaitable<void> dispatch(ContextPtr ctx);
  awaitable<void> retransmitLoop(ContextPtr ctx);
  awaitable<void> controlLoop(std::shared_ptr<Key> key);
  awaitable<Status> waitServerReset(ContextPtr ctx);
  Result<std::shared_ptr<component::tls::TLSConn>> newTLS(const std::shared_ptr<Key>& key);
  awaitable<Status> exchangeKeys(ContextPtr ctx, const std::shared_ptr<Key>& key);
  awaitable<Result<PushReply>> readPushReply(ContextPtr ctx, const std::shared_ptr<Key>& key);
  awaitable<void> renegotiate(std::shared_ptr<Key> key, bool ours);
  void startRenegotiation(uint8_t keyID, bool ours);
  std::shared_ptr<Key> newKey(uint8_t id);
  std::shared_ptr<Key> keyByID(uint8_t id) const;
  void retire(uint8_t id);
  void warn(const std::string& line) const;

  std::shared_ptr<const ClientConfig> config_;
  PacketMuxPtr mux_;
  ControlSessionPtr session_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  bool udp_ = true;
  mutable std::mutex keysMu_;
  std::array<std::shared_ptr<Key>, 8> keys_;
  uint8_t sendKey_ = 0;
  bool renegotiating_ = false;
  bool established_ = false;
  PushReply push_;
  AsyncSemaphore writeSem_{1};
  std::atomic<int64_t> lastSendNano_{0}, lastReceiveNano_{0};
  std::atomic<uint32_t> renegotiations_{0};
  uint32_t renegotiateAfter_ = 0xFF000000u;
  std::atomic<bool> closed_{false};
  Logger warn_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace krav::transport::openvpn
