// The TLS server of the protocol servers and of the HTTP, SOCKS and mixed
// ports: one library context per listener, shared by its connections. The
// certificate comes from the key-pair loader at every handshake (renewed
// files take effect at once, whatever the client's hello names), the
// client-certificate policy is one of the four modes, ALPN picks the first
// of the server's protocols that the client offers.
#pragma once

#include "common/result.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;

namespace krav::component::tls {

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// "request", "require-any", "verify-if-given", "require-and-verify"
// (exactly); any other text is None, except that with client CAs given
// None becomes RequireAndVerify.
ClientAuth ParseClientAuth(std::string_view text, bool haveClientCAs);

struct ServerSettings {
  ca::KeyPairLoaderPtr Loader;
  ClientAuth ClientAuthMode = ClientAuth::None;
  // The trusted authorities of the verifying modes.
  CertPoolPtr ClientCAs;
  // In order of preference; empty: no ALPN answer.
  std::vector<std::string> NextProtos;
  // The clock of certificate checks; unset: the local clock.
  std::function<SystemTime()> Time;
};

class ServerContext {
 public:
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  const ServerSettings& Settings() const { return settings_; }
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<ServerContext>> NewServerContext(ServerSettings settings);
  explicit ServerContext(ServerSettings settings) : settings_(std::move(settings)) {}
  ServerSettings settings_;
  ssl_ctx_st* ctx_ = nullptr;
  std::string alpnWire_;
};
using ServerContextPtr = std::shared_ptr<ServerContext>;

// Fails without a loader, and "tls: no client certificate authorities"
// for a verifying mode without CAs.
Result<ServerContextPtr> NewServerContext(ServerSettings settings);

// A server connection over conn; its handshake runs at the first read or
// write (or Handshake). NegotiatedProtocol and the peer's certificates are
// in ConnectionState afterwards.
Result<TLSConnPtr> Server(StreamConnPtr conn, const ServerContextPtr& context);

}  // namespace krav::component::tls
