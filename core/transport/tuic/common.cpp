/*
 * Reads commands off a stream in steps that the decoder dictates, and wraps one QUIC stream as a
 * stream connection that closes once, be it through Close or through its destructor.
 */
#include "transport/tuic/common.hpp"

#include "common/strings.hpp"
#include "net/conn/io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::tuic {

awaitable<Status> ReadCommand(StreamConn& s, std::span<const uint8_t> head, std::vector<uint8_t>& buf,
                              const Decoder& decode) {
  buf.assign(head.begin(), head.end());
  if (buf.empty()) {
    buf.resize(2);
    // The error is passed on unchanged here, so a stream that ends before a command can be told
    // from one cut inside it.
    if (auto st = co_await net::ReadFull(s, buf); !st.ok()) co_return st;
  }
  for (;;) {
    Error err;
    size_t n = decode(buf, err);
    if (err) co_return err;
    if (n <= buf.size()) co_return Status{};
    // decode returns the total length it needs so far: with 2 bytes held and 7 asked for, 5 more
    // are read behind them and decode runs again.
    size_t have = buf.size();
    buf.resize(n);
    auto st = co_await net::ReadFull(s, std::span<uint8_t>(buf.data() + have, n - have));
    if (!st.ok()) co_return st.error().Is(ErrEof()) ? net::ErrUnexpectedEof() : st.error();
  }
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}

quicStreamConn::quicStreamConn(quic::StreamPtr stream, AddrPtr local, AddrPtr remote, std::function<void()> closeHook)
    : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)), closeHook_(std::move(closeHook)) {}

quicStreamConn::~quicStreamConn() { (void)Close(); }

awaitable<Result<size_t>> quicStreamConn::Read(std::span<uint8_t> b) { return stream_->Read(b); }

awaitable<Result<size_t>> quicStreamConn::Write(std::span<const uint8_t> b) { return stream_->Write(b); }

Error quicStreamConn::Close() {
  std::call_once(closeOnce_, [this] {
    (void)stream_->SetWriteDeadline(Clock::now());
    stream_->CancelRead(0);
    closeErr_ = stream_->CloseWrite();
    if (closeHook_) closeHook_();
  });
  return closeErr_;
}

}  // namespace krav::transport::tuic
