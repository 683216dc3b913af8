// HTTP/2 for the TLS server (ALPN "h2"), on the shared nghttp2 session.
#include "hub/server/http.hpp"

#include "common/strings.hpp"
#include "transport/h2/h2.hpp"

#include <fmt/format.h>

namespace krav::hub::server {

namespace {

namespace h2 = transport::h2;

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(h2::StreamPtr st, ContextPtr ctx) : st_(std::move(st)), ctx_(std::move(ctx)) {}

  awaitable<Status> Send(Response r) override {
    // One answer per stream: Send and StartStream share this flag, and the second call gets an
    // error instead of a second head.
    if (answered_) co_return errorf("answer already sent");
    answered_ = true;
    h2::Headers head{{":status", std::to_string(r.status)}};
    // HTTP/2 requires field names in lower case, while handlers write them as in "Content-Type".
    for (auto& h : r.headers) head.push_back({ToLower(h.name), h.value});
    if (r.status != 204 && r.status != 304) head.push_back({"content-length", std::to_string(r.body.size())});
    if (auto st = st_->Respond(head); !st.ok()) co_return st;
    if (!r.body.empty() && r.status != 204 && r.status != 304) {
      auto n = co_await st_->Write({reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()});
      if (!n.ok()) co_return n.error();
    }
    // Ends our side of the stream, which tells the client that the answer is complete.
    if (Error e = st_->CloseWrite()) co_return e;
    co_return Status{};
  }
  awaitable<Status> StartStream(int status, Headers headers) override {
    if (answered_) co_return errorf("answer already sent");
    answered_ = true;
    h2::Headers head{{":status", std::to_string(status)}};
    for (auto& h : headers) head.push_back({ToLower(h.name), h.value});
    // Our side stays open after the head, so that WriteChunk can follow. HTTP/2 frames the data
    // itself and needs no chunk sizes.
    co_return st_->Respond(head);
  }
  awaitable<Status> WriteChunk(std::string_view data) override {
    auto n = co_await st_->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    if (!n.ok()) co_return n.error();
    co_return Status{};
  }
  // Other streams may share the connection, so it cannot be given to one request. wsUpgrade turns
  // the null into a 500.
  StreamConnPtr Hijack() override { return nullptr; }
  ContextPtr Done() override { return ctx_; }
  bool answered() const { return answered_; }

 private:
  h2::StreamPtr st_;
  ContextPtr ctx_;
  bool answered_ = false;
};

awaitable<void> serveStream(HandlerPtr handler, Kind kind, h2::StreamPtr st) {
  const auto& head = st->RequestHeaders();
  Request req;
  req.version = 20;
  req.kind = kind;
  // Names with a leading colon are pseudo-headers: three of them fill request fields, and the
  // others are left out of the header list.
  for (const auto& h : head) {
    if (h.name == ":method")
      req.method = h.value;
    else if (h.name == ":path")
      req.target = h.value;
    else if (h.name == ":authority")
      req.host = h.value;
    else if (!h.name.empty() && h.name[0] != ':')
      req.headers.push_back({h.name, h.value});
  }
  if (req.host.empty()) req.host = std::string(req.Header("host"));
  req.hasHost = !req.host.empty();
  auto q = req.target.find('?');
  // For "/logs?level=info" the path is "/logs" and rawQuery is "level=info". Without a "?" the
  // find gives npos and substr takes the whole target.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  H2Writer w(st, ctx);
  // Decided before a byte of the body is read. A body left unread ends
  // with the stream once the answer is out: what the client still sends is
  // dropped as it comes, never held.
  const Admission admission = handler->Admit(req);
  std::vector<uint8_t> buf(16 * 1024);
  bool tooLarge = false;
  while (!admission.headOnly) {
    auto n = co_await st->Read(buf);
    if (!n.ok()) {
      // The end of the stream is the normal end of a body. Another error means the request is
      // broken, so it ends without an answer.
      if (!n.error().Is(ErrEof())) {
        cancel(n.error());
        co_return;
      }
      break;
    }
    // Tested before the append, so the held body stays within the limit: with a limit of 100 and
    // 90 bytes held, a read of 20 stops here.
    if (req.body.size() + *n > admission.bodyLimit) {
      tooLarge = true;
      break;
    }
    req.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (tooLarge) {
    (void)co_await w.Send(handler->TooLarge(req));
    st->Close();
    cancel(Error());
    co_return;
  }
  co_await handler->Serve(req, w);
  // A handler that returned without answering gives the client an empty 200.
  if (!w.answered()) (void)co_await w.Send(Response{});
  if (admission.headOnly) st->Close();
  cancel(Error());
}

}  // namespace

awaitable<void> ServeHTTP2(std::shared_ptr<HttpServer::Impl> s, StreamConnPtr conn) {
  HandlerPtr handler = HandlerOf(*s);
  Kind kind = KindOf(*s);
  // Runs once per stream; the captured shared pointer keeps the handler alive for streams still
  // being served.
  auto serve = [handler, kind](h2::StreamPtr st) { return serveStream(handler, kind, std::move(st)); };
  co_await h2::Serve(conn, std::move(serve));
  // Takes the connection out of the table that serveConn put it in, so that Close no longer finds
  // it.
  ForgetConn(*s, conn.get());
  conn->Close();
}

}  // namespace krav::hub::server
