// HTTP requests of the core itself: provider and rule files, geo databases,
// the external UI, the update check.
//
// Each connection a request needs is opened through the core's own routing
// (the inner dialer that the inbound side installs), so rules or a named
// proxy decide how the fetch leaves the machine; without one it is dialed
// directly. The URL's user part becomes Basic authorisation and is never
// written to an error text or a log line.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/ca/ca.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::http {

// What the core reads of a body it fetches for itself (provider content)
// when the caller names no other limit; the app caps subscriptions alike.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t(64) << 20;

// The cause of the error of a body or download over its limit.
const Error& ErrTooLarge();
// "download larger than <limit> bytes", caused by ErrTooLarge().
Error TooLarge(uint64_t limit);

// Names in canonical form ("User-Agent"), values in order.
using Header = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view name);

// The settings of one call.
struct option {
  // A proxy or group to send the fetch through; empty: the rules decide.
  std::string specialProxy;
  // When set, every connection is dialed with it instead of being routed.
  std::shared_ptr<::krav::Dialer> dialer;
  ca::Option caOption;
};
using Option = std::function<void(option&)>;

Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option caOption);

// The default User-Agent of every request (global-ua); empty sends none.
void SetUA(std::string ua);
std::string UA();

// Opens a connection of the core's own that the tunnel routes (to
// specialProxy when named). An error means the tunnel cannot take
// connections yet, and the request dials directly instead.
using InnerDialer = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, std::string address,
                                                                    std::string specialProxy)>;
// Installed by the inbound side once the tunnel is ready; empty removes it.
void SetInnerDialer(InnerDialer dialer);

// The body of a response. Reading ends with ErrEof(); the connection is
// closed at the end of the body, by Close, or when the request's context
// ends.
class Body {
 public:
  struct Impl;
  explicit Body(std::unique_ptr<Impl> impl);
  ~Body();

  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // The rest of the body; more than limit bytes fails (ErrTooLarge) as soon
  // as the declared length or the bytes read show it, so memory stays at
  // the limit whatever the server sends.
  awaitable<Result<std::string>> ReadAll(size_t limit);
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  http::Header Header;
  // -1 when unknown.
  int64_t ContentLength = -1;
  std::shared_ptr<http::Body> Body;
  // The URL that gave this response (after redirects), without user part.
  std::string URL;
};

// Sends method (upper-cased) to url with header and body. Redirects are
// followed (at most 10); Authorization and Cookie go only to the origin
// they were meant for. The context bounds the whole exchange, body included.
awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, Header header,
                                        std::optional<std::string> body, std::vector<Option> options = {});

// url without its user part, for texts that may reach a log.
std::string RedactURL(std::string_view url);

}  // namespace krav::component::http
