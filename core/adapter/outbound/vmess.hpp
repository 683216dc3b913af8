// The VMess adapter: TCP and UDP (plain, packet-address or XUDP) through
// our VMess engine over a stream transport (TLS, WebSocket, HTTP/2, HTTP
// obfs) or the gRPC tunnel.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/client_option.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "adapter/outbound/reality_opts.hpp"
#include "transport/gun/gun.hpp"
#include "transport/vmess/client.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type vmess.
struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  transport::gun::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("uuid", UUID);
    v("alterId", AlterID);
    v("cipher", Cipher);
    v("udp,omitempty", UDP);
    v("network,omitempty", Network);
    v("tls,omitempty", TLS);
    v("alpn,omitempty", ALPN);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("servername,omitempty", ServerName);
    v("ech-opts,omitempty", ECHOpts);
    v("reality-opts,omitempty", RealityOpts);
    v("http-opts,omitempty", HTTPOpts);
    v("h2-opts,omitempty", HTTP2Opts);
    v("grpc-opts,omitempty", GrpcOpts);
    v("ws-opts,omitempty", WSOpts);
    v("packet-addr,omitempty", PacketAddr);
    v("xudp,omitempty", XUDP);
    v("packet-encoding,omitempty", PacketEncoding);
    v("global-padding,omitempty", GlobalPadding);
    v("authenticated-length,omitempty", AuthenticatedLength);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, VmessOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Transport and VMess over a connection to the server; a UDP metadata
  // gives a stream of datagrams (plain) or a datagram connection inside
  // (see StreamPacketConnContext).
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const VmessOption& Option() const { return option_; }
  const StreamSettings& Stream() const { return stream_; }
  std::shared_ptr<transport::gun::Client> GunClient() const { return gunClient_; }
  const transport::vmess::Client& Engine() const { return *client_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option, std::string providerName);
  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx);
  // The UDP form over the transport: XUDP, packet-address or plain.
  awaitable<Result<DatagramConnPtr>> packetLayer(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);

  VmessOption option_;
  StreamSettings stream_;
  std::shared_ptr<transport::vmess::Client> client_;
  std::shared_ptr<transport::gun::Client> gunClient_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
