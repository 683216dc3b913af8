// Packet connections: the one datagram interface of the core
// (EnhancePacketConn, whose WaitReadFrom lends a pooled buffer), the
// adapters that give it to any datagram connection, and two wrappers on top:
// one that keeps an owner alive, one that serialises writes.
//
// Every class owns what it wraps: Close closes it.
#pragma once

#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "net/socket/udp_conn.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace krav::net::packet {

// Layer bypass for datagram wrappers, tested with dynamic_cast: whether reads
// or writes may go straight to Upstream(). A wrapper that must see every
// write does not offer PacketWriterReplaceable at all. Each override below
// also answers DatagramConn's virtual of the same name, so copiers may ask
// either; these mix-ins only add "offered or not".
class PacketReaderReplaceable {
 public:
  virtual ~PacketReaderReplaceable() = default;
  virtual bool ReaderReplaceable() const = 0;
};
class PacketWriterReplaceable {
 public:
  virtual ~PacketWriterReplaceable() = default;
  virtual bool WriterReplaceable() const = 0;
};

// The toolkit's packet interface over pooled buffers: an optional interface
// of datagram connections (tested with dynamic_cast).
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // One datagram into b's free room (b's end advances); the source as a
  // socket address (an IP address or a host name, and a port).
  virtual awaitable<Result<SocksAddr>> ReadPacket(buf::Buffer& b) = 0;
  // Sends b's data; b belongs to the writer from the call on.
  virtual awaitable<Status> WritePacket(buf::Buffer&& b, SocksAddr to) = 0;
};

struct ReadWaitOptions {
  size_t FrontHeadroom = 0;
  size_t RearHeadroom = 0;
  size_t MTU = 0;  // 0: no limit
};

// A reader that brings its own buffers.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  virtual void InitializeReadWaiter(ReadWaitOptions options) = 0;
  // The buffer (possibly without a block) belongs to the caller.
  virtual awaitable<Result<std::pair<buf::Buffer, SocksAddr>>> WaitReadPacket() = 0;
};

// Offered by buffer packet connections that can make a read waiter.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  virtual std::shared_ptr<PacketReadWaiter> CreateReadWaiter() = 0;
};

// The read waiter of a connection, or null when it cannot make one.
std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(BufferPacketConn& conn);

// A datagram connection whose WaitReadFrom lends a pooled buffer: data and
// release come together (release is called exactly once and gives the buffer
// back to its pool); no data means no release; the sender is set whenever the
// read produced one.
class EnhancePacketConn : public DatagramConn {};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// Any datagram connection, with the generic pooled read.
class enhancePacketConn final : public EnhancePacketConn,
                                public PacketReaderReplaceable,
                                public PacketWriterReplaceable {
 public:
  explicit enhancePacketConn(DatagramConnPtr conn) : PacketConn(std::move(conn)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  // The wrapped connection's own batch (one system call where it can).
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override {
    return PacketConn->WriteToBatch(batch);
  }
  // A 16,384-byte block; ReadFrom of the wrapped connection into it.
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return PacketConn->Close(); }

  DatagramConnPtr Upstream() const override { return PacketConn; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  DatagramConnPtr PacketConn;
};

// The platform UDP socket, with the zero-copy read.
class enhanceUDPConn final : public EnhancePacketConn,
                             public PacketReaderReplaceable,
                             public PacketWriterReplaceable {
 public:
  explicit enhanceUDPConn(std::shared_ptr<socket::UdpConn> conn) : udp_(std::move(conn)) {}

  // The socket, for its UDP-specific operations (buffer sizes, handle).
  const std::shared_ptr<socket::UdpConn>& UDPConn() const { return udp_; }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  // Takes a block only once the socket is readable (see socket::ReadPooled).
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return udp_->Close(); }

  DatagramConnPtr Upstream() const override { return udp_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  Result<std::shared_ptr<socket::RawConn>> raw();

  std::shared_ptr<socket::UdpConn> udp_;
  std::mutex raw_mu_;
  std::shared_ptr<socket::RawConn> rawConn;  // set by the first WaitReadFrom
};

// A buffer packet connection, read through its read waiter or ReadPacket.
class enhanceBufferPacketConn final : public EnhancePacketConn,
                                      public BufferPacketConn,
                                      public PacketReaderReplaceable,
                                      public PacketWriterReplaceable {
 public:
  // conn and buffer are the same object seen through its two interfaces.
  enhanceBufferPacketConn(DatagramConnPtr conn, std::shared_ptr<BufferPacketConn> buffer);

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  awaitable<Result<SocksAddr>> ReadPacket(buf::Buffer& b) override;
  awaitable<Status> WritePacket(buf::Buffer&& b, SocksAddr to) override;
  Error Close() override { return conn_->Close(); }

  DatagramConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool HasReadWaiter() const { return packetReadWaiter != nullptr; }

 private:
  DatagramConnPtr conn_;
  std::shared_ptr<BufferPacketConn> buffer_;
  std::shared_ptr<PacketReadWaiter> packetReadWaiter;  // fixed at construction
};

// Keeps ref alive as long as the connection (a client whose end would tear
// down the transport under it). Close closes pc only.
class refPacketConn : public EnhancePacketConn,
                      public PacketReaderReplaceable,
                      public PacketWriterReplaceable {
 public:
  refPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : pc_(std::move(pc)), ref_(std::move(ref)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return pc_->Close(); }

  DatagramConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::shared_ptr<const void>& Ref() const { return ref_; }

 protected:
  EnhancePacketConnPtr pc_;
  std::shared_ptr<const void> ref_;
};

class refBufferPacketConn final : public refPacketConn, public BufferPacketConn {
 public:
  refBufferPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref,
                      std::shared_ptr<BufferPacketConn> buffer)
      : refPacketConn(std::move(pc), std::move(ref)), bufferConn(std::move(buffer)) {}

  awaitable<Result<SocksAddr>> ReadPacket(buf::Buffer& b) override;
  awaitable<Status> WritePacket(buf::Buffer&& b, SocksAddr to) override;

 private:
  std::shared_ptr<BufferPacketConn> bufferConn;
};

// Writes one datagram at a time: WriteTo (and WritePacket below) hold access
// for the whole write. Reads and control calls take no lock. The lock is an
// AsyncMutex because a write may suspend (a socket waiting to be writable, a
// protocol layer writing to its stream); a std::mutex cannot be held across
// that suspension. Writes are never replaceable: they must pass the lock.
class threadSafePacketConn : public EnhancePacketConn, public PacketReaderReplaceable {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return inner_->Close(); }

  DatagramConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }

 protected:
  EnhancePacketConnPtr inner_;
  AsyncMutex access;
};

class threadSafeBufferPacketConn final : public threadSafePacketConn, public BufferPacketConn {
 public:
  threadSafeBufferPacketConn(EnhancePacketConnPtr inner, std::shared_ptr<BufferPacketConn> buffer)
      : threadSafePacketConn(std::move(inner)), bufferConn(std::move(buffer)) {}

  awaitable<Result<SocksAddr>> ReadPacket(buf::Buffer& b) override;
  awaitable<Status> WritePacket(buf::Buffer&& b, SocksAddr to) override;

 private:
  std::shared_ptr<BufferPacketConn> bufferConn;
};

// In order: the platform UDP socket type itself gets the zero-copy read; an
// EnhancePacketConn is returned as it is; a buffer packet connection gets the
// buffer read; anything else the generic pooled read. Null gives null.
EnhancePacketConnPtr NewEnhancePacketConn(DatagramConnPtr conn);
// A refPacketConn over NewEnhancePacketConn(conn); a refBufferPacketConn when
// conn itself is a buffer packet connection.
EnhancePacketConnPtr NewRefPacketConn(DatagramConnPtr conn, std::shared_ptr<const void> ref);
// A threadSafePacketConn over NewEnhancePacketConn(conn); a
// threadSafeBufferPacketConn when conn itself is a buffer packet connection.
EnhancePacketConnPtr NewThreadSafePacketConn(DatagramConnPtr conn);

// Whether text is a valid domain name (labels of letters, digits, '-' and
// '_', not all numeric, at most 253 characters plus a final dot).
bool IsDomainName(std::string_view text);

}  // namespace krav::net::packet
