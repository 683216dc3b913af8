// h2mux: every stream is one HTTP/2 request on the carrier (nghttp2, through
// transport/h2): a POST to "/" of the marker host whose request body is the
// stream's client-to-server bytes and whose response body the other way.
#include "transport/smux/h2mux.hpp"

#include "transport/h2/h2.hpp"
#include "transport/smux/carrier.hpp"

namespace krav::transport::smux {

namespace {

// The client's end of an h2mux carrier. The server has no such object; ServeH2Mux hands its
// streams directly to a callback.
class H2MuxSession final : public Session {
 public:
  explicit H2MuxSession(std::shared_ptr<h2::Session> s) : s_(std::move(s)) {}
  ~H2MuxSession() override { s_->Close(); }

  // Returns as soon as the request is opened, without waiting for the response headers.
  awaitable<Result<StreamConnPtr>> Open() override {
    h2::Headers head = {{":method", "POST"},
                        {":scheme", "https"},
                        {":authority", std::string(kMarkerHost)},
                        {":path", "/"}};
    auto st = s_->Open(head);
    if (!st.ok()) co_return st.error();
    co_return StreamConnPtr(*st);
  }
  awaitable<Result<StreamConnPtr>> Accept() override { co_return Error::New("h2mux: the client accepts no streams"); }
  // Clamped at 0 because a negative count would turn into a huge size_t.
  size_t NumStreams() const override { return size_t(std::max(0, s_->ActiveStreams())); }
  bool Closed() const override { return !s_->Usable(); }
  // Polls every 200 milliseconds, so the end of the session may be noticed that much late. A
  // session that ended without an error still gets one here.
  awaitable<Error> Wait() override {
    while (s_->Usable()) co_await Sleep(std::chrono::milliseconds(200));
    co_return s_->Err() ? s_->Err() : Error::New("h2mux: session ended");
  }
  Error Close() override {
    s_->Close();
    return Error();
  }
  StreamConnPtr Carrier() const override { return s_->Conn(); }

 private:
  std::shared_ptr<h2::Session> s_;
};

// The 200 goes out first because HTTP/2 response headers come before the body, and the body is
// where serve writes the stream's status and data.
awaitable<void> handle(h2::StreamPtr s, std::function<awaitable<void>(StreamConnPtr)> serve) {
  if (auto st = s->Respond({{":status", "200"}}); !st.ok()) {
    (void)s->Close();
    co_return;
  }
  co_await serve(s);
}

}  // namespace

Result<SessionPtr> NewH2MuxClient(StreamConnPtr carrier) {
  auto s = h2::Session::Client(std::move(carrier));
  if (!s.ok()) return s.error();
  return SessionPtr(std::make_shared<H2MuxSession>(std::move(*s)));
}

awaitable<void> ServeH2Mux(StreamConnPtr carrier, std::function<awaitable<void>(StreamConnPtr)> serve) {
  // Captures serve by value, so each stream's handler has a copy to call.
  std::function<awaitable<void>(h2::StreamPtr)> handler = [serve](h2::StreamPtr s) { return handle(s, serve); };
  co_await h2::Serve(std::move(carrier), std::move(handler));
}

}  // namespace krav::transport::smux
