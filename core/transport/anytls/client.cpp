/*
 * Opens authenticated TLS connections for a session pool and hands out streams from it. The
 * constructor gives the pool a dial function that connects, runs the TLS handshake and writes the
 * prelude; CreateProxy then asks the pool for a stream and writes the destination on it. The
 * padding holder is shared with the pool, so later dials use whatever scheme it then holds.
 */
#include "transport/anytls/client.hpp"

#include "common/buf/buffer.hpp"
#include "net/conn/io.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace krav::transport::anytls {

std::array<uint8_t, 32> PasswordSha256(std::string_view password) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data());
  return out;
}

namespace {

// Lays out the 32-byte digest, a big-endian 16-bit padding length and that many zero bytes. A
// first size of 30 gives 64 bytes, with out[32] = 0 and out[33] = 30.
std::vector<uint8_t> prelude(const Client::Dial& d) {
  auto sizes = d.padding->load()->GenerateRecordPayloadSizes(0);
  // A check mark first announces no padding: the prelude carries what it says.
  size_t n = !sizes.empty() && sizes[0] > 0 ? size_t(sizes[0]) : 0;
  // Keeps the whole prelude within kPacketSize.
  n = std::min<size_t>(n, buf::kPacketSize - 34);
  std::vector<uint8_t> out(34 + n, 0);
  std::copy(d.passwordSha256.begin(), d.passwordSha256.end(), out.begin());
  out[32] = uint8_t(n >> 8);
  out[33] = uint8_t(n);
  return out;
}

awaitable<Result<StreamConnPtr>> createOutboundTLSConnection(std::shared_ptr<const Client::Dial> d, ContextPtr ctx) {
  auto c = co_await d->config.Dialer->DialContext(ctx, "tcp", d->config.Server);
  if (!c.ok()) co_return c.error();
  auto p = prelude(*d);
  auto t = co_await tls::StreamTLSConn(ctx, *c, d->config.TLSConfig);
  if (!t.ok()) {
    (void)(*c)->Close();
    co_return t.error();
  }
  StreamConnPtr conn = *t;
  if (d->config.WrapTLS) conn = d->config.WrapTLS(conn);
  if (auto w = co_await conn->Write(p); !w.ok()) {
    (void)conn->Close();
    co_return w.error();
  }
  co_return conn;
}

}  // namespace

Client::Client(ContextPtr ctx, ClientConfig config) : padding_(std::make_shared<padding::Holder>()) {
  // A scheme must be in place before the pool can dial, because prelude uses the loaded one
  // without a null check.
  padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *padding_);
  auto d = std::make_shared<Dial>();
  // Hashed before config is moved from on the next line.
  d->passwordSha256 = PasswordSha256(config.Password);
  d->config = std::move(config);
  d->padding = padding_;
  dial_ = d;
  session::Client::DialOut out = [d](ContextPtr c) { return createOutboundTLSConnection(d, std::move(c)); };
  sessionClient_ = session::NewClient(std::move(ctx), std::move(out), padding_, d->config.IdleSessionCheckInterval,
                                      d->config.IdleSessionTimeout, d->config.MinIdleSession);
}

Client::~Client() { (void)Close(); }

std::vector<uint8_t> Client::Prelude() const { return prelude(*dial_); }

awaitable<Result<StreamConnPtr>> Client::CreateProxy(ContextPtr ctx, std::vector<uint8_t> destination) {
  auto s = co_await sessionClient_->CreateStream(ctx);
  if (!s.ok()) co_return s.error();
  if (auto w = co_await (*s)->Write(destination); !w.ok()) {
    (void)(*s)->Close();
    co_return w.error();
  }
  co_return StreamConnPtr(*s);
}

Error Client::Close() { return sessionClient_->Close(); }

}  // namespace krav::transport::anytls
