// A userspace WireGuard engine: the Noise IKpsk2 handshake as initiator and
// responder, cookie replies under load, transport messages with a replay
// window, the protocol's timers and cryptokey routing by allowed IPs. It is
// configured only through the cross-platform configuration text ("set"
// lines, IpcSet).
//
// The engine does no I/O itself: messages go out through Hooks::send (the
// transport binding), decrypted packets through Hooks::deliver (the stack
// device). It is called from any task; one lock guards its state, and the
// hooks run after the lock is released, so they may call back in.
#pragma once

#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "transport/wireguard/noise.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::wireguard {

inline constexpr uint8_t kMessageInitiation = 1;
inline constexpr uint8_t kMessageResponse = 2;
inline constexpr uint8_t kMessageCookieReply = 3;
inline constexpr uint8_t kMessageTransport = 4;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
// The smallest transport message: the header and an empty payload's tag.
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;

// The protocol's timing constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// A sliding window of 2048 counters against replays.
class ReplayWindow {
 public:
  // Whether counter is new (and then marks it).
  bool Accept(uint64_t counter);
  void Reset();

 private:
  static constexpr size_t kWords = 32;
  static constexpr uint64_t kBits = kWords * 64;
  uint64_t last_ = 0;
  bool any_ = false;
  uint64_t bitmap_[kWords] = {};
};

// Per-peer state shown to tests and to the adapter's logs.
struct PeerStats {
  Key publicKey{};
  AddrPort endpoint;
  uint64_t rxBytes = 0, txBytes = 0;
  uint64_t handshakes = 0;            // completed
  uint64_t initiationsSent = 0;
  uint64_t cookiesReceived = 0;
  uint16_t persistentKeepalive = 0;
  bool hasKeypair = false;            // a current keypair that may send
};

class Device {
 public:
  struct Hooks {
    std::function<void(std::vector<uint8_t> message, const AddrPort& to)> send;
    std::function<void(std::span<const uint8_t> packet)> deliver;
    std::function<void(const std::string& line)> verbose;
    std::function<void(const std::string& line)> error;
  };
  using Now = std::function<TimePoint()>;
  using WallNow = std::function<std::chrono::system_clock::time_point()>;

  // now and wall default to the clocks; tests inject their own.
  explicit Device(Hooks hooks, Now now = nullptr, WallNow wall = nullptr);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "set" lines ("key=value\n"...). Errors name the key, never a value.
  Error IpcSet(std::string_view text);
  // The interface is up: persistent keep-alives start, packets flow.
  void Up();
  void Close();

  // One IP packet from the stack, to the peer its destination routes to.
  void Write(std::span<const uint8_t> packet);
  // One message from the transport.
  void Receive(std::span<const uint8_t> message, const AddrPort& from);
  // Runs the timers due by now(); the owner calls it a few times a second.
  void Tick();

  std::vector<PeerStats> Peers() const;
  Key LocalPublicKey() const;
  // Responder under load: initiations need a valid mac2 or get a cookie
  // reply. By default it is on while more than the limit of initiations
  // came within the last second.
  void SetLoadLimit(size_t initiationsPerSecond);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace krav::transport::wireguard
