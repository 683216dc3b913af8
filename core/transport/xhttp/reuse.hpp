// Connection reuse: a manager lends HTTP transports to dials, counts their
// users and retires them by the reuse limits, so one HTTP/2 or HTTP/3
// connection carries many XHTTP connections.
#pragma once

#include "common/context.hpp"
#include "transport/xhttp/config.hpp"
#include "transport/xhttp/transport.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::transport::xhttp {

struct ReuseManagerConfig {
  int64_t MaxConcurrency = 0;
  int64_t MaxConnections = 0;
};
struct ReuseEntryConfig {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
Result<ReuseManagerConfig> ResolveManagerConfig(const ReuseConfig& c);
Result<ReuseEntryConfig> ResolveEntryConfig(const ReuseConfig& c);

struct reuseEntry {
  RoundTripperPtr transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;
  std::optional<TimePoint> unreusableAt;
  std::atomic<bool> closed{false};

  void Close();
  bool Exhausted(TimePoint now) const;
};

class ReuseManager;

// One lent transport; Close releases it once.
class ReuseTransport : public RoundTripper {
 public:
  ReuseTransport(std::shared_ptr<reuseEntry> e, std::function<TimePoint()> now)
      : entry_(std::move(e)), now_(std::move(now)) {}
  ~ReuseTransport() override;
  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override;
  void CloseTransport() override { Release(); }
  void Release();
  const std::shared_ptr<reuseEntry>& Entry() const { return entry_; }

 private:
  std::shared_ptr<reuseEntry> entry_;
  std::function<TimePoint()> now_;
  std::atomic<bool> removed_{false};
};

class ReuseManager {
 public:
  // None (no error) without a reuse config. now is the clock (tests inject one).
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& c, TransportMaker maker,
                                                   std::function<TimePoint()> now = nullptr);
  RoundTripperPtr GetTransport();
  Error Close();
  size_t Entries() const;

 private:
  ReuseManager() = default;
  void CleanupLocked(TimePoint now);
  std::shared_ptr<reuseEntry> PickLocked();

  int64_t maxUsers_ = 0, maxTransports_ = 0;
  ReuseEntryConfig entryCfg_;
  TransportMaker maker_;
  std::function<TimePoint()> now_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<reuseEntry>> entries_;
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

}  // namespace krav::transport::xhttp
