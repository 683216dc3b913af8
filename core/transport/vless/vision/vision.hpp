// XTLS Vision ("xtls-rprx-vision") over a VLESS stream inside TLS or VLESS
// encryption: the first records of the proxied TLS travel in padded frames
// (each direction's first frame carries the user's UUID), and once the
// proxied TLS is TLS 1.3 with a suite other than CCM_8 and its application
// data starts, both sides leave the outer layer and pass the records
// straight over the connection beneath it (command 2); other traffic ends
// the frames and stays on the outer layer (command 1). Client and server
// run the same code.
//
// One reading and one writing task may use a connection at once; the
// watch over the first chunks is shared by both under a lock. The read
// that switches to the stream below may return 0 bytes (when the outer
// layer held none), so that copy loops look at the layers again.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vless/vision/filter.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::transport::vless::vision {

// What Vision needs of the outer layer: the connection it runs on, and its
// decrypted bytes not yet read and received bytes not yet decrypted, each
// taken once (and so cleared there).
struct OuterLayer {
  StreamConnPtr transport;
  std::function<std::vector<uint8_t>()> takePlaintext;
  std::function<std::vector<uint8_t>()> takeRawInput;
};

// A short, stable text for a UUID in logs and errors: the first 8 hex
// digits of its SHA-256. The UUID is the credential and never shown.
std::string ShortUUIDHash(std::span<const uint8_t> uuid);

class Conn final : public StreamConn {
 public:
  Conn(StreamConnPtr upper, OuterLayer outer, const std::array<uint8_t, 16>& uuid);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;

  AddrPtr LocalAddr() const override { return upper_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return upper_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return upper_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return upper_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return upper_->SetWriteDeadline(t); }

  std::shared_ptr<StreamConn> Upstream() const override;
  bool ReaderReplaceable() const override { return readDirect_.load(); }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool ReaderPossiblyReplaceable() const override { return readProcess_.load(); }
  bool WriterPossiblyReplaceable() const override { return writeFilter_.load(); }
  bool ReadCached(buf::Buffer& out) override;
  std::optional<bool> NeedHandshake() const override { return !uuidSent_.load(); }

  // What went by, for logs and tests: the heads of the first frames read
  // and written (at most 16 each), and the commands that ended the frames
  // (-1 while framed).
  struct Record {
    uint8_t command;
    size_t content;
    size_t padding;
  };
  std::vector<Record> ReadFrames() const;
  std::vector<Record> WrittenFrames() const;
  int ReadEndCommand() const { return readEnd_.load(); }
  int WriteEndCommand() const { return writeEnd_.load(); }

 private:
  size_t serveRemaining(std::span<uint8_t> b);
  awaitable<Status> readHead();
  void filter(std::span<const uint8_t> chunk);
  void note(std::vector<Record>& list, Record r) const;

  StreamConnPtr upper_;
  OuterLayer outer_;
  std::array<uint8_t, 16> uuid_;

  mutable std::mutex filterMu_;
  FilterState filter_;

  // The reading task's.
  StreamConnPtr reader_;
  std::vector<uint8_t> readRemaining_;
  size_t readRemainingOff_ = 0;
  size_t readRemainingContent_ = 0;
  size_t readRemainingPadding_ = 0;
  bool readFilterUUID_ = true;
  uint8_t readLastCommand_ = kCommandContinue;
  std::atomic<bool> readProcess_{true};
  std::atomic<bool> readDirect_{false};
  std::atomic<int> readEnd_{-1};

  // The writing task's.
  StreamConnPtr writer_;
  std::atomic<bool> writeFilter_{true};
  std::atomic<bool> writeDirect_{false};
  std::atomic<bool> uuidSent_{false};
  std::atomic<int> writeEnd_{-1};

  mutable std::mutex recordMu_;
  std::vector<Record> readFrames_, writtenFrames_;
};

// Vision over upper, which runs inside chain: the chain is walked down
// while its layers' readers are replaceable, to the first TLS client or
// server, fingerprinting client or VLESS encryption stream. Errors: "failed
// to use vision, maybe "tls" is not enable and "encryption" is empty", "XTLS
// Vision based on TLS 1.3 outer connection".
Result<std::shared_ptr<Conn>> NewConn(StreamConnPtr upper, StreamConnPtr chain, const std::array<uint8_t, 16>& uuid);

}  // namespace krav::transport::vless::vision
