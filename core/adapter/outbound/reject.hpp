// REJECT, REJECT-DROP, and the rule targets PASS and PASS-RULE: adapters that
// never fail to connect and whose connections carry nothing.
//
// A REJECT stream ends every read and write at once; a REJECT-DROP stream
// holds a buffer read for 60 s before it ends, so the client sees no answer
// and a close only after that time.
#pragma once

#include "adapter/outbound/base.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace krav::adapter::outbound {

// How long a REJECT-DROP stream stays silent.
inline constexpr std::chrono::seconds kDropHold{60};

// The wait of a REJECT-DROP buffer read; tests hand in their own.
using DropSleeper = std::function<awaitable<void>(Clock::duration d)>;

class Reject final : public Base {
 public:
  // sleeper: null waits on the runtime's timer.
  Reject(BaseOption option, bool drop, DropSleeper sleeper = nullptr);

  // Never fails.
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  // Never fails; an unset destination IP becomes 0.0.0.0 first.
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // An unset destination IP becomes 0.0.0.0.
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;

  bool Drop() const { return drop; }

 private:
  bool drop;
  DropSleeper sleeper;
};

// A `proxies` entry of type reject: only its name is used.
struct RejectOption {
  BasicOption Basic;
  std::string Name;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
  }
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop(DropSleeper sleeper = nullptr);
// The rule targets; their id is all zero.
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

// The REJECT stream: every read and write ends at once.
class nopConn : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
};

// The REJECT-DROP stream: as nopConn, but a buffer read waits first.
class dropConn final : public nopConn {
 public:
  explicit dropConn(DropSleeper sleeper) : sleeper_(std::move(sleeper)) {}

  // Waits kDropHold (not cut short by deadlines or Close), then the end.
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;

 private:
  DropSleeper sleeper_;
};

// The REJECT packet connection: writes vanish, reads end at once.
class nopPacketConn final : public DatagramConn {
 public:
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return Error(); }
  // UDP 0.0.0.0:0.
  AddrPtr LocalAddr() const override;
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

}  // namespace krav::adapter::outbound
