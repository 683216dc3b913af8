// The XHTTP handler's HTTP/1.1 front over arbitrary bytes from a client,
// handed out in pieces of a chosen size: the front ends with the input,
// and what it writes is a sequence of HTTP/1.1 answers (a 100 Continue
// before one at most), never body bytes before a status line.
//
// Input: a control byte (see XhttpFuzzHandler), a byte whose value is the
// read piece size (0: as much as asked), then the connection's bytes.
#include "fuzz_check.hpp"
#include "support/xhttp_fuzz.hpp"
#include "transport/xhttp/h1.hpp"

#include <cstring>
#include <future>
#include <mutex>

namespace xhttp_h1_fuzz {

using namespace krav;

namespace {

// The client's side: reads give the input, writes are kept (from any thread).
class H1FuzzConn final : public StreamConn {
 public:
  H1FuzzConn(std::vector<uint8_t> in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    if (closed_) co_return ErrClosed();
    if (pos_ >= in_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), in_.size() - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    if (closed_) co_return ErrClosed();
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Error();
  }
  std::string Written() const {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t piece_;
  bool closed_ = false;
  std::string out_;
};

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  auto handler = fuzzsupport::XhttpFuzzHandler(data[0]);
  FUZZ_CHECK(handler != nullptr);
  auto conn = std::make_shared<H1FuzzConn>(std::vector<uint8_t>(data + 2, data + size), size_t(data[1]));
  auto done = std::make_shared<std::promise<void>>();
  auto served = done->get_future();
  auto task = [](StreamConnPtr c, transport::xhttp::ServerHandlerPtr h,
                 std::shared_ptr<std::promise<void>> done) -> awaitable<void> {
    co_await transport::xhttp::ServeH1(std::move(c), std::move(h));
    done->set_value();
  };
  Spawn(task(conn, handler, done), "xhttp h1 fuzz");
  FUZZ_CHECK(served.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  const std::string out = conn->Written();
  if (!out.empty()) {
    FUZZ_CHECK(out.compare(0, 9, "HTTP/1.1 ") == 0);
    std::string_view rest(out);
    if (rest.compare(0, 25, "HTTP/1.1 100 Continue\r\n\r\n") == 0) rest.remove_prefix(25);
    if (!rest.empty()) {
      FUZZ_CHECK(rest.compare(0, 9, "HTTP/1.1 ") == 0);
      FUZZ_CHECK(rest.size() >= 12);
      const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
      FUZZ_CHECK(status == 500 || fuzzsupport::XhttpKnownStatus(status));
    }
  }
  return 0;
}

}  // namespace xhttp_h1_fuzz
