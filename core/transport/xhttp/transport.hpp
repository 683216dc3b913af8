// What the XHTTP client asks of an HTTP transport: one round trip per
// request, and closing what it holds.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/quic/quic.hpp"
#include "transport/xhttp/config.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The raw connection to the server, and the step that puts TLS (or
// REALITY) on it; without TLS the step gives the stream back.
using DialRawFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr)>;
using WrapTLSFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr, StreamConnPtr, bool h2)>;
// The QUIC connection for HTTP/3, dialled with the transport's settings
// (the hook brings TLS, ALPN "h3", and the address).
using DialQUICFunc = std::function<awaitable<Result<quic::ConnPtr>>(ContextPtr, quic::Config)>;

// The transport the ALPN list chooses: exactly ["h3"] HTTP/3, exactly
// ["http/1.1"] HTTP/1.1, anything else HTTP/2 by prior knowledge.
// keepAlive: negative never, zero the transport's default.
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc tls, DialQUICFunc quicDial,
                             const std::vector<std::string>& alpn, std::chrono::seconds keepAlive);

// A transport whose every round trip fails with err.
RoundTripperPtr NewFailingTransport(Error err);

}  // namespace krav::transport::xhttp
