#include "net/socket/socket_core.hpp"

#include <fmt/format.h>

#include <boost/system/system_category.hpp>

namespace krav::net::socket {

const Error& ErrConnectionReset() {
  static const Error& e = *new Error(Error::New("connection reset by peer"));
  return e;
}

Error SysError(int err) {
  std::string text = boost::system::error_code(err, boost::system::system_category()).message();
  if (err == ECONNRESET || err == EPIPE) return Error::Wrap(ErrConnectionReset(), std::move(text));
  return Error::New(std::move(text));
}

Error SysError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SysError(ec.value());
  return Error::New(ec.message());
}

Error OpError(const char* op, const std::string& network, const AddrPtr& local, const AddrPtr& remote,
              const Error& cause) {
  std::string where = local ? local->String() : std::string();
  if (remote) where += "->" + remote->String();
  return wrapf(cause, "{} {} {}: {}", op, network, where, cause);
}

}  // namespace krav::net::socket
