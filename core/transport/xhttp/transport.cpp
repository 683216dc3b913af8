/*
 * Picks the HTTP version for a client from its ALPN list and passes on just the dial hooks that
 * version uses. It also supplies a transport that answers with a stored error.
 */
#include "transport/xhttp/transport.hpp"

#include "transport/xhttp/h1.hpp"
#include "transport/xhttp/h2.hpp"
#include "transport/xhttp/h3.hpp"

namespace krav::transport::xhttp {

namespace {

class XhttpFailingTransport : public RoundTripper {
 public:
  explicit XhttpFailingTransport(Error err) : err_(std::move(err)) {}
  awaitable<Result<Response>> RoundTrip(ContextPtr, Request, StreamConnPtr body) override {
    // Nothing will read the body here, so it is closed before the error goes back.
    if (body) body->Close();
    co_return err_;
  }
  void CloseTransport() override {}

 private:
  Error err_;
};

}  // namespace

RoundTripperPtr NewFailingTransport(Error err) { return std::make_shared<XhttpFailingTransport>(std::move(err)); }

RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc tls, DialQUICFunc quicDial,
                             const std::vector<std::string>& alpn, std::chrono::seconds keepAlive) {
  // A list of "h3" and "h2" has two entries, so it falls through to HTTP/2.
  if (alpn.size() == 1 && alpn[0] == "h3") return NewH3Transport(std::move(quicDial), keepAlive);
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return NewH1Transport(std::move(dial), std::move(tls));
  return NewH2Transport(std::move(dial), std::move(tls), keepAlive);
}

}  // namespace krav::transport::xhttp
