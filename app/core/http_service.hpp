// The app's shared HTTP service: one process-wide object with the default
// client (panel actions, helper calls, public IP lookups: a browser's user
// agent, JSON answers, 2xx succeeds) and the download client (the user
// agent of "global-ua" or the app's own, raw bodies). Both leave through
// the core's mixed port while the proxy runs (CoreProxyFactory's rule).
//
// `sendHttp` is the one transfer loop of the app's Qt Network requests:
// the clients and the subscription fetcher of app/profiles run on it.
#pragma once

#include "common/result.hpp"
#include "core/http_proxy.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <boost/json/value.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::core {

using namespace std::chrono_literals;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How an answer's body is read.
enum class HttpBodyKind { json, text, bytes };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A multipart form (name, value) when not empty; replaces body.
  HttpHeaders formFields;
  // A local label of the caller (panel actions); never sent.
  std::optional<std::string> action;
  // None: the client's own.
  std::optional<HttpBodyKind> bodyKind;
  std::function<bool(int)> acceptStatus;
  // Bounds; none means unbounded (the clients set none of their own).
  std::optional<std::chrono::milliseconds> totalTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;
  std::optional<std::int64_t> maxBodyBytes;
};

struct HttpReply {
  int status = 0;
  std::string body;
  HttpHeaders headers;  // as received, in order
  // The decoded body of a JSON answer (null for an empty one).
  boost::json::value json;
};

enum class HttpFailureKind {
  badUrl,     // not an http or https address
  status,     // the answer's status is refused; reply holds the answer
  timedOut,   // the whole-request bound passed
  idle,       // no byte for the idle bound
  tooLarge,   // the body passed the cap
  network,    // connection, TLS, proxy, cancellation: Qt's error
  decode,     // the body is not the JSON it should be
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::network;
  std::string message;  // URL queries and other secrets redacted
  QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
  HttpReply reply;      // what arrived (status, headers, body so far)
};

struct HttpOutcome {
  std::optional<HttpReply> reply;      // set on success
  std::optional<HttpFailure> failure;  // set on failure
  explicit operator bool() const { return reply.has_value(); }
  krav::Error error() const { return krav::Error::New(failure ? failure->message : std::string("no answer")); }
};

// One request on the manager (its proxy and pool), bounded as the request
// says; the status is not judged here unless acceptStatus is set.
QCoro::Task<HttpOutcome> sendHttp(QNetworkAccessManager& manager, HttpRequest request);

// The diagnostic prefix of the default client's interceptors: "[label] "
// for a labelled request (empty otherwise), and a multipart request's
// field names joined by ", ".
struct HttpDiagnostics {
  std::string prefix;
  std::string fields;
};
HttpDiagnostics httpDiagnostics(const HttpRequest& request);

// Sees a request before it leaves, and its answer or failure; may not
// change them.
struct HttpInterceptor {
  std::function<void(const HttpRequest&, const HttpDiagnostics&)> onRequest;
  std::function<void(const HttpRequest&, const HttpReply&, const HttpDiagnostics&)> onResponse;
  std::function<void(const HttpRequest&, const HttpFailure&, const HttpDiagnostics&)> onError;
};

bool isSuccessStatus(int status);

struct HttpClientOptions {
  HttpHeaders headers;                     // sent with every request
  std::function<std::string()> userAgent;  // asked at every request when set
  HttpBodyKind bodyKind = HttpBodyKind::bytes;
  std::function<bool(int)> acceptStatus = isSuccessStatus;
  // Bounds of a request that names none of its own.
  std::optional<std::chrono::milliseconds> totalTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;
};

class HttpClient {
 public:
  HttpClient(HttpClientOptions options, std::vector<HttpInterceptor> interceptors);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The request with the client's headers, user agent, decoding and
  // status rule where the request has none of its own.
  QCoro::Task<HttpOutcome> send(HttpRequest request);
  void addInterceptor(HttpInterceptor interceptor) { interceptors_.push_back(std::move(interceptor)); }
  // Requests follow the proxy state from now on (direct without one).
  void setProxyState(std::shared_ptr<const CoreProxyState> state);

 private:
  HttpClientOptions options_;
  std::vector<HttpInterceptor> interceptors_;
  std::unique_ptr<QNetworkAccessManager> manager_;
};

// The default client's bounds: a panel that stops answering may not hold
// a page's busy flag for ever.
inline constexpr std::chrono::milliseconds kDefaultClientTimeout = 30s;
inline constexpr std::chrono::milliseconds kDefaultClientIdleTimeout = 15s;

// The default client's user agent.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// The download client's user agent: "global-ua" trimmed when not blank,
// else "Tessarvind/v<version> vorta-zeph Platform/windows".
std::string downloadUserAgent(const std::optional<std::string>& globalUa, std::string_view version);

// What the service reads from the running app.
struct HttpServiceContext {
  std::shared_ptr<const CoreProxyState> proxy;
  // The core patch's "global-ua".
  std::function<std::optional<std::string>()> globalUa;
  std::string version;  // empty: the application's version
};

class HttpService {
 public:
  // Made on first use (on the interface thread), kept for the process.
  static HttpService& instance();

  HttpClient& defaultClient() { return defaultClient_; }
  HttpClient& downloadClient() { return downloadClient_; }
  void attach(HttpServiceContext context);
  std::string downloadUserAgent() const;

 private:
  HttpService();
  HttpServiceContext context_;
  HttpClient defaultClient_;
  HttpClient downloadClient_;
};

struct TextResponse {
  int status = 0;
  std::string text;
};

// Bounds of a text fetch: an editor import may not hang or fill memory.
struct TextFetchLimits {
  std::chrono::milliseconds totalTimeout = 60s;
  std::chrono::milliseconds idleTimeout = 20s;
  std::int64_t maxBodyBytes = 10LL << 20;
};

// A GET through the download client read as text (malformed UTF-8
// replaced); http and https only; a status outside 2xx, a passed bound or
// a transfer error fails with a text free of the URL's secrets.
QCoro::Task<krav::Result<TextResponse>> getTextResponseForUrl(std::string url, TextFetchLimits limits = {});

}  // namespace tarvix::core
