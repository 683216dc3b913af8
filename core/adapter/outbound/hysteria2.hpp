// The Hysteria2 adapter: TCP and UDP over one Hysteria2 client (our own
// engine, core/transport/hysteria2), its QUIC connections dialed through
// this adapter's dialer, with Salamander or Gecko and port hopping.
//
// Passwords (the proxy's, the obfuscation's, the realm token) never reach
// the logs.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "transport/hysteria2/client.hpp"
#include "transport/hysteria2/obfs.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// The nested realm-opts block. Its TLS fields are its own and separate from the proxy's fields of
// the same names; Enable is false unless the configuration sets it.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;

  void describe(structure::Fields& v) {
    v("enable,omitempty", Enable);
    v("server-url,omitempty", ServerURL);
    v("token,omitempty", Token);
    v("realm-id,omitempty", RealmID);
    v("stun-servers,omitempty", StunServers);
    v("sni,omitempty", SNI);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("alpn,omitempty", ALPN);
  }
};

// A `proxies` entry of type hysteria2.
struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // May be 0 only when Ports yields at least one port; NewHysteria2 refuses the entry otherwise.
  int Port = 0;
  // Port ranges as text. Once it yields a port, hopping is on and the first port replaces Port in
  // the QUIC remote address.
  std::string Ports;
  // A range in seconds, kept as text and parsed only when hopping is on, so a bad value goes
  // unnoticed without Ports.
  std::string HopInterval;
  // Rates as text, turned into numbers by utils::StringToBps.
  std::string Up;
  std::string Down;
  std::string Password;
  // Empty, "gecko" or "salamander"; anything else is an error. Both types need ObfsPassword.
  std::string Obfs;
  std::string ObfsPassword;
  // The two sizes matter to gecko alone and are ignored for salamander.
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  // Server is used when this is empty.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // An empty list becomes the single entry "h3"; a list given here replaces it rather than adding
  // to it.
  std::vector<std::string> ALPN;
  // Passed with BBRProfile to the "bbr" congestion controller, without a range check here.
  int CWND = 0;
  std::string BBRProfile;
  // Zero or a negative number selects h2::kDefaultUdpMtu.
  int UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  // The four windows go to ClientQuicConfig as they are, zeros included.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port,omitempty", Port);
    v("ports,omitempty", Ports);
    v("hop-interval,omitempty", HopInterval);
    v("up,omitempty", Up);
    v("down,omitempty", Down);
    v("password,omitempty", Password);
    v("obfs,omitempty", Obfs);
    v("obfs-password,omitempty", ObfsPassword);
    v("obfs-min-packet-size,omitempty", ObfsMinPacketSize);
    v("obfs-max-packet-size,omitempty", ObfsMaxPacketSize);
    v("sni,omitempty", SNI);
    v("ech-opts,omitempty", ECHOpts);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("alpn,omitempty", ALPN);
    v("cwnd,omitempty", CWND);
    v("bbr-profile,omitempty", BBRProfile);
    v("udp-mtu,omitempty", UdpMTU);
    v("realm-opts,omitempty", RealmOpts);
    v("initial-stream-receive-window,omitempty", InitialStreamReceiveWindow);
    v("max-stream-receive-window,omitempty", MaxStreamReceiveWindow);
    v("initial-connection-receive-window,omitempty", InitialConnectionReceiveWindow);
    v("max-connection-receive-window,omitempty", MaxConnectionReceiveWindow);
  }
};

// What the adapter hands its client, kept for the tests.
struct Hysteria2Settings {
  std::string Address;  // server and port
  // One element per port, in the order the ranges list them: 20000-20002 gives three. Empty means
  // no hopping, and dialQuic branches on that.
  std::vector<uint16_t> Ports;
  // Both stay 0 without hopping. With it, HopInterval is at least 5 seconds and HopIntervalMax is
  // not below it.
  std::chrono::seconds HopInterval{0}, HopIntervalMax{0};
  uint64_t SendBps = 0, RecvBps = 0;
  std::string Salamander;  // the passwords: never logged
  std::string Gecko;
  transport::hysteria2::GeckoSizes GeckoSizes;
  size_t UdpMtu = 0;
  // The base for each connection. ECH is switched on in the dial's copy, so it does not show here.
  transport::quic::Config Quic;
};

// Create it through NewHysteria2: the constructor alone leaves client_ and tls_ null, and
// DialContext and ListenPacketContext use client_ without a check.
class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const Hysteria2Option& Option() const { return option_; }
  // Refers to the adapter's own member, so the reference is valid only while the adapter lives.
  const Hysteria2Settings& Settings() const { return settings_; }
  // The reason the last close gave the client's connection (tests).
  std::string LastCloseReason() const { return lastClose_; }

 private:
  // A friend because it fills the private members after construction, where a failure can be
  // returned as an error.
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option, std::string providerName);
  // Both parameters are by value, so the coroutine holds them across its suspensions.
  awaitable<Result<transport::quic::ConnPtr>> dialQuic(ContextPtr ctx, transport::quic::Config cfg);

  Hysteria2Option option_;
  Hysteria2Settings settings_;
  component::tls::ConfigPtr tls_;
  // Null when ECH is off, which is how dialQuic tells.
  std::shared_ptr<component::ech::Config> ech_;
  // Owned here. Its Dial callback points back weakly, so dropping the last outside reference runs
  // the destructor, which closes the client.
  transport::hysteria2::ClientPtr client_;
  std::string lastClose_;
};

// Returns either a ready adapter or the first error found; the options are copied, so the caller's
// struct need not outlive the call.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
