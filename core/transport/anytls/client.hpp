// The AnyTLS client: TLS connections to the server, each opened by the
// password's SHA-256 digest and padding (packet 0), carrying one session of
// the pool; every proxied connection is one stream.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/anytls/pool.hpp"
#include "transport/tls/tls.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace krav::transport::anytls {

struct ClientConfig {
  std::string Password;
  Clock::duration IdleSessionCheckInterval{};
  Clock::duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  std::string Server;  // host:port
  std::shared_ptr<::krav::Dialer> Dialer;
  tls::TLSConfig TLSConfig;
  // Tests: wraps each TLS connection before anything is written to it.
  std::function<StreamConnPtr(StreamConnPtr)> WrapTLS;
};

class Client {
 public:
  Client(ContextPtr ctx, ClientConfig config);
  ~Client();

  // A stream whose first write carries destination (SOCKS5 form).
  awaitable<Result<StreamConnPtr>> CreateProxy(ContextPtr ctx, std::vector<uint8_t> destination);
  Error Close();

  const padding::HolderPtr& Padding() const { return padding_; }
  const session::ClientPtr& Pool() const { return sessionClient_; }
  // The prelude of packet 0 under the current scheme.
  std::vector<uint8_t> Prelude() const;

  // What the pool's dial needs; shared, so a dial in flight outlives the client.
  struct Dial {
    std::array<uint8_t, 32> passwordSha256{};
    ClientConfig config;
    padding::HolderPtr padding;
  };

 private:
  std::shared_ptr<const Dial> dial_;
  padding::HolderPtr padding_;
  session::ClientPtr sessionClient_;
};

std::array<uint8_t, 32> PasswordSha256(std::string_view password);

}  // namespace krav::transport::anytls
