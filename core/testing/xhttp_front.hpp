// Test support: the XHTTP server handler on a loopback port, behind one
// front: HTTP/1.1, HTTP/2 with prior knowledge (h2c), or TLS whose ALPN
// picks HTTP/2 or HTTP/1.1. Several fronts may serve one handler (a
// download address beside the upload one); each counts the connections it
// accepted.
#pragma once

#include "common/async.hpp"
#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/tcp.hpp"
#include "transport/xhttp/h1.hpp"
#include "transport/xhttp/h2.hpp"
#include "transport/xhttp/server.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace krav::testsupport {

class XhttpFront {
 public:
  enum class Kind { H1, H2c, TLS };

  // TLS needs certPem (chain) and keyPem.
  XhttpFront(transport::xhttp::ServerHandlerPtr h, Kind kind, const std::string& certPem = "",
             const std::string& keyPem = "")
      : listener_(ListenLoopback()), state_(std::make_shared<State>()) {
    state_->handler = std::move(h);
    state_->kind = kind;
    if (kind == Kind::TLS) {
      auto pair = component::tls::X509KeyPair(certPem, keyPem);
      if (!pair.ok()) throw std::runtime_error(pair.error().Message());
      state_->tls = std::make_shared<component::tls::Config>();
      state_->tls->Certificates.push_back(*pair);
      state_->tls->NextProtos = {"h2", "http/1.1"};
    }
    Spawn(acceptLoop(listener_, state_), "xhttp test front");
  }
  ~XhttpFront() { (void)listener_->Close(); }
  XhttpFront(const XhttpFront&) = delete;
  XhttpFront& operator=(const XhttpFront&) = delete;

  uint16_t Port() const { return listener_->Addr()->GetAddrPort()->port; }
  int Accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    transport::xhttp::ServerHandlerPtr handler;
    Kind kind = Kind::H1;
    component::tls::ConfigPtr tls;
    std::atomic<int> accepted{0};
  };

  static awaitable<void> serve(StreamConnPtr c, std::shared_ptr<State> st) {
    namespace xhttp = transport::xhttp;
    if (st->kind == Kind::H1) co_return co_await xhttp::ServeH1(c, st->handler);
    if (st->kind == Kind::H2c) co_return co_await xhttp::ServeH2(c, st->handler);
    auto t = component::tls::Server(c, st->tls);
    if (!t.ok()) {
      (void)c->Close();
      co_return;
    }
    if (!(co_await (*t)->Handshake(Context::Background())).ok()) {
      (void)(*t)->Close();
      co_return;
    }
    StreamConnPtr secured = *t;
    if ((*t)->ConnectionState().NegotiatedProtocol == "h2") co_return co_await xhttp::ServeH2(secured, st->handler);
    co_await xhttp::ServeH1(secured, st->handler);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      st->accepted.fetch_add(1);
      Spawn(serve(*c, st), "xhttp test front conn");
    }
  }

  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> state_;
};

}  // namespace krav::testsupport
