// Test support of the provider tests: a Proxy whose URL test only waits and
// records, so runs, filters and concurrency can be counted.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/constant.hpp"
#include "common/structure/value.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::testsupport {

// Shared by every fake of one test: tests in flight and their peak.
struct TestCounters {
  std::atomic<int> inFlight{0};
  std::atomic<int> peak{0};
  std::atomic<int> total{0};
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> testedByURL;  // url -> proxy names

  std::vector<std::string> Tested(const std::string& url) {
    std::lock_guard l(mu);
    auto v = testedByURL[url];
    std::sort(v.begin(), v.end());
    return v;
  }
};

class FakeProxy final : public Proxy {
 public:
  FakeProxy(std::string name, std::shared_ptr<TestCounters> counters, std::chrono::milliseconds delay,
            AdapterType type = AdapterType::Socks5)
      : name_(std::move(name)), counters_(std::move(counters)), delay_(delay), type_(type) {}

  std::string Addr() const override { return "127.0.0.1:1"; }
  Error Close() override { return {}; }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr, const Metadata&) override {
    co_return Result<ConnPtr>(errorf("fake"));
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr, const Metadata&) override {
    co_return Result<PacketConnPtr>(errorf("fake"));
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  ::krav::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  std::shared_ptr<ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard l(mu_);
    auto it = alive_.find(std::string(url));
    return it != alive_.end() && it->second;
  }
  std::vector<::krav::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    return AliveForTestUrl(url) ? static_cast<uint16_t>(delay_.count()) : 65535;
  }

  // Waits for the delay (or the context's end), then records the URL.
  awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                      const utils::IntRanges<uint16_t>&) override {
    const int now = ++counters_->inFlight;
    int peak = counters_->peak.load();
    while (now > peak && !counters_->peak.compare_exchange_weak(peak, now)) {
    }
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, delay_);
    auto id = ctx->OnDone([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    ctx->RemoveCallback(id);
    const bool ok = !ctx->Done();
    {
      std::lock_guard l(mu_);
      alive_[url] = ok;
    }
    {
      std::lock_guard l(counters_->mu);
      counters_->testedByURL[url].push_back(name_);
    }
    ++counters_->total;
    --counters_->inFlight;
    if (!ok) co_return Result<uint16_t>(ctx->Err());
    co_return static_cast<uint16_t>(delay_.count());
  }

 private:
  std::string name_;
  std::shared_ptr<TestCounters> counters_;
  std::chrono::milliseconds delay_;
  AdapterType type_;
  mutable std::mutex mu_;
  std::map<std::string, bool> alive_;
};

inline std::vector<ProxyPtr> FakeProxies(const std::vector<std::string>& names,
                                         std::shared_ptr<TestCounters> counters,
                                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) out.push_back(std::make_shared<FakeProxy>(n, counters, delay));
  return out;
}

}  // namespace krav::testsupport
