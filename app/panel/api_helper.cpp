/*
 * Builds, sends and decodes one panel action at a time. ApiHelper holds the shared key, base URL
 * and user agent; callPanel asks it for the encrypted endpoint and form, passes the request to the
 * HTTP client and has the answer's envelope decoded. The key and base URL must be set before a
 * call, otherwise it ends with an error before anything is sent.
 */
#include "panel/api_helper.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tarvix::panel {

// Matches the exact action name: "sync" and "login" may take 8388608 bytes, any other action
// 262144.
std::int64_t answerCapFor(std::string_view action) {
  return action == "sync" || action == "login" ? kLargeAnswerCap : kSmallAnswerCap;
}

ApiHelper& ApiHelper::instance() {
  static ApiHelper helper;
  return helper;
}

// Text that does not parse removes the earlier key instead of keeping it, so later calls fail with
// E4301 until a key is set. The override is cleared in both cases.
void ApiHelper::installDiscoveryKey(std::string_view hex) {
  try {
    key_ = parseHexKey32(hex);
  } catch (const std::exception&) {
    key_.reset();
  }
  uaOverride_.clear();
}

void ApiHelper::setBaseUrl(std::optional<std::string> url, bool validated) {
  baseUrl_ = std::move(url);
  // Without a URL the flag is false, whatever the caller passed.
  validated_ = baseUrl_ && validated;
}

std::string ApiHelper::userAgent() const {
  return uaOverride_.empty() ? std::string(kDefaultPanelUserAgent) : uaOverride_;
}

krav::Result<std::string> ApiHelper::apiEndpoint(std::string_view action) const {
  if (!baseUrl_ || baseUrl_->empty()) return krav::Error::New("ApiHelper not initialized with baseURL");
  if (!key_) return krav::Error::New("E4301");
  auto name = encryptEndpointName(action, *key_);
  if (!name) return krav::Error::New("Failed to encrypt endpoint");
  // The parts are joined as they are, so the base URL should come without a trailing slash.
  return *baseUrl_ + "/newapi/" + *name;
}

krav::Result<boost::json::object> ApiHelper::encryptParams(const boost::json::object& params) const {
  if (!key_) return krav::Error::New("E4302");
  auto value = encryptText(boost::json::serialize(params), *key_);
  if (!value) return krav::Error::New("Failed to encrypt request parameters: cipher failed");
  return boost::json::object{{"data", *value}};
}

std::optional<std::string> ApiHelper::decryptWithApiKey(std::string_view text) const {
  if (!key_) return std::nullopt;
  return decryptText(text, *key_);
}

bool carriesCredentials(const boost::json::object& params) {
  // Looks at top-level names only; a listed name counts even when its value is empty.
  for (const char* k : {"token", "password", "password_confirmation", "email_code"})
    if (params.contains(k)) return true;
  return false;
}

// The client and api are held by reference across the wait, so both must outlive the task; the
// call is the coroutine's own copy.
QCoro::Task<krav::Result<boost::json::object>> callPanel(core::HttpClient& client, const ApiHelper& api,
                                                         PanelCall call) {
  auto endpoint = api.apiEndpoint(call.action);
  if (!endpoint) co_return endpoint.error();
  // These checks run before the parameters are encrypted, so a refused call sends nothing.
  if (!endpoint->starts_with("https://")) co_return krav::Error::New("panel address is not https");
  if (call.params && carriesCredentials(*call.params) && !api.baseUrlValidated())
    co_return krav::Error::New("panel host not validated");

  core::HttpRequest request{.method = call.method, .url = std::move(*endpoint)};
  if (call.params) {
    auto form = api.encryptParams(*call.params);
    if (!form) co_return form.error();
    request.formFields.emplace_back("data", std::string(form->at("data").as_string()));
  }
  request.action = call.label;
  request.bodyKind = core::HttpBodyKind::json;
  if (call.everyStatus) request.acceptStatus = [](int) { return true; };
  if (call.timeout) request.totalTimeout = call.timeout;
  // Chosen by the plain action name, since the URL holds only the encrypted one.
  request.maxBodyBytes = answerCapFor(call.action);

  core::HttpOutcome outcome = co_await client.send(std::move(request));
  if (!outcome) co_return outcome.error();
  boost::json::value body = std::move(outcome.reply->json);
  // A JSON text holding the answer is decoded once more.
  if (body.is_string()) {
    boost::system::error_code ec;
    // The error code overload reports bad text through ec instead of throwing out of the
    // coroutine.
    body = boost::json::parse(body.as_string(), ec);
    if (ec) co_return krav::Error::New("panel answer is not JSON");
  }
  if (!body.is_object()) co_return krav::Error::New("panel answer is not an object");
  // A raw answer skips the envelope but must still be a JSON object.
  if (call.raw) co_return std::move(body.as_object());
  co_return api.decodeEnvelope(body.as_object());
}

QCoro::Task<krav::Result<boost::json::object>> callPanel(PanelCall call) {
  co_return co_await callPanel(core::HttpService::instance().defaultClient(), ApiHelper::instance(), std::move(call));
}

}  // namespace tarvix::panel
