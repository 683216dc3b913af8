#include "net/conn/deadline_conn.hpp"

#include "net/deadline/conn.hpp"
#include "net/deadline/pipe.hpp"

namespace krav::net {

namespace {

bool hasWorkingDeadline(const StreamConn& c) {
  return dynamic_cast<const deadline::pipe*>(&c) || dynamic_cast<const deadline::Conn*>(&c);
}

}  // namespace

ExtendedConnPtr NewDeadlineConn(StreamConnPtr conn) {
  if (!conn) return nullptr;
  // The layers in between count too: the wrapper says its reads go straight
  // down, so a deadline wrapper beneath it already serves them.
  for (StreamConnPtr layer = conn; layer;) {
    if (hasWorkingDeadline(*layer)) return NewExtendedConn(std::move(conn));
    if (!layer->ReaderReplaceable()) break;
    layer = layer->Upstream();
  }
  return deadline::NewConn(std::move(conn));
}

}  // namespace krav::net
