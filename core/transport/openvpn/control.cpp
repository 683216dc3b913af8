/*
 * Carries OpenVPN control messages reliably over a packet link and offers them to TLS as a byte
 * stream. A write on ControlConn is cut into messages; ControlChannel numbers each one, keeps it
 * in pending_ until an acknowledgement names it, and encodes it anew for every sending. Incoming
 * packets pass the session and replay checks, then Read hands messages out in the order of their
 * ids. Nothing here runs on a timer: RetransmitDue has to be called from outside, and
 * acknowledgements are taken in only while someone is in Read.
 */
#include "transport/openvpn/control.hpp"

#include "net/socket/udp_conn.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::openvpn {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint32_t unixSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---- packet I/O ----

Error contextIOError(const ContextPtr& ctx, Error e) {
  // Only a time-out is replaced, and only once the context has ended; any other error passes
  // through even if the context is done as well.
  if (!e) return e;
  if (e.Timeout() && ctx && ctx->Done()) return ctx->Err();
  return e;
}

namespace {

template <class Set>
Error deadlineFromContext(const ContextPtr& ctx, std::mutex& mu, TimePoint& last, Set set) {
  // A context without a deadline leaves want at zero, so zero is passed on in place of a deadline
  // set earlier. last changes only after set succeeded: a failed set is tried again by the next
  // call, while an unchanged deadline costs no call.
  TimePoint want{};
  if (ctx) {
    if (auto d = ctx->Deadline()) want = *d;
  }
  std::lock_guard l(mu);
  if (want == last) return Error();
  if (Error e = set(want)) return e;
  last = want;
  return Error();
}

}  // namespace

DatagramPacketIO::DatagramPacketIO(DatagramConnPtr conn, AddrPtr remote)
    : conn_(std::move(conn)), remote_(std::move(remote)) {}

Error DatagramPacketIO::Close() { return conn_->Close(); }
AddrPtr DatagramPacketIO::LocalAddr() const { return conn_->LocalAddr(); }

awaitable<Result<std::vector<uint8_t>>> DatagramPacketIO::ReadPacket(ContextPtr ctx) {
  if (Error e = deadlineFromContext(ctx, deadlineMu_, readDeadline_,
                                    [this](TimePoint t) { return conn_->SetReadDeadline(t); }))
    co_return Result<std::vector<uint8_t>>(e);
  // One reader (the mux): a datagram lands in the kept buffer and leaves in
  // one of its own size, so no 64 KiB is cleared per packet.
  if (rbuf_.empty()) rbuf_.resize(65536);
  // The buffer is larger than any UDP payload, so no datagram is cut short; first is the byte
  // count.
  auto r = co_await conn_->ReadFrom(rbuf_);
  if (!r) co_return Result<std::vector<uint8_t>>(contextIOError(ctx, r.error()));
  co_return std::vector<uint8_t>(rbuf_.begin(), rbuf_.begin() + static_cast<ptrdiff_t>(r->first));
}

awaitable<Status> DatagramPacketIO::WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) {
  if (Error e = deadlineFromContext(ctx, deadlineMu_, writeDeadline_,
                                    [this](TimePoint t) { return conn_->SetWriteDeadline(t); }))
    co_return e;
  auto w = co_await conn_->WriteTo(packet, remote_);
  if (!w) co_return contextIOError(ctx, w.error());
  co_return Status();
}

awaitable<Status> PacketIO::WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) {
  for (size_t n : lens) {
    // Packets before the failing one have already gone out; the caller gets the error but no
    // count.
    if (Status s = co_await WritePacket(ctx, std::span<const uint8_t>(data, n)); !s.ok()) co_return s;
    data += n;
  }
  co_return Status();
}

awaitable<Status> DatagramPacketIO::WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) {
  auto* udp = dynamic_cast<net::socket::UdpConn*>(conn_.get());
  // The batch needs the concrete UdpConn and at least two packets. Otherwise the base class sends
  // them one by one through WritePacket, which sets the deadline itself.
  if (!udp || lens.size() < 2) co_return co_await PacketIO::WritePackets(ctx, data, lens);
  if (Error e = deadlineFromContext(ctx, deadlineMu_, writeDeadline_,
                                    [this](TimePoint t) { return conn_->SetWriteDeadline(t); }))
    co_return e;
  // One sendmmsg, equal sizes as one segmented send where the kernel can.
  auto w = co_await udp->WriteBatch(data, lens, remote_);
  if (!w) co_return contextIOError(ctx, w.error());
  co_return Status();
}

StreamPacketIO::StreamPacketIO(StreamConnPtr conn) : conn_(std::move(conn)), rbuf_(2 * 65538) {}

Error StreamPacketIO::Close() { return conn_->Close(); }
AddrPtr StreamPacketIO::LocalAddr() const { return conn_->LocalAddr(); }
AddrPtr StreamPacketIO::RemoteAddr() const { return conn_->RemoteAddr(); }

awaitable<Result<std::vector<uint8_t>>> StreamPacketIO::ReadPacket(ContextPtr ctx) {
  using R = Result<std::vector<uint8_t>>;
  if (Error e = deadlineFromContext(ctx, deadlineMu_, readDeadline_,
                                    [this](TimePoint t) { return conn_->SetReadDeadline(t); }))
    co_return R(e);
  // Whatever the socket has is read at once; packets are cut from it.
  auto fill = [this](size_t need) -> awaitable<Status> {
    while (rend_ - rstart_ < need) {
      // Bytes move to the front only when the room from rstart_ on cannot hold need. With a buffer
      // of 131076, rstart_ 131000 and rend_ 131076, a need of 1502 finds room for 76: those 76
      // bytes move to 0 and reading goes on behind them. The largest need is 2 + 65535 = 65537,
      // which always fits after the move.
      if (rstart_ > 0 && rbuf_.size() - rstart_ < need) {
        std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
      }
      auto n = co_await conn_->Read(std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
      if (!n) co_return n.error();
      rend_ += *n;
    }
    co_return Status();
  };
  if (Status s = co_await fill(2); !s.ok()) co_return R(contextIOError(ctx, s.error()));
  // Big-endian length: 0x05 0xDC gives 1500. The prefix is not consumed yet, so after a time-out
  // in the next fill a later ReadPacket starts at the same packet again. That fill may move the
  // bytes, which is why positions are kept as indexes and not as pointers.
  size_t len = size_t{rbuf_[rstart_]} << 8 | rbuf_[rstart_ + 1];
  if (len == 0) co_return R(errorf("empty openvpn tcp packet"));
  if (Status s = co_await fill(2 + len); !s.ok()) co_return R(contextIOError(ctx, s.error()));
  std::vector<uint8_t> out(rbuf_.begin() + static_cast<ptrdiff_t>(rstart_ + 2),
                           rbuf_.begin() + static_cast<ptrdiff_t>(rstart_ + 2 + len));
  rstart_ += 2 + len;
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  co_return out;
}

awaitable<Status> StreamPacketIO::WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) {
  // 65535 is the most the 16-bit prefix can express; 65536 would be written as 0.
  if (packet.size() > 65535) co_return errorf("openvpn tcp packet too large: {}", packet.size());
  if (Error e = deadlineFromContext(ctx, deadlineMu_, writeDeadline_,
                                    [this](TimePoint t) { return conn_->SetWriteDeadline(t); }))
    co_return e;
  std::vector<uint8_t> frame(packet.size() + 2);
  frame[0] = static_cast<uint8_t>(packet.size() >> 8);
  frame[1] = static_cast<uint8_t>(packet.size());
  std::memcpy(frame.data() + 2, packet.data(), packet.size());
  // One frame at a time: the data and control writers run on different tasks.
  auto guard = co_await writeMu_.Lock();
  auto w = co_await conn_->Write(frame);
  if (!w) co_return contextIOError(ctx, w.error());
  co_return Status();
}

awaitable<Status> StreamPacketIO::WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) {
  // All sizes are checked before anything is written, so one oversized packet refuses the whole
  // batch. Lengths 100 and 50 give a total of 154: a prefix at 0, its packet at 2, the next prefix
  // at 102, its packet at 104.
  size_t total = 0;
  for (size_t n : lens) {
    if (n > 65535) co_return errorf("openvpn tcp packet too large: {}", n);
    total += n + 2;
  }
  if (Error e = deadlineFromContext(ctx, deadlineMu_, writeDeadline_,
                                    [this](TimePoint t) { return conn_->SetWriteDeadline(t); }))
    co_return e;
  std::vector<uint8_t> frames(total);
  uint8_t* at = frames.data();
  for (size_t n : lens) {
    at[0] = static_cast<uint8_t>(n >> 8);
    at[1] = static_cast<uint8_t>(n);
    std::memcpy(at + 2, data, n);
    at += n + 2;
    data += n;
  }
  auto guard = co_await writeMu_.Lock();
  auto w = co_await conn_->Write(frames);
  if (!w) co_return contextIOError(ctx, w.error());
  co_return Status();
}

// ---- the reliable channel ----

ControlChannel::ControlChannel(PacketIOPtr io, ControlSessionPtr session, uint8_t keyID)
    : io_(std::move(io)), session_(std::move(session)), keyID_(keyID) {
  // A clock already in the session stays, so channels that share the session also share its clock.
  if (!session_->clock) session_->clock = unixSeconds;
}

size_t ControlChannel::Pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

// The oldest ids go first, and what exceeds kMaxAcksPerPacket waits for the next packet. Taken ids
// are gone from the list: if the caller does not get them out, they return only when the peer
// repeats the message and Read queues the id anew.
std::vector<uint32_t> ControlChannel::takeAcks() {
  size_t n = std::min(ackPending_.size(), kMaxAcksPerPacket);
  std::vector<uint32_t> acks(ackPending_.begin(), ackPending_.begin() + static_cast<ptrdiff_t>(n));
  ackPending_.erase(ackPending_.begin(), ackPending_.begin() + static_cast<ptrdiff_t>(n));
  return acks;
}

awaitable<Result<uint32_t>> ControlChannel::Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload) {
  if (!CarriesMessage(static_cast<uint8_t>(op)))
    co_return Result<uint32_t>(errorf("opcode {} cannot carry a reliable message", OpcodeName(op)));
  ControlPacket p;
  {
    // Id, acknowledgements and the pending_ entry are settled under one lock, so concurrent
    // senders get distinct ids. The lock ends before the write because a std::mutex must not be
    // held over a co_await, which may resume on another thread.
    std::lock_guard l(mu_);
    p.Op = op;
    p.KeyID = keyID_;
    p.LocalSession = session_->local;
    p.AckIDs = takeAcks();
    p.AckRemoteSession = session_->Remote();
    p.MessageID = sendMessage_++;
    p.Payload.assign(payload.begin(), payload.end());
    // Stored before the write: an acknowledgement may arrive while the write is still suspended,
    // and a message whose write failed stays here for retransmission.
    pending_[p.MessageID] = Sent{p, Clock::now() + kRetransmitFirst, kRetransmitFirst};
  }
  if (Status s = co_await writeControlPacket(ctx, p); !s.ok()) co_return Result<uint32_t>(s.error());
  co_return p.MessageID;
}

awaitable<Status> ControlChannel::SendAck(ContextPtr ctx) {
  // One packet may not hold all ids, so this goes on until the list is empty. Acknowledgement
  // packets take no message id and are not kept in pending_.
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard l(mu_);
      if (ackPending_.empty()) co_return Status();
      p.Op = Opcode::AckV1;
      p.KeyID = keyID_;
      p.LocalSession = session_->local;
      p.AckIDs = takeAcks();
      p.AckRemoteSession = session_->Remote();
    }
    if (Status s = co_await writeControlPacket(ctx, p); !s.ok()) co_return s;
  }
}

awaitable<Status> ControlChannel::RetransmitPending(ContextPtr ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard l(mu_);
    // The stored packet has the acknowledgements of its first sending, so they are replaced. Every
    // copy carries the same batch here, whereas RetransmitDue takes a fresh one for each packet.
    std::vector<uint32_t> acks = takeAcks();
    SessionID remote = session_->Remote();
    for (auto& [id, sent] : pending_) {
      ControlPacket c = sent.packet;
      c.AckIDs = acks;
      c.AckRemoteSession = remote;
      copies.push_back(std::move(c));
    }
  }
  for (const auto& c : copies)
    if (Status s = co_await writeControlPacket(ctx, c); !s.ok()) co_return s;
  co_return Status();
}

awaitable<Status> ControlChannel::RetransmitDue(ContextPtr ctx, TimePoint now) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard l(mu_);
    SessionID remote = session_->Remote();
    for (auto& [id, sent] : pending_) {
      if (sent.packet.Op == Opcode::ControlHardResetClientV2 || sent.due > now) continue;
      // Doubling starts from the first wait of 2 s: a message sent at 0 is repeated at about 2, 6,
      // 14 and 30 s, then every 16 s. The next time counts from now and not from the old due time,
      // so a late call causes no burst.
      sent.wait = std::min<Clock::duration>(sent.wait * 2, kRetransmitMax);
      sent.due = now + sent.wait;
      ControlPacket c = sent.packet;
      c.AckIDs = takeAcks();
      c.AckRemoteSession = remote;
      copies.push_back(std::move(c));
    }
  }
  for (const auto& c : copies)
    if (Status s = co_await writeControlPacket(ctx, c); !s.ok()) co_return s;
  co_return Status();
}

awaitable<Status> ControlChannel::writeControlPacket(ContextPtr ctx, const ControlPacket& p) {
  uint32_t packetID, time;
  TimePoint deadline;
  {
    std::lock_guard l(session_->mu);
    // The packet id counts sendings across all channels of the session, while MessageID stays with
    // the message. A retransmission thus gets a new packet id; under the old one a peer's replay
    // check would drop it. The first id is 1.
    packetID = ++session_->sendPacketID;
    time = session_->clock();
  }
  {
    std::lock_guard l(mu_);
    deadline = writeDeadline_;
  }
  CancelFunc cancel;
  // The link takes its time limit from the context, so the channel's deadline is turned into one.
  // It was read once above: a later SetWriteDeadline affects the next packet, not this one.
  if (deadline != TimePoint{}) std::tie(ctx, cancel) = Context::WithDeadline(ctx, deadline);
  auto bytes = p.Encode(session_->crypt.get(), packetID, time);
  Status s;
  if (!bytes) s = bytes.error();
  else s = co_await io_->WritePacket(ctx, *bytes);
  if (cancel) cancel(Error());
  co_return s;
}

awaitable<Result<std::optional<ControlPacket>>> ControlChannel::readControlPacket(ContextPtr ctx) {
  using R = Result<std::optional<ControlPacket>>;
  TimePoint deadline;
  {
    std::lock_guard l(mu_);
    deadline = readDeadline_;
  }
  CancelFunc cancel;
  if (deadline != TimePoint{}) std::tie(ctx, cancel) = Context::WithDeadline(ctx, deadline);
  auto raw = co_await io_->ReadPacket(ctx);
  if (cancel) cancel(Error());
  if (!raw) co_return R(raw.error());
  // Once the server's session is known, another session's packets are
  // dropped unread.
  SessionID remote = session_->Remote();
  // Byte 0 is the opcode and bytes 1 to 8 the sender's session id, hence at least 9 bytes. Shorter
  // packets are left to the decoder.
  if (raw->size() >= 9 && !IsZero(remote) && std::memcmp(raw->data() + 1, remote.data(), 8) != 0)
    co_return R(std::optional<ControlPacket>());
  auto d = DecodeControlPacket(session_->crypt.get(), *raw);
  if (!d) co_return R(d.error());
  // The replay filter sees only packets that decoded, so a garbled one cannot use up an id. An
  // empty optional tells Read to go on with the next packet, whereas an error ends it.
  if (session_->crypt && !session_->replay.Accept(d->Time, d->PacketID)) co_return R(std::optional<ControlPacket>());
  co_return R(std::optional<ControlPacket>(std::move(d->Packet)));
}

awaitable<Result<ControlPacket>> ControlChannel::Read(ContextPtr ctx) {
  using R = Result<ControlPacket>;
  for (;;) {
    {
      std::lock_guard l(mu_);
      // A message that came early is handed out once its turn has come, without touching the link;
      // its acknowledgement was queued on arrival.
      auto it = recvPending_.find(recvMessage_);
      if (it != recvPending_.end()) {
        ControlPacket p = std::move(it->second);
        recvPending_.erase(it);
        ++recvMessage_;
        co_return p;
      }
    }
    auto got = co_await readControlPacket(ctx);
    if (!got) co_return R(got.error());
    if (!*got) continue;
    ControlPacket& p = **got;
    bool deliver = false, ackDue = false;
    {
      std::lock_guard l(mu_);
      {
        // Lock order is mu_ first, then the session's mutex, as in Send; taking them the other way
        // round could deadlock. The field is read directly because Remote() would lock the same
        // mutex again.
        std::lock_guard s(session_->mu);
        // The first packet that does not bear our own session id fixes the remote one, which this
        // line never changes afterwards.
        if (IsZero(session_->remote) && p.LocalSession != session_->local) session_->remote = p.LocalSession;
      }
      for (uint32_t id : p.AckIDs) pending_.erase(id);
      if (CarriesMessage(static_cast<uint8_t>(p.Op))) {
        if (std::find(ackPending_.begin(), ackPending_.end(), p.MessageID) == ackPending_.end())
          ackPending_.push_back(p.MessageID);
        // With recvMessage_ at 3, id 2 is a repeat and only acknowledged again, since the earlier
        // acknowledgement may have been lost. Id 5 is parked until 3 and 4 have been handed out,
        // and id 3 is delivered now.
        if (p.MessageID < recvMessage_) {
          ackDue = true;
        } else if (p.MessageID > recvMessage_) {
          recvPending_.try_emplace(p.MessageID, p);
          ackDue = true;
        } else {
          ++recvMessage_;
          deliver = true;
        }
      }
    }
    // The acknowledgement of a delivered message is still queued: the caller sends it with
    // SendAck, or it rides on the next Send.
    if (deliver) co_return std::move(p);
    if (ackDue) {
      if (Status s = co_await SendAck(ctx); !s.ok()) co_return R(s.error());
    }
  }
}

void ControlChannel::SetDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  readDeadline_ = writeDeadline_ = t;
}
void ControlChannel::SetReadDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  readDeadline_ = t;
}
void ControlChannel::SetWriteDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  writeDeadline_ = t;
}

// ---- the TLS stream ----

awaitable<Result<size_t>> ControlConn::Read(std::span<uint8_t> b) {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Result<size_t>(ErrClosed());
    if (!readBuf_.empty()) {
      size_t n = std::min(b.size(), readBuf_.size());
      std::memcpy(b.data(), readBuf_.data(), n);
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(n));
      co_return n;
    }
  }
  for (;;) {
    auto p = co_await channel_->Read(Context::Background());
    if (!p) co_return Result<size_t>(p.error());
    // Acknowledged before the opcode is looked at, so that messages skipped below are not repeated
    // by the peer either.
    if (Status s = co_await channel_->SendAck(Context::Background()); !s.ok()) co_return Result<size_t>(s.error());
    if (p->Op != Opcode::ControlV1 || p->Payload.empty()) continue;
    size_t n = std::min(b.size(), p->Payload.size());
    std::memcpy(b.data(), p->Payload.data(), n);
    std::lock_guard l(mu_);
    // What does not fit into b is kept for the next call: of a 1200-byte payload read with a
    // 5-byte span, 1195 bytes stay.
    readBuf_.insert(readBuf_.end(), p->Payload.begin() + static_cast<ptrdiff_t>(n), p->Payload.end());
    co_return n;
  }
}

awaitable<Result<size_t>> ControlConn::Write(std::span<const uint8_t> b) {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Result<size_t>(ErrClosed());
  }
  // OpenVPN's peers take control messages of a bounded size: a large TLS
  // flight goes as several.
  for (size_t at = 0; at < b.size(); at += kMaxControlPayload) {
    // The last piece takes the remainder, so two and a half times the limit goes as three
    // messages. Success means the pieces were handed to the link, not that the peer acknowledged
    // them.
    auto piece = b.subspan(at, std::min(kMaxControlPayload, b.size() - at));
    auto id = co_await channel_->Send(Context::Background(), Opcode::ControlV1, piece);
    if (!id) co_return Result<size_t>(id.error());
  }
  co_return b.size();
}

Error ControlConn::Close() {
  {
    // Only the first call closes the link, and that ends it for every other user of the same
    // PacketIO too.
    std::lock_guard l(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  (void)channel_->IO()->Close();
  return Error();
}

Error ControlConn::SetDeadline(TimePoint t) {
  channel_->SetDeadline(t);
  return Error();
}
Error ControlConn::SetReadDeadline(TimePoint t) {
  channel_->SetReadDeadline(t);
  return Error();
}
Error ControlConn::SetWriteDeadline(TimePoint t) {
  channel_->SetWriteDeadline(t);
  return Error();
}

}  // namespace krav::transport::openvpn
