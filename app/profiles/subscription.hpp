// Subscription downloads over Qt Network, through the core while the proxy
// runs.
#pragma once

#include "profiles/subscription_headers.hpp"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace tarvix::profiles {

using namespace std::chrono_literals;

// Bounds of one download: a silent or endless server ends in an error.
struct DownloadLimits {
  std::chrono::milliseconds idleTimeout = 30s;    // no byte for this long
  std::chrono::milliseconds totalTimeout = 120s;  // the whole request
  std::int64_t maxBodyBytes = 64LL << 20;
};

// How a request leaves the app: "DIRECT" or "PROXY localhost:<port>".
using ProxyRule = std::function<std::string(std::string_view host)>;
// The User-Agent of each request.
using UserAgent = std::function<std::string()>;

// The app's HTTP GET with a raw body, through the core's mixed port while
// the proxy runs.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  virtual QCoro::Task<krav::Result<HttpResponse>> get(std::string url) = 0;
};

// Over Qt Network. An error status fails with the localised
// "networkException"; errors of the connection (time-outs, refusals,
// certificates) pass on with their own text; anything else is
// "unknownNetworkError". Every failure is logged with the URL redacted.
class QtHttpFetcher final : public HttpFetcher {
 public:
  QtHttpFetcher(ProxyRule proxyRule, UserAgent userAgent, DownloadLimits limits = {});
  QCoro::Task<krav::Result<HttpResponse>> get(std::string url) override;

 private:
  ProxyRule proxyRule_;
  UserAgent userAgent_;
  DownloadLimits limits_;
};

}  // namespace tarvix::profiles
