// Assembly of the two directions of a Sudoku connection over one transport
// (uplink: hint codec with the chosen table; downlink: its opposite table,
// hint form or packed), and the small wrappers the server handshake uses to
// look at bytes before it commits to a table and to hand every byte taken
// from a peer that is no Sudoku client on to a fallback.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "net/conn/bufio_reader.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/packed.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace krav::transport::sudoku {

inline TablePtr oppositeDirectionTable(const TablePtr& t) { return Opposite(t); }

// Its own reader and writer over one connection. The writer is either a
// stream (the client's hint codec) or the server's downlink writer.
class directionalConn final : public StreamConn {
 public:
  directionalConn(StreamConnPtr conn, StreamConnPtr reader, StreamConnPtr writer)
      : conn_(std::move(conn)), reader_(std::move(reader)), writerConn_(std::move(writer)) {}
  directionalConn(StreamConnPtr conn, StreamConnPtr reader, std::shared_ptr<DownlinkWriter> writer,
                  std::vector<FlushFunc> closers)
      : conn_(std::move(conn)), reader_(std::move(reader)), writer_(std::move(writer)), closers_(std::move(closers)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Closes the transport. The packed writer closes its group at the end of
  // every write, so what its flush adds then is padding only; Shutdown runs
  // it first.
  Error Close() override;
  // Every closer in order, then the transport; the first error met.
  awaitable<Status> Shutdown();
  Error CloseWrite() override;
  StreamConnPtr Upstream() const override { return conn_; }

  void ReplaceWriter(std::shared_ptr<DownlinkWriter> writer, std::vector<FlushFunc> closers);

 private:
  StreamConnPtr conn_;
  StreamConnPtr reader_;
  StreamConnPtr writerConn_;
  std::shared_ptr<DownlinkWriter> writer_;
  std::vector<FlushFunc> closers_;
};

// Bytes handed out before the connection's own.
class preBufferedConn final : public StreamConn {
 public:
  preBufferedConn(StreamConnPtr conn, std::vector<uint8_t> buf) : conn_(std::move(conn)), buf_(std::move(buf)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return conn_ ? conn_->Close() : Error(); }
  Error CloseWrite() override;
  StreamConnPtr Upstream() const override { return conn_; }

 private:
  StreamConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// Fixed bytes as a connection: their end is the end of the stream, writes
// fail.
class readOnlyConn final : public StreamConn {
 public:
  explicit readOnlyConn(std::span<const uint8_t> b) : b_(b) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return Error(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

// A connection that can say which bytes of the peer the server has taken.
// Rest() is where the peer's later bytes come from: a fallback writes the
// recorded bytes, then relays Rest(), and sees the peer's stream unchanged.
class recordingConn : public StreamConn {
 public:
  virtual std::vector<uint8_t> GetBufferedAndRecorded() const = 0;
  virtual StreamConnPtr Rest() const = 0;
};

class recordedConn final : public recordingConn {
 public:
  recordedConn(StreamConnPtr conn, std::vector<uint8_t> recorded)
      : conn_(std::move(conn)), recorded_(std::move(recorded)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await conn_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await conn_->Write(b); }
  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }
  std::vector<uint8_t> GetBufferedAndRecorded() const override { return recorded_; }
  StreamConnPtr Rest() const override { return conn_; }

 private:
  StreamConnPtr conn_;
  std::vector<uint8_t> recorded_;
};

// The prefix, then what the recording hint codec read.
class prefixedRecorderConn final : public recordingConn {
 public:
  prefixedRecorderConn(std::shared_ptr<Conn> conn, std::vector<uint8_t> prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await conn_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await conn_->Write(b); }
  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }
  std::vector<uint8_t> GetBufferedAndRecorded() const override;
  // The codec read from its upstream (the gathered bytes, then the
  // transport), which holds what it did not take yet.
  StreamConnPtr Rest() const override { return conn_->Upstream(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::vector<uint8_t> prefix_;
};

// Reads through the server's buffered reader, recording what arrives.
class bufferedRecorderConn final : public recordingConn {
 public:
  bufferedRecorderConn(StreamConnPtr conn, std::shared_ptr<net::BufferedReader> r, std::vector<uint8_t> recorded)
      : conn_(std::move(conn)), r_(std::move(r)), recorder_(std::move(recorded)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await conn_->Write(b); }
  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }
  // The recorded bytes, then those still buffered (not consumed).
  std::vector<uint8_t> GetBufferedAndRecorded() const override;
  StreamConnPtr Rest() const override { return conn_; }

 private:
  StreamConnPtr conn_;
  std::shared_ptr<net::BufferedReader> r_;
  mutable std::mutex mu_;
  std::vector<uint8_t> recorder_;
};

// The client's connection: the hint codec alone when it also reads the
// downlink, else a directionalConn.
StreamConnPtr buildClientObfsConn(StreamConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table);

struct serverObfs {
  std::shared_ptr<Conn> reader;
  std::shared_ptr<directionalConn> conn;
};
serverObfs buildServerObfsConn(StreamConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table, bool record);

}  // namespace krav::transport::sudoku
