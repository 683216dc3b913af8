#include "transport/h2/h2conn.hpp"

#include "net/conn/handshake.hpp"
#include "transport/h2/h2.hpp"

#include <mutex>
#include <random>

namespace krav::transport::h2 {

namespace {

class h2Conn final : public StreamConn {
 public:
  h2Conn(StreamConnPtr conn, SessionPtr session, H2Config cfg)
      : conn_(std::move(conn)), session_(std::move(session)), cfg_(std::move(cfg)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto st = co_await open();
    if (!st.ok()) co_return st.error();
    if (!headDone_) {
      // Only the reader waits for the answer's head: a writer must be free
      // to send a body the server wants complete before it answers.
      auto head = co_await stream_->ResponseHeaders();
      if (!head.ok()) co_return head.error();
      headDone_ = true;
    }
    co_return co_await stream_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto st = co_await open();
    if (!st.ok()) co_return st.error();
    co_return co_await stream_->Write(b);
  }
  Error Close() override {
    Error err;
    if (opened_.load() && stream_) err = stream_->CloseWrite();
    session_->Close();
    Error c = conn_->Close();
    return err ? err : c;
  }
  Error CloseWrite() override {
    if (opened_.load() && stream_) return stream_->CloseWrite();
    return ErrCloseWriteUnsupported();
  }
  StreamConnPtr Upstream() const override { return conn_; }
  // Deadlines belong to the request's stream: on the connection below, a
  // passed one would end the whole session. Kept until the stream opens.
  Error SetDeadline(TimePoint t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard l(deadlineMu_);
    readDeadline_ = t;
    if (live_) return live_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard l(deadlineMu_);
    writeDeadline_ = t;
    if (live_) return live_->SetWriteDeadline(t);
    return Error();
  }

 private:
  // The request, once; a racing reader and writer share it.
  awaitable<Status> open() {
    if (opened_.load()) co_return openErr_ ? Status(openErr_) : Status();
    auto guard = co_await once_.Lock();
    if (opened_.load()) co_return openErr_ ? Status(openErr_) : Status();
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string host = cfg_.Hosts.empty() ? "" : cfg_.Hosts[rng() % cfg_.Hosts.size()];
    auto s = session_->Open({{":method", "PUT"},
                             {":scheme", "https"},
                             {":authority", host},
                             {":path", cfg_.Path.empty() ? "/" : cfg_.Path},
                             {"accept-encoding", "identity"}});
    if (!s.ok())
      openErr_ = s.error();
    else
      stream_ = *s;
    if (stream_) {
      std::lock_guard l(deadlineMu_);
      live_ = stream_;
      if (readDeadline_ != TimePoint{}) (void)live_->SetReadDeadline(readDeadline_);
      if (writeDeadline_ != TimePoint{}) (void)live_->SetWriteDeadline(writeDeadline_);
    }
    opened_.store(true);
    co_return openErr_ ? Status(openErr_) : Status();
  }

  StreamConnPtr conn_;
  SessionPtr session_;
  H2Config cfg_;
  AsyncMutex once_;
  std::atomic<bool> opened_{false};
  Error openErr_;
  StreamPtr stream_;
  bool headDone_ = false;  // reader's side only
  std::mutex deadlineMu_;
  TimePoint readDeadline_{}, writeDeadline_{};
  StreamPtr live_;  // stream_, for the deadline setters
};

}  // namespace

awaitable<Result<StreamConnPtr>> StreamH2Conn(ContextPtr ctx, StreamConnPtr conn, H2Config cfg) {
  (void)ctx;  // the setup sends no byte and waits for none
  auto session = Session::Client(conn);
  if (!session.ok()) co_return session.error();
  co_return StreamConnPtr(std::make_shared<h2Conn>(conn, *session, std::move(cfg)));
}

}  // namespace krav::transport::h2
