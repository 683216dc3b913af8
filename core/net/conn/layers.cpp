/*
 * Answers questions about a layered connection by walking the Upstream() links until a layer
 * responds or the chain ends in null.
 */
#include "net/conn/layers.hpp"

namespace krav::net {

bool NeedHandshake(const StreamConn& conn) {
  const StreamConn* layer = &conn;
  StreamConnPtr hold;  // keeps the layer below alive while it is asked
  while (layer) {
    if (auto answer = layer->NeedHandshake()) return *answer;
    // Upstream() runs before the assignment releases the old hold, so layer stays valid during the
    // call.
    hold = layer->Upstream();
    layer = hold.get();
  }
  return false;
}

void closeWrite(StreamConn& conn) {
  Error e = conn.CloseWrite();
  if (e && e.Is(ErrCloseWriteUnsupported())) (void)conn.Close();
}

StreamConnPtr HandshakeFailureLayer(const StreamConnPtr& conn) {
  for (StreamConnPtr layer = conn; layer; layer = layer->Upstream())
    if (layer->OffersHandshakeFailure()) return layer;
  return nullptr;
}

}  // namespace krav::net
