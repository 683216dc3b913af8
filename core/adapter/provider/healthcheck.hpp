// The URL tester of a proxy provider: it tests every proxy against the
// provider's own test URL and against the URLs that groups using the
// provider registered, at start, on an interval and on demand. Each test
// records liveness and delay in the proxy itself.
//
// One run tests at most kMaxConcurrentTests proxy and URL pairs at a time;
// runs are coalesced (a run that is going or finished less than 1 s ago is
// shared). A lazy health check skips its periodic runs while the provider
// has not been touched within one interval.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/singledo/singledo.hpp"
#include "common/utils/ranges.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace krav::adapter::provider {

inline constexpr size_t kMaxConcurrentTests = 10;
inline constexpr std::chrono::milliseconds kDefaultTestTimeout{5000};

using StatusRanges = utils::IntRanges<uint16_t>;

// A URL that groups registered.
struct extraOption {
  StatusRanges expectedStatus;
  // Name patterns; a proxy is tested when its name matches one of them.
  std::set<std::string> filters;
  // Some group registered the URL without a filter: every proxy is tested,
  // whatever the other groups' patterns say.
  bool testAll = false;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // timeout zero means kDefaultTestTimeout. Without url, interval and
  // expected are dropped.
  HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
              std::chrono::nanoseconds interval, bool lazy, StatusRanges expected);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop: one run at once on a task of its own, then one per
  // tick until close. Returns when closed.
  awaitable<void> process();
  // Whether the interval is set (periodic checking).
  bool Auto() const;
  // One run, coalesced; nothing when there are no proxies.
  awaitable<void> check();
  // Starts check on a task of its own.
  void checkSoon();
  void touch();
  // A group asks that its URL be tested too, with its expected status and
  // its name filter (patterns separated by "`"; empty = every proxy).
  void registerHealthCheckTask(std::string url, StatusRanges expected, std::string filter, uint32_t intervalSec);
  void setProxies(std::vector<ProxyPtr> proxies);
  // Ends the loop and aborts the tests in progress.
  void close();

  const std::string& url() const { return url_; }
  const StatusRanges& expectedStatus() const { return expectedStatus_; }
  std::chrono::nanoseconds interval() const;
  bool lazy() const { return lazy_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::map<std::string, extraOption> extra() const;

 private:
  struct Empty {};
  struct Run;
  static awaitable<void> Loop(std::shared_ptr<HealthCheck> self);
  static awaitable<void> RunOnce(std::shared_ptr<HealthCheck> self);
  static awaitable<void> CheckOnTask(std::shared_ptr<HealthCheck> self);
  static awaitable<void> CheckImpl(std::shared_ptr<HealthCheck> self);
  static awaitable<krav::Result<Empty>> RunForSingle(std::shared_ptr<HealthCheck> self);
  awaitable<void> execute(std::shared_ptr<Run> run, const std::vector<ProxyPtr>& proxies, std::string url,
                          const std::string& id, const extraOption& option);
  bool untouchedFor(std::chrono::nanoseconds d) const;

  ContextPtr ctx_;
  CancelFunc ctxCancel_;
  const std::string url_;
  std::map<std::string, extraOption> extra_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  std::chrono::nanoseconds interval_;
  const bool lazy_;
  const StatusRanges expectedStatus_;
  static constexpr int64_t kNeverTouched = INT64_MIN;
  std::atomic<int64_t> lastTouch_{kNeverTouched};
  singledo::Single<Empty> singleDo_{std::chrono::seconds(1)};
  const std::chrono::milliseconds timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeoutMs 0 = 5000 ms.
HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint32_t timeoutMs,
                              uint32_t intervalSec, bool lazy, StatusRanges expected);

// Filter text as patterns: trimmed, split on "`", each part trimmed, empty
// parts dropped.
std::vector<std::string> splitFilter(std::string_view filter);

}  // namespace krav::adapter::provider
