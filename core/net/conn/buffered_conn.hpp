// BufferedConn: a stream with a read buffer that can be peeked, for protocol
// detection and sniffing.
//
// While the reader is attached, reads go through it. A copier that takes the
// connection over asks ReadCached until it gets nothing: that hands over the
// buffered bytes and then detaches the reader for good, so later reads go
// straight to the wrapped connection. The buffer operations (ReadByte, Peek,
// AppendData, ...) serve only before that; once detached they fail with
// ErrReaderDetached() (AppendData gives false, Buffered 0).
//
// One reader at a time; callers that peek from a second task serialise
// themselves.
#pragma once

#include "common/conn.hpp"
#include "net/conn/bufio_reader.hpp"
#include "net/conn/extended_conn.hpp"

#include <memory>

namespace krav::net {

// The error of buffer operations after the reader was detached.
const Error& ErrReaderDetached();  // "buffered reader detached"

class BufferedConn final : public StreamConn {
 public:
  BufferedConn(StreamConnPtr conn, std::shared_ptr<BufferedReader> reader, bool peeked);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Only buffered bytes while the reader holds some; otherwise the wrapped
  // connection's ReadBuffer.
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  awaitable<Result<uint8_t>> ReadByte();
  Error UnreadByte();
  // Sets Peeked().
  awaitable<PeekResult> Peek(size_t n);
  awaitable<DiscardResult> Discard(size_t n);
  size_t Buffered() const;
  // The buffered reader, for parsers that read from it directly; null once
  // detached.
  std::shared_ptr<BufferedReader> Reader() const { return r; }
  bool Peeked() const { return peeked; }
  void ResetPeeked() { peeked = false; }
  // Bytes to be read as if the connection had sent them; false when they do
  // not fit into the reader's buffer (or it is detached).
  bool AppendData(std::span<const uint8_t> data);

  // The unread bytes as a view valid until the next read, taken from the
  // reader; without any, detaches the reader and gives false.
  bool ReadCached(buf::Buffer& out) override;

  Error Close() override;

  StreamConnPtr Upstream() const override { return ExtendedConn; }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return ExtendedConn->FrontHeadroom(); }
  size_t RearHeadroom() const override { return ExtendedConn->RearHeadroom(); }

 private:
  std::shared_ptr<BufferedReader> r;  // null once detached
  StreamConnPtr ExtendedConn;
  bool peeked;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The connection itself when it is a BufferedConn already; otherwise one with
// a fresh 4,096-byte reader over it.
BufferedConnPtr NewBufferedConn(StreamConnPtr conn);

// For parsers that buffered beyond what they consumed: conn unchanged when
// reader is null or holds no unread byte, or when conn is a BufferedConn over
// that very reader; otherwise a BufferedConn over reader, marked peeked.
StreamConnPtr WarpConnWithBioReader(StreamConnPtr conn, std::shared_ptr<BufferedReader> reader);

}  // namespace krav::net
