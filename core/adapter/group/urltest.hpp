// The url-test group (URLTestGroup: the class cannot share its name with
// the URLTest operation): connections go through the fastest live member for
// the group's test URL. The choice sticks until its member leaves, dies or
// is slower than the fastest by more than the tolerance, and is made at
// most once per 10 s window. A member fixed by Set is used while alive.
#pragma once

#include "adapter/group/groupbase.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::group {

class URLTestGroup;
using urlTestOption = std::function<void(URLTestGroup&)>;
urlTestOption urlTestWithTolerance(uint16_t tolerance);

class URLTestGroup final : public SelectableGroup {
 public:
  // How long one choice is reused.
  static constexpr std::chrono::seconds kFastWindow{10};

  URLTestGroup(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters);

  awaitable<::krav::Status> Set(std::string name) override;
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  // A failed packet dial also counts as a failure of the member.
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  Result<std::string> MarshalJSON() const override;
  // Always against the group's own test URL.
  awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) override;

  // The current choice (see the header comment).
  ProxyPtr fast(bool touch) const;
  // The failure-triggered check: the providers are tested and the next
  // connection chooses from the fresh delays.
  awaitable<void> healthCheck();

  uint16_t tolerance() const { return tolerance_; }
  void setTolerance(uint16_t t) { tolerance_ = t; }

 private:
  ProxyPtr current(bool touch) const override { return fast(touch); }
  // A new fixed member ends the reuse of the current choice.
  void fixedChanged() const override { resetFast(); }
  static awaitable<void> HealthCheckOf(std::shared_ptr<URLTestGroup> self);
  ProxyPtr selectFast(bool touch) const;
  // Ends the reuse of the current choice.
  void resetFast() const;

  uint16_t tolerance_ = 0;
  mutable ProxyPtr fastNode_;  // under mu_, with the fixed name
  // The reuse window of one choice: selections are serialised and callers
  // within the window read the stored outcome.
  mutable std::mutex fastMu_;
  mutable std::optional<TimePoint> fastAt_;
  mutable ProxyPtr fastResult_;
};

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            ProviderList providers, std::vector<urlTestOption> options = {});

}  // namespace krav::adapter::group
