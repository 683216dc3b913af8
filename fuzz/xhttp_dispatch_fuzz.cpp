// The XHTTP handler's dispatch over arbitrary requests, served at once as
// the fronts would: every request is answered with one of the handler's
// statuses, a body never goes out before the head, each exchange ends once
// its request does, and no session outlives the handler's limits.
//
// Input: a control byte (see XhttpFuzzHandler), then requests separated by
// a line "--": "METHOD TARGET", header lines "Name: value", an empty line,
// the body.
#include "common/context.hpp"
#include "common/url.hpp"
#include "fuzz_check.hpp"
#include "support/xhttp_fuzz.hpp"

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

namespace xhttp_dispatch_fuzz {

using namespace krav;
using namespace krav::transport::xhttp;
using namespace std::chrono_literals;

namespace {

class DispatchExchange final : public ServerExchange {
 public:
  DispatchExchange(Request req, std::string body) : req_(std::move(req)), body_(std::move(body)) {
    // A request ends on the front's side soon: the peer goes away.
    std::tie(ctx_, cancel_) = krav::Context::WithTimeout(krav::Context::Background(), 5ms);
  }
  ~DispatchExchange() override { cancel_({}); }
  const Request& Req() const override { return req_; }
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    if (pos_ >= body_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), body_.size() - pos_);
    std::memcpy(b.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Error CloseBody() override { return Error(); }
  Header& ResponseHeader() override { return resp_; }
  awaitable<::krav::Status> WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = status;
    co_return ::krav::Status{};
  }
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    FUZZ_CHECK(status_ != 0);
    written_ += b.size();
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }
  int Status() const {
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  Request req_;
  std::string body_;
  size_t pos_ = 0;
  Header resp_;
  mutable std::mutex mu_;
  int status_ = 0;
  size_t written_ = 0;
  ContextPtr ctx_;
  CancelFunc cancel_;
};

std::string_view dispatchLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One request of the input; false when its first line has no target.
bool dispatchParse(std::string_view text, Request& req, std::string& body) {
  std::string_view first = dispatchLine(text);
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return false;
  req.Method = std::string(first.substr(0, sp));
  auto u = url::ParseURL(std::string(first.substr(sp + 1)));
  if (!u.ok()) return false;
  req.URL = *u;
  req.Host = "example.com";
  for (;;) {
    if (text.empty()) break;
    std::string_view line = dispatchLine(text);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = CanonicalHeaderKey(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "Host") req.Host = std::string(value);
    else req.Header[name].emplace_back(value);
  }
  body = std::string(text);
  req.ContentLength = static_cast<int64_t>(body.size());
  return true;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  auto handler = fuzzsupport::XhttpFuzzHandler(data[0]);
  FUZZ_CHECK(handler != nullptr);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::unique_ptr<DispatchExchange>> exchanges;
  while (!text.empty() && exchanges.size() < 8) {
    size_t cut = text.find("\n--\n");
    std::string_view one = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 4);
    Request req;
    std::string body;
    if (dispatchParse(one, req, body)) exchanges.push_back(std::make_unique<DispatchExchange>(std::move(req), body));
  }
  std::vector<std::future<void>> served;
  for (auto& x : exchanges) {
    auto done = std::make_shared<std::promise<void>>();
    served.push_back(done->get_future());
    DispatchExchange* raw = x.get();
    auto task = [](ServerHandlerPtr h, DispatchExchange* x, std::shared_ptr<std::promise<void>> done) -> awaitable<void> {
      co_await h->ServeHTTP(*x);
      done->set_value();
    };
    Spawn(task(handler, raw, done), "xhttp dispatch fuzz");
  }
  for (size_t i = 0; i < served.size(); ++i) {
    // Every exchange ends shortly after its request does.
    FUZZ_CHECK(served[i].wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    const int status = exchanges[i]->Status();
    FUZZ_CHECK(fuzzsupport::XhttpKnownStatus(status));
  }
  FUZZ_CHECK(handler->PendingSessions() <= 3);
  return 0;
}

}  // namespace xhttp_dispatch_fuzz
