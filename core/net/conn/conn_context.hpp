// The identity of one inbound TCP connection the tunnel handles: an id, the
// connection wrapped so that sniffing can look ahead without losing bytes,
// and its metadata, shared with whoever made the context.
#pragma once

#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/utils/uuid.hpp"
#include "net/conn/buffered_conn.hpp"

#include <memory>

namespace krav::net {

// Belongs to the task that handles its connection.
class ConnContext {
 public:
  ConnContext(BufferedConnPtr conn, std::shared_ptr<krav::Metadata> metadata);

  const BufferedConnPtr& Conn() const noexcept { return conn_; }
  const utils::UUID& ID() const noexcept { return id_; }
  const std::shared_ptr<krav::Metadata>& Metadata() const noexcept { return metadata_; }

 private:
  utils::UUID id_;
  std::shared_ptr<krav::Metadata> metadata_;
  BufferedConnPtr conn_;
};

using ConnContextPtr = std::shared_ptr<ConnContext>;

// A fresh id; conn wrapped by NewBufferedConn (a BufferedConn is kept as it
// is); metadata stored, not copied.
ConnContextPtr NewConnContext(StreamConnPtr conn, std::shared_ptr<krav::Metadata> metadata);

}  // namespace krav::net
