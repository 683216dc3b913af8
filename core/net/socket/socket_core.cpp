#include "net/socket/socket_core.hpp"

#include <fmt/format.h>

#include <boost/system/errc.hpp>
#include <boost/system/system_category.hpp>

namespace krav::net::socket {

const Error& ErrConnectionReset() {
  static const Error& e = *new Error(Error::New("connection reset by peer"));
  return e;
}

Error SysError(int err) { return SysError(boost::system::error_code(err, boost::system::system_category())); }

// The system's text; a refused connection and a reset (or a write to a
// reset peer) stay testable by identity.
Error SysError(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::connection_refused) return Error::Wrap(ErrConnectionRefused(), ec.message());
  if (ec == boost::system::errc::connection_reset || ec == boost::system::errc::broken_pipe)
    return Error::Wrap(ErrConnectionReset(), ec.message());
  return Error::New(ec.message());
}

Error OpError(const char* op, const std::string& network, const AddrPtr& local, const AddrPtr& remote,
              const Error& cause) {
  std::string where = local ? local->String() : std::string();
  if (remote) where += "->" + remote->String();
  return wrapf(cause, "{} {} {}: {}", op, network, where, cause);
}

}  // namespace krav::net::socket
