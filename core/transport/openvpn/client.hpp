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
#include "transport/openvpn/messages.hpp"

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

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Logger = std::function<void(const std::string& line)>;

  // The link's reader runs on strand (a fresh one of the shared pool when
  // empty); the data loops of its user may join it there.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io,
                                             Executor strand = {});
  const Executor& Strand() const { return strand_; }
  ~Client();

  awaitable<Result<PushReply>> Handshake(ContextPtr ctx);
  awaitable<Status> WriteDataPacket(ContextPtr ctx, std::span<const uint8_t> packet, bool compress);
  // Several at once, sent together.
  awaitable<Status> WriteDataPackets(ContextPtr ctx, std::span<const std::vector<uint8_t>> packets, bool compress);
  awaitable<Result<std::vector<uint8_t>>> ReadIPPacket(ContextPtr ctx);
  // From now on every IP packet goes to deliver, on the link's reader, and
  // ReadIPPacket only tells when the link has ended.
  void SetDeliver(std::function<void(std::span<const uint8_t>)> deliver);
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
  bool open(std::vector<uint8_t>& packet, std::vector<uint8_t>& spare, std::span<const uint8_t>& out);
  std::shared_ptr<Key> keyByID(uint8_t id) const;
  void retire(uint8_t id);
  void warn(const std::string& line) const;

  std::shared_ptr<const ClientConfig> config_;
  PacketMuxPtr mux_;
  Executor strand_;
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
