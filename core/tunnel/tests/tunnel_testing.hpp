// Shared pieces of the tunnel tests: waiting on coroutines, a proxy wrapper
// over the real built-in adapters with failure and hold hooks, a rule
// double, loopback echo servers and a log capture.
#pragma once

#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "common/async.hpp"
#include "common/log/log.hpp"
#include "net/conn/layers.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "tunnel/queue.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/log.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::tunnel::testing {

using namespace std::chrono_literals;

using testsupport::Await;
using testsupport::Get;
using testsupport::Start;

// A built-in adapter as the proxy table holds it, with hooks for tests.
class TestProxy final : public Proxy {
 public:
  explicit TestProxy(std::shared_ptr<ProxyAdapter> adapter, std::string name = {}, bool udp = true)
      : adapter_(std::move(adapter)), name_(name.empty() ? adapter_->Name() : std::move(name)), udp_(udp) {}

  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override {
    dials.fetch_add(1);
    if (failWith) co_return failWith;
    if (dialDelay > Clock::duration::zero()) co_await Sleep(dialDelay);
    auto c = co_await adapter_->DialContext(ctx, metadata);
    if (c.ok() && name_ != adapter_->Name()) (*c)->AppendToChains(*this);
    if (c.ok() && wrapDialed) co_return wrapDialed(*c);
    co_return c;
  }
  bool IsL3Protocol(const Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override {
    dials.fetch_add(1);
    if (hold) (void)co_await hold->Pop();
    if (failWith) co_return failWith;
    co_return co_await adapter_->ListenPacketContext(ctx, metadata);
  }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return name_; }
  ::krav::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  std::shared_ptr<ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<::krav::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string, const utils::IntRanges<uint16_t>&) override {
    co_return ErrNoSupport();
  }

  std::atomic<int> dials{0};
  Error failWith;                              // every dial fails with it when set
  std::shared_ptr<BoundedQueue<int>> hold;     // packet dials wait for an item when set
  Clock::duration dialDelay{};                 // stream dials take this long first
  std::function<ConnPtr(ConnPtr)> wrapDialed;  // a dialled stream is handed on through it when set

 private:
  std::shared_ptr<ProxyAdapter> adapter_;
  std::string name_;
  bool udp_;
};

// Matches by host (Domain), by address after asking for it (IPCIDR), by the
// address as it stands (SrcIPCIDR stands for a no-resolve address rule), or
// everything (Match).
class TestRule final : public Rule {
 public:
  TestRule(::krav::RuleType type, std::string payload, std::string target)
      : type_(type), payload_(std::move(payload)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) override {
    bool hit = false;
    switch (type_) {
      case ::krav::RuleType::Match: hit = true; break;
      case ::krav::RuleType::Domain: hit = m.Host == payload_; break;
      case ::krav::RuleType::IPCIDR:
        if (helper.ResolveIP) helper.ResolveIP();
        hit = m.DstIP.IsValid() && m.DstIP.String() == payload_;
        break;
      default: hit = m.DstIP.IsValid() && m.DstIP.String() == payload_; break;
    }
    matches.fetch_add(1);
    return {hit, target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return type_; }

  std::atomic<int> matches{0};

 private:
  ::krav::RuleType type_;
  std::string payload_;
  std::string target_;
};

inline RulePtr MakeRule(RuleType type, std::string payload, std::string target) {
  return std::make_shared<TestRule>(type, std::move(payload), std::move(target));
}

using testsupport::LogCapture;

using testsupport::TcpEcho;
using testsupport::UdpEcho;

inline awaitable<Error> NoWait(ContextPtr ctx, std::chrono::nanoseconds) {
  co_return ctx->Done() ? ctx->Err() : Error();
}

// The built-in proxies of a loaded configuration, GLOBAL standing for a
// group that chose REJECT.
inline ProxyTable BuiltIns() {
  namespace ob = adapter::outbound;
  ProxyTable t;
  t["DIRECT"] = std::make_shared<TestProxy>(ob::NewDirect());
  t["REJECT"] = std::make_shared<TestProxy>(ob::NewReject());
  t["PASS"] = std::make_shared<TestProxy>(ob::NewPass());
  t["GLOBAL"] = std::make_shared<TestProxy>(ob::NewReject(), "GLOBAL");
  return t;
}

// A fresh tunnel state: running, rule mode, the built-ins, no waits between
// dial attempts.
inline void ResetTunnel(RuleList rules) {
  OnRunning();
  SetMode(TunnelMode::Rule);
  SetFindProcessMode(::krav::FindProcessMode::Strict);
  UpdateProxies(BuiltIns(), {});
  UpdateRules(std::move(rules), {}, {});
  SetRetrySleeper(NoWait);
  SetHosts(nullptr);
  SetResolverEnhancer(nullptr);
}

// Hands an inbound connection to the tunnel, as a listener does; true once
// the tunnel is done with it.
inline awaitable<bool> Handle(StreamConnPtr inbound, Metadata m) {
  co_await Tunnel()->HandleTCPConn(std::move(inbound), std::move(m));
  co_return true;
}

}  // namespace krav::tunnel::testing
