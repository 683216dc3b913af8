// Host discovery: finds the panel's API base URL from the built-in sources
// (HTTP manifests first, then DNS TXT records read through DNS-over-HTTPS
// JSON resolvers), validates every candidate at once and keeps the first
// that answers "config" under the key. One run in flight, shared by its
// callers; a user retry raises the generation and older runs give up.
#pragma once

#include "core/coro.hpp"
#include "core/http_proxy.hpp"
#include "core/http_service.hpp"
#include "foundation/logging.hpp"
#include "panel/api_helper.hpp"
#include "panel/hosts.hpp"
#include "state/state.hpp"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::panel {

using namespace std::chrono_literals;

// The three clients of discovery.
enum class DiscoveryClient { probe, manifest, doh };

struct DiscoveryAnswer {
  int status = 0;
  std::string body;
};

// How discovery reaches the network; none for any transfer failure.
class DiscoveryNet {
 public:
  virtual ~DiscoveryNet() = default;
  virtual QCoro::Task<std::optional<DiscoveryAnswer>> get(DiscoveryClient client, std::string url,
                                                          core::HttpHeaders headers) = 0;
};

// Direct connections only (no proxy, whatever the system or the
// environment says), 5 s bounds, every status below 600 an answer, https
// only, certificates verified.
class DirectDiscoveryNet final : public DiscoveryNet {
 public:
  DirectDiscoveryNet();
  ~DirectDiscoveryNet() override;
  QCoro::Task<std::optional<DiscoveryAnswer>> get(DiscoveryClient client, std::string url,
                                                  core::HttpHeaders headers) override;

 private:
  std::unique_ptr<core::HttpClient> probe_;
};

std::unique_ptr<core::HttpClient> makeDirectDiscoveryClient(core::HttpHeaders headers);

inline constexpr std::chrono::seconds kRediscoverBound = 40s;

// The public DNS-over-HTTPS JSON resolvers asked when the build names none.
inline constexpr std::array<std::string_view, 4> kDefaultResolvers = {
    "https://dns.google/resolve", "https://dns.alidns.com/resolve", "https://cloudflare-dns.com/dns-query",
    "https://doh.pub/dns-query"};

// The wait before retry n (1, 2, ...): 2 s, 3 s, then 5 s.
std::chrono::seconds retryDelay(int n);

struct DiscoveryLogLine {
  foundation::AppLogLevel level;
  std::string text;
};

struct DiscoverySettings {
  std::vector<std::string> sources;
  std::vector<std::string> resolvers;  // full URLs, asked at once
};

class PanelDiscovery {
 public:
  PanelDiscovery(ApiHelper& api, DiscoveryNet& net, state::Scheduler& scheduler, DiscoverySettings settings,
                 core::PanelDirectHosts& hosts = core::PanelDirectHosts::instance());

  // The process's discovery (the app's direct clients, the Qt scheduler).
  static PanelDiscovery& instance();
  static void configureInstance(DiscoverySettings settings);

  // The known base URL, else the run in flight, else a new run.
  QCoro::Task<std::optional<std::string>> ensureBaseUrl(int retries = 3);
  // One run with up to `retries` retries after the first attempt.
  QCoro::Task<std::optional<std::string>> discoverApiHostWithRetry(int retries);
  // The failure dialog's retry: a fresh run without retries, waited for at
  // most 40 s; true only when a validated base URL came back.
  QCoro::Task<bool> rediscoverApiHost();

  void setFailureHook(std::function<void()> hook) { failureHook_ = std::move(hook); }
  // Log lines go to the app's log file; tests read them here.
  void setLogSink(std::function<void(const DiscoveryLogLine&)> sink) { logSink_ = std::move(sink); }
  void setSettings(DiscoverySettings settings) { settings_ = std::move(settings); }
  std::uint64_t generation() const { return generation_; }
  bool runInFlight() const { return inFlight_.has_value(); }

  void collectCandidateHosts(const std::vector<std::string>& candidates);

 private:
  struct Attempt {
    std::optional<std::string> url;
    std::optional<std::string> fallback;
  };
  struct Run {
    std::uint64_t generation;
  };
  QCoro::Task<std::optional<Attempt>> attempts(std::shared_ptr<Run> run, int retries);
  QCoro::Task<Attempt> discoverOnce();
  QCoro::Task<std::optional<std::vector<std::string>>> fetchManifestCandidates();
  QCoro::Task<std::optional<std::vector<std::string>>> fetchDohCandidates();
  QCoro::Task<std::optional<std::string>> queryDohTxt(std::string name);
  QCoro::Task<std::optional<std::string>> validateCandidates(std::vector<std::string> candidates);
  QCoro::Task<bool> probeCandidate(std::string candidate);
  bool isReset(const Run& run) const { return run.generation != generation_; }
  void log(foundation::AppLogLevel level, std::string text);

  ApiHelper& api_;
  DiscoveryNet& net_;
  state::Scheduler& scheduler_;
  DiscoverySettings settings_;
  core::PanelDirectHosts& hosts_;
  std::optional<core::Completion<std::optional<std::string>>> inFlight_;
  std::uint64_t generation_ = 0;
  std::function<void()> failureHook_;
  std::function<void(const DiscoveryLogLine&)> logSink_;
};

}  // namespace tarvix::panel
