// Port hopping: the server is reached on a list of ports; at each hop the
// client opens a fresh socket and sends to another port drawn at random,
// while QUIC above sees one unchanging remote address. Between two hops
// the previous socket still receives (late answers), then it closes.
// Datagrams may pass an obfuscation on the way (Salamander or Gecko).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "transport/hysteria2/obfs.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::transport::hysteria2 {

// What sits between QUIC and a socket: each QUIC packet out as one or
// more datagrams, each datagram in as a packet or nothing yet.
class PacketObfs {
 public:
  virtual ~PacketObfs() = default;
  // The datagrams of one packet in buf, their lengths in lens (both
  // replaced).
  virtual void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) = 0;
  // The same appended to buf and lens (a batch of packets built in one
  // buffer). The default goes through Encode.
  // Defined here, so the class has no key function and the packet readers
  // can be built without the hopping code (the fuzz targets).
  virtual void EncodeAppend(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) {
    thread_local std::vector<uint8_t> one;
    thread_local std::vector<size_t> oneLens;
    Encode(packet, one, oneLens);
    buf.insert(buf.end(), one.begin(), one.end());
    lens.insert(lens.end(), oneLens.begin(), oneLens.end());
  }
  // out may be the datagram's own bytes (decoded in place).
  virtual size_t Decode(std::span<const uint8_t> datagram, const AddrPort& source, std::span<uint8_t> out) = 0;
};
using PacketObfsPtr = std::shared_ptr<PacketObfs>;
PacketObfsPtr NewSalamanderObfs(std::string_view password);
PacketObfsPtr NewGeckoObfs(std::string_view password, GeckoSizes sizes);

// One socket with an obfuscation (the server's sockets, a client without
// hopping).
DatagramConnPtr NewObfsConn(DatagramConnPtr inner, PacketObfsPtr obfs);

// Spare buffers for obfuscated batches, one set per write in flight (a
// server socket's connections write at once).
class ObfsBatchBuffers {
 public:
  struct Set {
    std::vector<uint8_t> buf;
    std::vector<size_t> lens;
  };
  Set Take();
  void Give(Set s);

 private:
  std::mutex mu_;
  std::vector<Set> spare_;
};

// The ports of a list of ranges, each expanded in order.
struct HopOptions {
  IpAddr Server;
  std::vector<uint16_t> Ports;
  // Each hop comes after a time drawn in [MinInterval, MaxInterval].
  std::chrono::milliseconds MinInterval{30000}, MaxInterval{30000};
  // A fresh socket (through the owner's packet dialer).
  std::function<awaitable<Result<DatagramConnPtr>>()> Listen;
  PacketObfsPtr Obfs;  // may be null
};

class HopConn final : public DatagramConn, public std::enable_shared_from_this<HopConn> {
 public:
  static awaitable<Result<std::shared_ptr<HopConn>>> New(HopOptions o);
  ~HopConn() override;
  // Every datagram reports the first port's address as its source.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> ReadBatch(std::span<DatagramSlot> slots) override;
  // To the current port, whatever address is given.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<size_t>> WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to) override;
  Error Close() override;
  AddrPtr LocalAddr() const override;
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Runs a hop now (the hop task's step; tests call it too).
  awaitable<Status> Hop();
  uint16_t CurrentPort() const;
  int Hops() const;

 private:
  explicit HopConn(HopOptions o);
  void startReader(const DatagramConnPtr& c);
  static awaitable<void> hopLoop(std::weak_ptr<HopConn> weak, std::shared_ptr<AsyncSemaphore> stop,
                                 std::chrono::milliseconds min, std::chrono::milliseconds max);
  void pickPort();
  // The current socket and port to send to; null once closed.
  std::pair<DatagramConnPtr, AddrPtr> target();

  HopOptions opt_;
  AddrPtr reported_;
  mutable std::mutex mu_;
  DatagramConnPtr prev_, cur_;
  size_t index_ = 0;
  int hops_ = 0;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // emptied queue entries, kept for reuse
  ObfsBatchBuffers pool_;
  AsyncSemaphore ready_{0};
  std::shared_ptr<AsyncSemaphore> stop_ = std::make_shared<AsyncSemaphore>(0);
};
using HopConnPtr = std::shared_ptr<HopConn>;

}  // namespace krav::transport::hysteria2
