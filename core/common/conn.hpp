// Connections as the core passes them around: stream and datagram
// connections with coroutine I/O, the route they carry (chains of adapter
// names), and the dialer that opens sockets.
//
// Threading: the I/O of one connection runs on one task's strand (reads and
// writes may be two coroutines of that task, one each at a time); Close may
// be called from any thread and ends pending I/O.
//
// Layers: a wrapper holds what it wraps by shared_ptr and owns it (closing
// the wrapper closes it). Operations a wrapper does not override pass to
// Upstream() unchanged, as the defaults below do.
//
// Coroutine parameters: arguments passed by reference (buffers, Metadata)
// must outlive the call; await the call in the expression that makes it.
#pragma once

#include "common/async.hpp"
#include "common/constant.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace krav::buf {
class Buffer;
}  // namespace krav::buf

namespace krav {

class ProxyAdapter;

// The error of CloseWrite on connections that cannot half-close; the relay
// closes such a connection outright once its direction is done.
const Error& ErrCloseWriteUnsupported();  // "close write is not supported"

// The platform-level stream, also able to read into and write whole buffers.
class StreamConn {
 public:
  virtual ~StreamConn() = default;

  // Reads at most b.size() bytes; the end of the stream is ErrEof().
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Writes all of b or fails.
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  // Reads once into the free room of b and extends it by what was read.
  virtual awaitable<Status> ReadBuffer(buf::Buffer& b);
  // Writes the buffer's data. The buffer belongs to the writer from the call
  // on and is released on every way out.
  virtual awaitable<Status> WriteBuffer(buf::Buffer&& b);

  virtual Error Close() = 0;
  // Half close: no more writes. The default passes to Upstream(), or fails
  // with ErrCloseWriteUnsupported().
  virtual Error CloseWrite();

  // The defaults pass to Upstream(); null without one.
  virtual AddrPtr LocalAddr() const;
  virtual AddrPtr RemoteAddr() const;

  // TimePoint{} clears the deadline. A passed deadline fails pending and
  // later I/O with ErrTimeout(). The defaults pass to Upstream(), or fail.
  virtual Error SetDeadline(TimePoint t);
  virtual Error SetReadDeadline(TimePoint t);
  virtual Error SetWriteDeadline(TimePoint t);

  // Layer bypass: the wrapped connection, and whether reads or writes may go
  // straight to it (a layer that transforms bytes never says so).
  virtual std::shared_ptr<StreamConn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Not replaceable yet, but may become so (a response still unread): a
  // copier moves one buffer at a time and looks again.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // Bytes this layer holds that its upstream no longer has, handed over once
  // into out (which may merely view them until the next read). False when
  // there are none; a copier asks until then before it bypasses the layer.
  virtual bool ReadCached(buf::Buffer& out);

  // Protocol layers whose handshake goes out with the first write answer
  // whether it is still unsent; nullopt means this layer does not say (the
  // search goes on through Upstream()).
  virtual std::optional<bool> NeedHandshake() const { return std::nullopt; }
  // Protocol servers that can tell their client that the outbound failed (a
  // SOCKS or HTTP reply) offer this; the copy calls it when it failed before
  // writing anything.
  virtual bool OffersHandshakeFailure() const { return false; }
  virtual awaitable<Status> HandshakeFailure(Error err);

  // Counting layers (the statistics tracker): the layer below, with this
  // layer's counting functions appended to counters, so that a copier can
  // bypass the layer and still count every byte. Null when this layer does
  // not count.
  using CountFunc = std::function<void(int64_t n)>;
  virtual std::shared_ptr<StreamConn> UnwrapReader(std::vector<CountFunc>& counters) {
    (void)counters;
    return nullptr;
  }
  virtual std::shared_ptr<StreamConn> UnwrapWriter(std::vector<CountFunc>& counters) {
    (void)counters;
    return nullptr;
  }

  // Room a writer wants in front of and behind every buffer it is handed,
  // for headers and trailers written in place.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};

// The route an outbound connection carries.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's Name to Chains and its ProviderName to
  // ProviderChains.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // One provider name per entry of Chains; "" where there was none.
  virtual Chain ProviderChains() const = 0;
  // The host or address (without port) that the outbound reached.
  virtual std::string RemoteDestination() const = 0;
};

// An outbound stream connection.
class Conn : public StreamConn, public Connection {};

// A payload lent by WaitReadFrom. Call release exactly once when done with
// data (it may be empty); dropping the record unreleased frees it as well.
struct PacketRead {
  std::span<const uint8_t> data;
  std::function<void()> release;
  AddrPtr from;
};

// One datagram of a batched read: buf is the caller's room for it; the read
// sets n (the bytes in buf) and from (the sender; unset when it has no IP
// address). On a socket that coalesces received datagrams (UdpConn::SetGro)
// segment is the size of each of the datagrams back to back in buf (the last
// may be shorter); 0 when buf holds one datagram.
struct DatagramSlot {
  std::span<uint8_t> buf;
  size_t n = 0;
  AddrPort from;
  size_t segment = 0;
};

// One datagram of a batch to send, and where to.
struct OutDatagram {
  std::span<const uint8_t> data;
  AddrPtr to;
};

// The platform-level datagram socket.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;

  // One datagram into b (cut to b.size()) and its sender.
  virtual awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) = 0;
  virtual awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) = 0;
  // The datagrams in order; gives how many went. An error stops the batch
  // where it happened (returned when none went). The default writes them
  // one by one; a socket that can sends several per system call.
  virtual awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch);
  // One datagram in a buffer lent to the caller. The default reads into a
  // fresh 64 KiB block; pooled connections override it.
  virtual awaitable<Result<PacketRead>> WaitReadFrom();
  // The datagrams that have arrived, up to slots.size() and at least one
  // (waiting for it): how many slots were filled, in order. The default
  // reads one with ReadFrom; sockets take many in one system call.
  virtual awaitable<Result<size_t>> ReadBatch(std::span<DatagramSlot> slots);
  // Datagrams of lens[i] bytes each, back to back from data, all to `to`:
  // the bytes sent. The default writes them one by one with WriteTo; an
  // error stops the batch where it happened.
  virtual awaitable<Result<size_t>> WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to);

  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const;

  virtual Error SetDeadline(TimePoint t);
  virtual Error SetReadDeadline(TimePoint t);
  virtual Error SetWriteDeadline(TimePoint t);

  // The wrapped connection; the defaults above pass to it.
  virtual std::shared_ptr<DatagramConn> Upstream() const { return nullptr; }
  // Layer bypass, as for streams.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
};

// An outbound packet connection.
class PacketConn : public DatagramConn, public Connection {
 public:
  // Makes sure the flow's destination can be written to, resolving its host
  // name when the protocol needs an address.
  virtual awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) = 0;
};

using StreamConnPtr = std::shared_ptr<StreamConn>;
using ConnPtr = std::shared_ptr<Conn>;
using DatagramConnPtr = std::shared_ptr<DatagramConn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class StreamListener;
using StreamListenerPtr = std::shared_ptr<StreamListener>;

// One connection lane's part of a listener: accepted from on ex (the lane's
// thread), it gives connections that live on that lane.
struct LaneListener {
  Executor ex;
  StreamListenerPtr listener;
};

// A listener of stream connections.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next connection; after Close, ErrClosed().
  virtual awaitable<Result<StreamConnPtr>> Accept() = 0;
  // Idempotent, from any thread; a pending Accept fails.
  virtual Error Close() = 0;
  virtual AddrPtr Addr() const = 0;
  // A listener that accepts on every connection lane gives one part per
  // lane, which together take all its connections; the accept loop then
  // serves each part on its lane instead of calling Accept. Empty for the
  // others.
  virtual std::vector<LaneListener> LaneListeners() { return {}; }
};

// The socket opener adapters dial through.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4", "tcp6"; address: "host:port".
  virtual awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                        std::string address) = 0;
  // network: "udp", "udp4", "udp6"; address: the local address to bind
  // ("" for any); remote: where the socket will send.
  virtual awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                          std::string address, AddrPort remote) = 0;
};

}  // namespace krav
