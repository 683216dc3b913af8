/*
 * Wraps connections so that one event reaches a callback once, while the other calls go to the
 * wrapped conn_ unchanged. For the first write, Write and WriteBuffer go through a small coroutine
 * that awaits the wrapped write and hands its error to afterWrite; once written is set they return
 * the wrapped awaitable directly. The two close wrappers run closeFunc under closeOnce, then close
 * conn_. The forwarders dereference conn_ unchecked, so the factories need a non-null connection.
 */
#include "net/conn/callback_conn.hpp"

#include "common/buf/buffer.hpp"

namespace krav::net {

namespace {

// Holding conn by value keeps the wrapped connection alive as long as this frame; b is only a
// view, so the caller's bytes must stay in place until the write ends.
awaitable<Result<size_t>> firstWrite(std::shared_ptr<Conn> conn, std::function<void(const Error&)> after,
                                     std::span<const uint8_t> b) {
  auto r = co_await conn->Write(b);
  after(r.error());
  co_return r;
}

// The buffer is taken by value so that it sits in the coroutine frame across suspension, where a
// reference to the caller's buffer could dangle.
awaitable<Status> firstWriteBuffer(std::shared_ptr<Conn> conn, std::function<void(const Error&)> after,
                                   buf::Buffer b) {
  auto r = co_await conn->WriteBuffer(std::move(b));
  after(r.error());
  co_return r;
}

}  // namespace

// firstWriteCallBackConn

firstWriteCallBackConn::firstWriteCallBackConn(ConnPtr conn, FirstWriteCallback cb)
    : conn_(std::move(conn)), callback(std::move(cb)) {}

ConnPtr NewFirstWriteCallBackConn(ConnPtr conn, FirstWriteCallback callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

void firstWriteCallBackConn::afterWrite(const Error& err) {
  // Two writes begun before either has finished both arrive here, and the exchange lets one
  // through. The flag is set before the callback runs, so a write started inside the callback
  // already goes straight to conn_.
  if (written.exchange(true, std::memory_order_acq_rel)) return;
  // Moving the callback out first releases its captures when this call ends, not when the
  // connection goes.
  if (callback) std::exchange(callback, nullptr)(err);
}

// Later writes go straight through, without a coroutine frame of this layer.
awaitable<Result<size_t>> firstWriteCallBackConn::Write(std::span<const uint8_t> b) {
  if (written.load(std::memory_order_acquire)) return conn_->Write(b);
  // The lambda holds a bare this and the frame keeps just conn_ alive, so the wrapper itself must
  // outlive the awaited write.
  return firstWrite(conn_, [this](const Error& e) { afterWrite(e); }, b);
}

awaitable<Status> firstWriteCallBackConn::WriteBuffer(buf::Buffer&& b) {
  if (written.load(std::memory_order_acquire)) return conn_->WriteBuffer(std::move(b));
  return firstWriteBuffer(conn_, [this](const Error& e) { afterWrite(e); }, std::move(b));
}

awaitable<Result<size_t>> firstWriteCallBackConn::Read(std::span<uint8_t> b) { return conn_->Read(b); }
awaitable<Status> firstWriteCallBackConn::ReadBuffer(buf::Buffer& b) { return conn_->ReadBuffer(b); }
// Leaves callback alone: if no write was ever made, it is never called.
Error firstWriteCallBackConn::Close() { return conn_->Close(); }
void firstWriteCallBackConn::AppendToChains(const ProxyAdapter& adapter) { conn_->AppendToChains(adapter); }
Chain firstWriteCallBackConn::Chains() const { return conn_->Chains(); }
Chain firstWriteCallBackConn::ProviderChains() const { return conn_->ProviderChains(); }
std::string firstWriteCallBackConn::RemoteDestination() const { return conn_->RemoteDestination(); }

// closeCallbackConn

closeCallbackConn::closeCallbackConn(ConnPtr conn, CloseFunc f) : conn_(std::move(conn)), closeFunc(std::move(f)) {}

// closeFunc depends on an explicit Close; dropping the last reference to the wrapper does not run
// it.
ConnPtr NewCloseCallbackConn(ConnPtr conn, CloseFunc closeFunc) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(closeFunc));
}

Error closeCallbackConn::Close() {
  closeOnce.Do([this] {
    if (closeFunc) std::exchange(closeFunc, nullptr)();
  });
  return conn_->Close();
}

awaitable<Result<size_t>> closeCallbackConn::Read(std::span<uint8_t> b) { return conn_->Read(b); }
awaitable<Result<size_t>> closeCallbackConn::Write(std::span<const uint8_t> b) { return conn_->Write(b); }
awaitable<Status> closeCallbackConn::ReadBuffer(buf::Buffer& b) { return conn_->ReadBuffer(b); }
// Nothing is moved at this layer: the reference goes on as it came, and the wrapped connection
// takes the contents.
awaitable<Status> closeCallbackConn::WriteBuffer(buf::Buffer&& b) { return conn_->WriteBuffer(std::move(b)); }
void closeCallbackConn::AppendToChains(const ProxyAdapter& adapter) { conn_->AppendToChains(adapter); }
Chain closeCallbackConn::Chains() const { return conn_->Chains(); }
Chain closeCallbackConn::ProviderChains() const { return conn_->ProviderChains(); }
std::string closeCallbackConn::RemoteDestination() const { return conn_->RemoteDestination(); }

// closeCallbackPacketConn

closeCallbackPacketConn::closeCallbackPacketConn(PacketConnPtr conn, CloseFunc f)
    : conn_(std::move(conn)), closeFunc(std::move(f)) {}

PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr conn, CloseFunc closeFunc) {
  return std::make_shared<closeCallbackPacketConn>(std::move(conn), std::move(closeFunc));
}

Error closeCallbackPacketConn::Close() {
  closeOnce.Do([this] {
    // closeFunc returns before this call closes conn_, and its captures are freed here although
    // the wrapper may live on.
    if (closeFunc) std::exchange(closeFunc, nullptr)();
  });
  return conn_->Close();
}

awaitable<Result<std::pair<size_t, AddrPtr>>> closeCallbackPacketConn::ReadFrom(std::span<uint8_t> b) {
  return conn_->ReadFrom(b);
}
awaitable<Result<PacketRead>> closeCallbackPacketConn::WaitReadFrom() { return conn_->WaitReadFrom(); }
awaitable<Result<size_t>> closeCallbackPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  return conn_->WriteTo(b, std::move(to));
}
awaitable<Status> closeCallbackPacketConn::ResolveUDP(ContextPtr ctx, Metadata& metadata) {
  return conn_->ResolveUDP(std::move(ctx), metadata);
}
AddrPtr closeCallbackPacketConn::LocalAddr() const { return conn_->LocalAddr(); }
Error closeCallbackPacketConn::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }
Error closeCallbackPacketConn::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }
Error closeCallbackPacketConn::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }
void closeCallbackPacketConn::AppendToChains(const ProxyAdapter& adapter) { conn_->AppendToChains(adapter); }
Chain closeCallbackPacketConn::Chains() const { return conn_->Chains(); }
Chain closeCallbackPacketConn::ProviderChains() const { return conn_->ProviderChains(); }
std::string closeCallbackPacketConn::RemoteDestination() const { return conn_->RemoteDestination(); }

}  // namespace krav::net
