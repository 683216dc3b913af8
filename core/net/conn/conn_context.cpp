/*
 * Gives one stream its identity: the factory buffers the stream, then the constructor draws a new
 * UUID and moves both pointers in.
 */
#include "net/conn/conn_context.hpp"

namespace krav::net {

ConnContext::ConnContext(BufferedConnPtr conn, std::shared_ptr<krav::Metadata> metadata)
    : id_(utils::NewUUIDV4()), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

ConnContextPtr NewConnContext(StreamConnPtr conn, std::shared_ptr<krav::Metadata> metadata) {
  return std::make_shared<ConnContext>(NewBufferedConn(std::move(conn)), std::move(metadata));
}

}  // namespace krav::net
