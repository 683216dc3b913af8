// What the XHTTP client asks of an HTTP transport: one round trip per
// request, and closing what it holds.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/xhttp/config.hpp"

#include <functional>
#include <memory>

namespace krav::transport::xhttp {

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  xhttp::Header Header;
  StreamConnPtr Body;  // reads the response body; null without one
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // body, when set, is read for the request body until its end.
  virtual awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) = 0;
  // Closes idle and open connections and the transport itself.
  virtual void CloseTransport() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

}  // namespace krav::transport::xhttp
