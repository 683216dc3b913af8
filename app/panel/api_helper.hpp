// The panel's API client: the process-wide key, base URL and user agent,
// the endpoint and body of an action, and one action sent through the app's
// default HTTP client and decoded.
#pragma once

#include "common/result.hpp"
#include "core/http_service.hpp"
#include "panel/envelope.hpp"

#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::panel {

inline constexpr std::string_view kDefaultPanelUserAgent = "KRAV-Client/3.0";
inline constexpr std::string_view kSafeVersion = "3.0";

// Answer caps: the account's sync and login carry the node list and the
// core configuration; every other answer is small.
inline constexpr std::int64_t kLargeAnswerCap = 8LL << 20;
inline constexpr std::int64_t kSmallAnswerCap = 256LL << 10;
std::int64_t answerCapFor(std::string_view action);

class ApiHelper {
 public:
  static ApiHelper& instance();

  // Key from 64 hex digits (none otherwise); the user-agent override
  // cleared.
  void installDiscoveryKey(std::string_view hex);
  void setKey(std::optional<PanelKey> key) { key_ = key; }
  const std::optional<PanelKey>& key() const { return key_; }

  // A validated base URL is one whose "config" answer opened with the key;
  // a fallback is not, and no credential or token is sent to it.
  void setBaseUrl(std::optional<std::string> url, bool validated);
  const std::optional<std::string>& baseUrl() const { return baseUrl_; }
  bool baseUrlValidated() const { return validated_; }

  std::string userAgent() const;
  void setUserAgentOverride(std::string ua) { uaOverride_ = std::move(ua); }

  krav::Result<std::string> apiEndpoint(std::string_view action) const;
  // {"data": cipher text of the JSON parameters}.
  krav::Result<boost::json::object> encryptParams(const boost::json::object& params) const;
  std::optional<std::string> decryptWithApiKey(std::string_view text) const;
  krav::Result<boost::json::object> decodeEnvelope(const boost::json::object& answer) const {
    return panel::decodeEnvelope(answer, key_);
  }

 private:
  std::optional<PanelKey> key_;
  std::optional<std::string> baseUrl_;
  bool validated_ = false;
  std::string uaOverride_;
};

// One panel action.
struct PanelCall {
  std::string action;
  std::string method = "POST";
  // Sent as the multipart field "data" when set (POST with a body).
  std::optional<boost::json::object> params;
  bool everyStatus = false;
  std::optional<std::string> label;
  std::optional<std::chrono::milliseconds> timeout;
  // Leave the answer as it came (no envelope decoding).
  bool raw = false;
};

// True when the parameters carry a credential or the account token.
bool carriesCredentials(const boost::json::object& params);

// Sends the action through the client and decodes the answer. Fails on a
// missing base URL or key, a non-https base URL, credentials for an
// unvalidated host, a transfer error, a refused status or a body that is
// not a JSON object.
QCoro::Task<krav::Result<boost::json::object>> callPanel(core::HttpClient& client, const ApiHelper& api,
                                                         PanelCall call);
// The same through the app's default client.
QCoro::Task<krav::Result<boost::json::object>> callPanel(PanelCall call);

}  // namespace tarvix::panel
