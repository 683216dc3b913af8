/*
 * Builds the two directions of a connection over one raw transport and routes calls between them.
 * The client builder pairs a writer on the given table with a reader on the opposite one, and the
 * server builder mirrors this, so what one side writes the other can decode. A directionalConn
 * hands reads to its reader, writes to the writer it holds, and closes to the transport beneath.
 * The other wrappers replay stored bytes before live ones or report what was taken from the peer.
 */
#include "transport/sudoku/obfs.hpp"

#include "net/deadline/pipe.hpp"

#include <cstring>

namespace krav::transport::sudoku {

awaitable<Result<size_t>> directionalConn::Read(std::span<uint8_t> b) {
  if (!reader_) co_return net::deadline::ErrClosedPipe();
  co_return co_await reader_->Read(b);
}

awaitable<Result<size_t>> directionalConn::Write(std::span<const uint8_t> b) {
  if (writer_) co_return co_await writer_->Write(b);
  if (writerConn_) co_return co_await writerConn_->Write(b);
  co_return net::deadline::ErrClosedPipe();
}

Error directionalConn::Close() { return conn_ ? conn_->Close() : net::deadline::ErrClosedPipe(); }

awaitable<Status> directionalConn::Shutdown() {
  Error first;
  for (auto& c : closers_)
    if (c)
      if (auto st = co_await c(); !st.ok() && !first) first = st.error();
  // The transport closes last because a packed flush still writes through it, and it closes even
  // when a closer failed.
  Error closed = Close();
  co_return first ? first : closed;
}

Error directionalConn::CloseWrite() {
  if (!conn_) return Error();
  Error e = conn_->CloseWrite();
  // A transport that cannot half-close counts as success here; other errors pass through.
  return e.Is(ErrCloseWriteUnsupported()) ? Error() : e;
}

void directionalConn::ReplaceWriter(std::shared_ptr<DownlinkWriter> writer, std::vector<FlushFunc> closers) {
  // The old closers are dropped without being run, so flush the old writer first, and swap between
  // writes, not during one.
  writer_ = std::move(writer);
  writerConn_.reset();
  closers_ = std::move(closers);
}

awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    // Served from the buffer alone even when b has more room: 10 stored bytes and reads of 8 give
    // 8, then 2, then the connection.
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) buf_ = {}, off_ = 0;
    co_return n;
  }
  if (!conn_) co_return ErrEof();
  co_return co_await conn_->Read(b);
}

awaitable<Result<size_t>> preBufferedConn::Write(std::span<const uint8_t> b) {
  if (!conn_) co_return net::deadline::ErrClosedPipe();
  co_return co_await conn_->Write(b);
}

Error preBufferedConn::CloseWrite() {
  if (!conn_) return Error();
  Error e = conn_->CloseWrite();
  return e.Is(ErrCloseWriteUnsupported()) ? Error() : e;
}

awaitable<Result<size_t>> readOnlyConn::Read(std::span<uint8_t> b) {
  // Tested before the end, so an empty read after the last byte gives 0 rather than Eof.
  if (b.empty()) co_return size_t(0);
  if (off_ >= b_.size()) co_return ErrEof();
  size_t n = std::min(b.size(), b_.size() - off_);
  std::memcpy(b.data(), b_.data() + off_, n);
  off_ += n;
  co_return n;
}

awaitable<Result<size_t>> readOnlyConn::Write(std::span<const uint8_t>) {
  co_return net::deadline::ErrClosedPipe();
}

std::vector<uint8_t> prefixedRecorderConn::GetBufferedAndRecorded() const {
  std::vector<uint8_t> out = prefix_;
  if (conn_) {
    auto rec = conn_->GetBufferedAndRecorded();
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

awaitable<Result<size_t>> bufferedRecorderConn::Read(std::span<uint8_t> b) {
  auto n = co_await r_->Read(b);
  if (n.ok() && *n > 0) {
    // Locked after the await, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(mu_);
    recorder_.insert(recorder_.end(), b.begin(), b.begin() + *n);
  }
  co_return n;
}

std::vector<uint8_t> bufferedRecorderConn::GetBufferedAndRecorded() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out = recorder_;
  auto buffered = r_->BufferedBytes();
  out.insert(out.end(), buffered.begin(), buffered.end());
  return out;
}

StreamConnPtr buildClientObfsConn(StreamConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table) {
  auto writer = NewConn(raw, table, cfg.PaddingMin, cfg.PaddingMax, false);
  TablePtr down = oppositeDirectionTable(table);
  StreamConnPtr reader;
  // Packed needs its own reader. In hint form one codec serves both directions if the opposite
  // table is the same object; otherwise a second codec reads.
  if (!cfg.EnablePureDownlink)
    reader = NewPackedConn(raw, down, cfg.PaddingMin, cfg.PaddingMax);
  else if (down.get() != table.get())
    reader = NewConn(raw, down, cfg.PaddingMin, cfg.PaddingMax, false);
  if (!reader) return writer;
  return std::make_shared<directionalConn>(raw, reader, writer);
}

serverObfs buildServerObfsConn(StreamConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table, bool record) {
  auto reader = NewConn(raw, table, cfg.PaddingMin, cfg.PaddingMax, record);
  auto [writer, closers] = NewServerDownlinkWriter(raw, oppositeDirectionTable(table), cfg.PaddingMin,
                                                   cfg.PaddingMax, cfg.EnablePureDownlink);
  // The reader is returned next to the connection that uses it, so its recording stays reachable.
  return {reader, std::make_shared<directionalConn>(raw, reader, writer, std::move(closers))};
}

}  // namespace krav::transport::sudoku
