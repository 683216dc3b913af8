#include "net/socket/socket_core.hpp"

#include <fmt/format.h>

#include <boost/system/errc.hpp>
#include <boost/system/system_category.hpp>

namespace krav::net::socket {

Error SysError(int err) { return SysError(boost::system::error_code(err, boost::system::system_category())); }

// The system's text; a refused connection keeps the refusal testable by
// identity.
Error SysError(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::connection_refused) return Error::Wrap(ErrConnectionRefused(), ec.message());
  return Error::New(ec.message());
}

Error OpError(const char* op, const std::string& network, const AddrPtr& local, const AddrPtr& remote,
              const Error& cause) {
  std::string where = local ? local->String() : std::string();
  if (remote) where += "->" + remote->String();
  return wrapf(cause, "{} {} {}: {}", op, network, where, cause);
}

}  // namespace krav::net::socket
