/*
 * Parses a request head from the front of a byte buffer with Boost.Beast; no state is kept between
 * calls, so a caller short of bytes passes the whole buffer again once it has grown.
 */
#include "transport/trusttunnel/http1.hpp"

#include "common/error.hpp"

#include <boost/beast/http.hpp>

namespace krav::transport::trusttunnel {

Result<std::optional<Http1Head>> ParseHttp1Head(std::span<const uint8_t> b) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> p;
  p.header_limit(kMaxHeadSize);
  // Stops the parser after the header, so bytes behind the blank line are not taken and used is
  // the head's size.
  p.eager(false);
  boost::beast::error_code ec;
  size_t used = p.put(boost::asio::buffer(b.data(), b.size()), ec);
  if (ec == http::error::need_more) {
    // An unfinished head that already fills the limit cannot become acceptable.
    if (b.size() >= kMaxHeadSize) return errorf("trusttunnel: request head too large");
    return std::optional<Http1Head>();
  }
  if (ec) return errorf("trusttunnel: bad request head: {}", ec.message());
  if (!p.is_header_done()) return std::optional<Http1Head>();
  const auto& req = p.get();
  Http1Head h;
  h.method = std::string(req.method_string());
  h.target = std::string(req.target());
  if (auto it = req.find(http::field::host); it != req.end()) h.host = std::string(it->value());
  if (auto it = req.find(http::field::proxy_authorization); it != req.end()) h.authorization = std::string(it->value());
  h.size = used;
  return std::optional<Http1Head>(std::move(h));
}

std::string AuthorityOf(const Http1Head& h) { return h.method == "CONNECT" ? h.target : h.host; }

}  // namespace krav::transport::trusttunnel
