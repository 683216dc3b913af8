// Subscription downloads and the two response headers subscription servers
// use: "content-disposition" for the file name and "subscription-userinfo"
// for the usage counters.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::profiles {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // The one value of the header (names compare case-insensitively); none
  // when absent; a header sent more than once is an error (also when it
  // arrives joined with commas). For comma-free headers only.
  krav::Result<std::optional<std::string>> header(std::string_view name) const;
};

// The RFC 5987 "filename*" (percent-decoded UTF-8) when it holds "''",
// else "filename"; none when neither is there.
std::optional<std::string> fileNameFromContentDisposition(const std::optional<std::string>& value);
// "upload=1; download=2; total=3; expire=4": exact keys, decimal values,
// missing or unparsable ones 0, the last of a repeated key wins.
foundation::SubscriptionInfo parseSubscriptionInfo(const std::optional<std::string>& value);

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

// "DIRECT" for 127.0.0.1 and the panel's hosts (compared in lower case),
// "PROXY localhost:<mixedPort>" while started, else "DIRECT".
std::string coreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                          const std::vector<std::string>& panelDirectHosts);

}  // namespace tarvix::profiles
