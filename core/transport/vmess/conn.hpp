// The client side of one VMess connection: the request header goes out
// with the first write (or at once for a non-early dial, or alone before a
// read that comes first), the response header is checked at the first read,
// and the body is chunked as the session's security says.
//
// A UDP session (command 2) keeps datagram boundaries: each write is one
// chunk, each read gives one chunk.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/vmess/body.hpp"
#include "transport/vmess/header.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::vmess {

// "packet too large": a datagram over one chunk.
const Error& ErrPacketTooLarge();

class ClientConn final : public StreamConn {
 public:
  // header: the sealed request header.
  ClientConn(StreamConnPtr c, Session s, std::vector<uint8_t> header, std::unique_ptr<Body> writer,
             std::unique_ptr<Body> reader);
  // The server's end: header is the sealed response header, writer the
  // response body, reader the request body (no response header to read).
  struct ServerSide {};
  ClientConn(ServerSide, StreamConnPtr c, Session s, std::vector<uint8_t> header, std::unique_ptr<Body> writer,
             std::unique_ptr<Body> reader);
  ~ClientConn() override;

  // Sends the header alone when it has not gone out yet.
  awaitable<Status> SendHeader();

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Half-closes the stream below (a body may end at any chunk boundary).
  Error CloseWrite() override;
  Error Close() override { return conn_->Close(); }

  std::shared_ptr<StreamConn> Upstream() const override { return conn_; }
  std::optional<bool> NeedHandshake() const override { return !sent_.load(); }

  bool IsPacket() const { return session_.command == kCommandUDP; }

 private:
  awaitable<Status> fill(size_t n);
  awaitable<Status> readResponse();
  awaitable<Status> writeLocked(std::span<const uint8_t> b, bool end);
  awaitable<Status> writePiece(std::span<const uint8_t> b, bool end);
  // Opens the next chunk if it is buffered whole (else false): into dst
  // when it fits (placed), else in place as pending_, unless fitOnly (then
  // it waits, buffered, for a read with room). The end marker sets eof_.
  Result<bool> bufferedChunk(std::span<uint8_t> dst, bool fitOnly, std::optional<size_t>& placed);
  size_t takePending(std::span<uint8_t> dst);
  awaitable<Result<size_t>> readPacket(std::span<uint8_t> b);

  StreamConnPtr conn_;
  Session session_;
  std::vector<uint8_t> header_;
  std::unique_ptr<Body> writer_, reader_;
  std::unique_ptr<class ResponseCipher> responseCipher_;
  AsyncMutex writeMu_;
  std::atomic<bool> sent_{false};
  bool responded_ = false;
  bool eof_ = false;
  std::vector<uint8_t> in_;
  size_t rpos_ = 0, rend_ = 0;
  std::span<uint8_t> pending_;
  std::optional<Body::Size> size_;  // of the chunk whose length is open
  Error readErr_;                   // met after bytes the last read gave
  // The sealed chunks of a write, kept between writes (never shrunk, so
  // never zeroed again).
  std::vector<uint8_t> out_;
};

}  // namespace krav::transport::vmess
