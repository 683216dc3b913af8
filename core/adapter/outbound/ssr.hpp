// The ShadowsocksR adapter: a classic stream-cipher connection with an
// obfs plug-in beneath the cipher and a protocol plug-in above it; UDP
// through the cipher and the protocol's packet layer only.
#pragma once

#include "adapter/outbound/base.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/ssr/obfs.hpp"
#include "transport/ssr/protocol.hpp"

#include <memory>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type ssr.
struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("password", Password);
    v("cipher", Cipher);
    v("obfs", Obfs);
    v("obfs-param,omitempty", ObfsParam);
    v("protocol", Protocol);
    v("protocol-param,omitempty", ProtocolParam);
    v("udp,omitempty", UDP);
  }
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // The plug-ins, the cipher and the destination over a connection to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  ::krav::ProxyInfo ProxyInfo() const override;

  const ShadowSocksROption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option,
                                                               std::string providerName);
  awaitable<Result<StreamConnPtr>> layers(StreamConnPtr c, const Metadata& metadata);

  ShadowSocksROption option_;
  transport::shadowsocks::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
