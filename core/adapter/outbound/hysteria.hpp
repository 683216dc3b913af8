// The Hysteria (version 1) adapter: TCP and UDP over one client of ours
// (core/transport/hysteria), its sockets opened through this adapter's
// dialer, every connection under Brutal at the server's receive rate.
//
// The auth bytes and the obfuscation key never reach the logs.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "transport/hysteria/client.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type hysteria.
struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port,omitempty", Port);
    v("ports,omitempty", Ports);
    v("protocol,omitempty", Protocol);
    v("obfs-protocol,omitempty", ObfsProtocol);
    v("up", Up);
    v("up-speed,omitempty", UpSpeed);
    v("down", Down);
    v("down-speed,omitempty", DownSpeed);
    v("auth,omitempty", Auth);
    v("auth-str,omitempty", AuthString);
    v("obfs,omitempty", Obfs);
    v("sni,omitempty", SNI);
    v("ech-opts,omitempty", ECHOpts);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("alpn,omitempty", ALPN);
    v("recv-window-conn,omitempty", ReceiveWindowConn);
    v("recv-window,omitempty", ReceiveWindow);
    v("disable-mtu-discovery,omitempty", DisableMTUDiscovery);
    v("fast-open,omitempty", FastOpen);
    v("hop-interval,omitempty", HopInterval);
  }

  // (upload, download) in bytes per second; "invaild upload speed: %s",
  // "invaild download speed: %s" (the texts peers' users know).
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

// What the adapter hands its client, kept for the tests.
struct HysteriaSettings {
  std::string Address;
  transport::hysteria::DialSettings Dial;
  uint64_t SendBps = 0, RecvBps = 0;
  std::string Auth;  // never logged
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const HysteriaSettings& Settings() const { return settings_; }
  const transport::hysteria::ClientPtr& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option, std::string providerName);
  transport::hysteria::PacketDialerPtr packetDialer(ContextPtr ctx);

  HysteriaOption option_;
  HysteriaSettings settings_;
  std::shared_ptr<component::ech::Config> ech_;
  transport::hysteria::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
