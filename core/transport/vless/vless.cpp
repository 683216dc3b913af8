/*
 * Holds back the first write and the first read for the VLESS headers; sent_ and received_ then
 * open each direction to conn_ unchanged. NewConn decides whether Vision is stacked on top.
 */
#include "transport/vless/vless.hpp"

#include "net/conn/io.hpp"
#include "transport/vless/vision/vision.hpp"

namespace krav::transport::vless {

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (sent_.load()) co_return co_await conn_->Write(b);
  auto guard = co_await writeMu_.Lock();
  // Checked again under the lock: a writer that waited here while another sent the request must
  // not send a second one.
  if (sent_.load()) co_return co_await conn_->Write(b);
  auto request = EncodeRequest(client_, dst_, b);
  auto w = co_await conn_->Write(request);
  if (!w.ok()) co_return w.error();
  sent_ = true;
  // Counts the payload alone, not the header bytes sent with it.
  co_return b.size();
}

awaitable<Status> Conn::readResponse() {
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(*conn_, head); !st.ok()) co_return st.error();
  auto parsed = ParseResponse(head);
  if (!parsed.ok()) co_return parsed.error();
  if (parsed->addons > 0) (void)co_await net::Discard(*conn_, parsed->addons);
  received_ = true;
  co_return Status();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!received_.load())
    if (auto st = co_await readResponse(); !st.ok()) co_return st.error();
  co_return co_await conn_->Read(b);
}

Result<StreamConnPtr> NewConn(StreamConnPtr conn, const Client& client, const DstAddr& dst) {
  auto c = std::make_shared<Conn>(conn, client, dst);
  // Vision gets both the VLESS connection it writes through and the connection below, where it
  // looks for the outer layer.
  if (client.addons && client.addons->Flow == kXRV) {
    auto v = vision::NewConn(c, conn, client.uuid);
    if (!v.ok()) return v.error();
    return StreamConnPtr(*v);
  }
  return StreamConnPtr(c);
}

}  // namespace krav::transport::vless
