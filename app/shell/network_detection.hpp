// The network detection check: the public IP and its country, asked of
// several public IP services at once; the first usable answer wins and the
// other requests are aborted. A newer check cancels the older one's.
#pragma once

#include "core/coro.hpp"
#include "foundation/state.hpp"

#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {
class Container;
}

namespace tarvix::shell {

// One service: its JSON object read into an IpInfo (none: unusable).
struct IpService {
  std::string url;
  std::function<std::optional<foundation::IpInfo>(const std::string& body)> read;
};

// The table's readers take the usual field names ("ip"/"query",
// "country_code"/"countryCode"/"country").
std::optional<foundation::IpInfo> readIpJson(const std::string& body);

struct IpLookupOptions {
  std::vector<std::string> urls = {
      "https://ipinfo.io/json",       "https://api.ip.sb/geoip",  "https://ipapi.co/json/",
      "http://ip-api.com/json",       "https://ipwho.is/",        "https://api.myip.com",
      "https://get.geojs.io/v1/ip/geo.json"};
  std::chrono::milliseconds limit{10000};  // the whole request
  std::int64_t maxBody = 64 * 1024;        // a larger answer is a failure
};

std::vector<IpService> ipServices(const IpLookupOptions& options);

// The lookup table the app uses: the public services, or, for the GUI tests,
// the loopback URLs of TARVIX_TEST_IP_SERVICES (blank-separated; a URL that
// is not http(s) on 127.0.0.1, ::1 or localhost is refused and the public
// table kept): the tests must not reach the public services.
IpLookupOptions appIpLookupOptions(const std::string& testServices);

// The token of one race: cancelling aborts what still runs.
class LookupToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  void add(QNetworkReply* reply) { replies_.push_back(reply); }

 private:
  bool cancelled_ = false;
  std::vector<QPointer<QNetworkReply>> replies_;
};

// Error "cancelled" when the token was cancelled; none when every service
// failed.
using LookupResult = krav::Result<std::optional<foundation::IpInfo>>;
core::Completion<LookupResult> lookupPublicIp(QNetworkAccessManager& manager, const std::vector<IpService>& services,
                                              std::shared_ptr<LookupToken> token, const IpLookupOptions& options);

class NetworkDetection {
 public:
  NetworkDetection(state::Container& container, QNetworkAccessManager& manager, IpLookupOptions options = {});
  ~NetworkDetection();
  QCoro::Task<void> checkIp();

 private:
  state::Container& container_;
  QNetworkAccessManager& manager_;
  IpLookupOptions options_;
  std::vector<IpService> services_;
  bool lastStarted_ = false;
  std::shared_ptr<LookupToken> token_;
  std::int64_t latestStart_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::shell
