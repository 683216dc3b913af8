#include "listener/datagram_batch.hpp"

#include "net/socket/addr_convert.hpp"
#include "net/socket/socket_core.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <sys/socket.h>

namespace krav::listener {

DatagramBatchReader::~DatagramBatchReader() { putBack(); }

void DatagramBatchReader::putBack() {
  for (size_t i = 0; i < count_; ++i)
    if (blocks_[i]) (void)buf::Put(std::exchange(blocks_[i], buf::Block{}));
  count_ = 0;
}

bool DatagramBatchReader::receive(int fd, size_t& got, Error& failed) {
  std::array<mmsghdr, kListenReadBatch> msgs{};
  std::array<iovec, kListenReadBatch> iov{};
  std::array<sockaddr_storage, kListenReadBatch> names;
  const size_t want = want_;
  for (size_t i = 0; i < want; ++i) {
    blocks_[i] = buf::Get(static_cast<std::ptrdiff_t>(blockSize_));
    iov[i] = {blocks_[i].data, blockSize_};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
  }
  count_ = want;
  const int n = ::recvmmsg(fd, msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
  const int err = n < 0 ? errno : 0;
  size_t k = 0;
  for (int i = 0; i < n; ++i) {
    // Larger than a slot: passed over, as a read of that size drops it.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    auto ap = net::socket::FromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]), msgs[i].msg_hdr.msg_namelen);
    if (k != size_t(i)) std::swap(blocks_[k], blocks_[i]);
    lens_[k] = msgs[i].msg_len;
    from_[k] = ap ? *ap : AddrPort{};
    ++k;
  }
  for (size_t i = k; i < want; ++i) (void)buf::Put(std::exchange(blocks_[i], buf::Block{}));
  count_ = k;
  got = k;
  if (n > 0) {
    if (size_t(n) == want) want_ = std::min(want * 2, kListenReadBatch);
    else want_ = std::max<size_t>(size_t(n), 2);
    return k > 0;
  }
  // An ICMP error for an earlier send, or nothing yet: wait on.
  if (err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
      net::socket::WouldBlock(err))
    return false;
  failed = errorf("read: {}", std::strerror(err));
  return true;
}

awaitable<Result<size_t>> DatagramBatchReader::Read(const DatagramConnPtr& conn) {
  putBack();
  if (conn_ != conn) {
    conn_ = conn;
    raw_.reset();
    if (auto* udp = dynamic_cast<net::socket::UdpConn*>(conn.get()))
      if (auto raw = udp->SyscallConn(); raw.ok()) raw_ = *raw;
  }
  if (raw_) {
    auto raw = raw_;
    size_t got = 0;
    Error failed;
    // Named before the co_await (g++ 12 destroys a converted lambda inside
    // one twice).
    std::function<bool(int)> take = [this, &got, &failed](int fd) { return receive(fd, got, failed); };
    Error e = co_await raw->Read(std::move(take));
    if (e) co_return e;
    if (failed) co_return failed;
    co_return got;
  }
  // Another kind of connection: one datagram a read, through its own call.
  blocks_[0] = buf::Get(static_cast<std::ptrdiff_t>(blockSize_));
  count_ = 1;
  auto r = co_await conn->ReadFrom(blocks_[0].Bytes());
  if (!r.ok()) co_return r.error();
  lens_[0] = r->first;
  auto ap = r->second ? r->second->GetAddrPort() : std::nullopt;
  from_[0] = ap ? *ap : AddrPort{};
  co_return size_t(1);
}

buf::Block DatagramBatchReader::Take(size_t i) { return std::exchange(blocks_[i], buf::Block{}); }

AddrPtr DatagramBatchReader::Sender(size_t i) {
  const AddrPort& from = from_[i];
  if (!from.IsValid()) return nullptr;
  auto* last = static_cast<const UdpAddr*>(lastSender_.get());
  if (!last || last->Value() != from) lastSender_ = std::make_shared<const UdpAddr>(from);
  return lastSender_;
}

bool ReplyBatcher::Send(std::span<const uint8_t> head, std::span<const uint8_t> payload, AddrPtr to) {
  const size_t n = head.size() + payload.size();
  bool start = false;
  {
    std::lock_guard l(mu_);
    if (pending_.lens.size() >= kMaxPending || pending_.bytes.size() + n > kMaxPendingBytes) return false;
    pending_.bytes.insert(pending_.bytes.end(), head.begin(), head.end());
    pending_.bytes.insert(pending_.bytes.end(), payload.begin(), payload.end());
    pending_.lens.push_back(n);
    pending_.to.push_back(std::move(to));
    start = !std::exchange(flushing_, true);
  }
  // Posted behind the caller's work (a task spawned from the same thread
  // would start at once): what the caller hands over before it waits goes
  // in the same batch.
  if (start)
    asio::post(ex_, [self = shared_from_this()] { SpawnOn(self->ex_, Flush(self), "udp replies"); });
  return true;
}

awaitable<void> ReplyBatcher::Flush(std::shared_ptr<ReplyBatcher> self) {
  for (;;) {
    {
      std::lock_guard l(self->mu_);
      if (self->pending_.lens.empty()) {
        self->flushing_ = false;
        co_return;
      }
      // The buffers trade places, so both keep their capacity.
      std::swap(self->pending_, self->sending_);
    }
    co_await self->sendAll(self->sending_);
    self->sending_.Clear();
  }
}

awaitable<void> ReplyBatcher::sendAll(Pending& batch) {
  size_t at = 0, offset = 0;
  while (at < batch.lens.size()) {
    // The run of datagrams to the client of the first.
    const auto dest = batch.to[at] ? batch.to[at]->GetAddrPort() : std::nullopt;
    size_t end = at + 1, bytes = batch.lens[at];
    while (end < batch.lens.size() && dest && batch.to[end] &&
           (batch.to[end] == batch.to[at] || batch.to[end]->GetAddrPort() == dest)) {
      bytes += batch.lens[end];
      ++end;
    }
    std::span<const size_t> lens(batch.lens.data() + at, end - at);
    std::span<const uint8_t> one(batch.bytes.data() + offset, bytes);
    const uint8_t* data = batch.bytes.data() + offset;
    AddrPtr to = batch.to[at];
    // A run the socket refuses is lost, as datagrams are on a full path.
    if (end - at == 1) {
      auto w = co_await conn_->WriteTo(one, to);
      (void)w;
    } else {
      auto w = co_await conn_->WriteBatch(data, lens, to);
      (void)w;
    }
    at = end;
    offset += bytes;
  }
}

}  // namespace krav::listener
