// The stream transports that vmess and vless entries share: the `network`
// key with its ws-opts, h2-opts, http-opts and grpc-opts maps, and TLS on
// the stream from the entry's TLS keys.
#pragma once

#include "adapter/outbound/trojan.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/gun/gun.hpp"
#include "transport/tls/tls.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;

  void describe(structure::Fields& v) {
    v("method,omitempty", Method);
    v("path,omitempty", Path);
    v("headers,omitempty", Headers);
  }
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;

  void describe(structure::Fields& v) {
    v("host,omitempty", Host);
    v("path,omitempty", Path);
  }
};

// The host an h2 stream names when h2-opts gives none.
inline constexpr const char* kDefaultH2Host = "www.example.com";

// What the transport step needs of an entry.
struct StreamSettings {
  std::string Network;
  std::string Address;  // the adapter's "host:port"
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  WSOptions WS;
  HTTPOptions HTTP;
  HTTP2Options H2;
  std::shared_ptr<component::ech::Config> ECH;
  std::optional<component::tls::RealityConfig> Reality;
  // WebSocket without TLS and without a Host header: a random host and a
  // browser User-Agent (vless).
  bool RandomWSHost = false;
};

// TLS settings of the plain, http and h2 transports; h2 offers only "h2".
transport::tls::TLSConfig StreamTLSSettings(const StreamSettings& s, bool h2);

// The transport by network on a connection to the server: ws, h2, http,
// nothing for grpc (the connection is the tunnel stream), else TLS when
// set.
awaitable<Result<StreamConnPtr>> StreamTransport(ContextPtr ctx, StreamConnPtr c, const StreamSettings& s);

// The gRPC tunnel client of network grpc: every HTTP/2 connection dials
// address through dialer.
std::shared_ptr<transport::gun::Client> NewStreamGunClient(std::shared_ptr<::krav::Dialer> dialer,
                                                           const StreamSettings& s,
                                                           const transport::gun::GrpcOptions& grpc);

}  // namespace krav::adapter::outbound
