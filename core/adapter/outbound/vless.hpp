// The VLESS adapter: TCP and UDP (XUDP, packet-address or plain) behind
// the VLESS request header, over a stream transport (TLS, REALITY,
// WebSocket, HTTP/2, HTTP obfs) or the gRPC tunnel, optionally under VLESS
// encryption. XHTTP and the Vision flow are not part of this build:
// entries that ask for them fail to build, naming what is missing.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/client_option.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "adapter/outbound/reality_opts.hpp"
#include "common/structure/value.hpp"
#include "transport/gun/gun.hpp"
#include "transport/vless/encryption/settings.hpp"
#include "transport/vless/vless.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type vless.
struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  transport::gun::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  structure::Map XHTTPOpts;  // kept for the XHTTP transport, which is not built
  std::map<std::string, std::string> WSHeaders;  // accepted, without effect
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("uuid", UUID);
    v("flow,omitempty", Flow);
    v("tls,omitempty", TLS);
    v("alpn,omitempty", ALPN);
    v("udp,omitempty", UDP);
    v("packet-addr,omitempty", PacketAddr);
    v("xudp,omitempty", XUDP);
    v("packet-encoding,omitempty", PacketEncoding);
    v("encryption,omitempty", Encryption);
    v("network,omitempty", Network);
    v("ech-opts,omitempty", ECHOpts);
    v("reality-opts,omitempty", RealityOpts);
    v("http-opts,omitempty", HTTPOpts);
    v("h2-opts,omitempty", HTTP2Opts);
    v("grpc-opts,omitempty", GrpcOpts);
    v("ws-opts,omitempty", WSOpts);
    v("xhttp-opts,omitempty", XHTTPOpts);
    v("ws-headers,omitempty", WSHeaders);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("servername,omitempty", ServerName);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Transport and the VLESS request over a connection to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const VlessOption& Option() const { return option_; }
  const StreamSettings& Stream() const { return stream_; }
  const transport::vless::Client& VlessClient() const { return client_; }
  std::shared_ptr<transport::gun::Client> GunClient() const { return gunClient_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName);
  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx);

  VlessOption option_;
  StreamSettings stream_;
  transport::vless::Client client_;
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
  std::shared_ptr<transport::gun::Client> gunClient_;
};

// The destination record of a flow: a host name (or no valid IP) as a
// domain, IPv4 as type 1, any other IP as type 3; mux for UDP with xudp.
transport::vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp);

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
