// The typed listeners of the configuration's listeners list: an option
// record per kind (decoded with the "inbound" tag), a constructor that
// checks it, and a listener that opens the real listeners on Listen and
// releases them on Close. Option records compare by their canonical JSON
// text, so every key takes part in deciding whether a listener restarts.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/listener.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "common/utils/ranges.hpp"
#include "listener/auth/auth.hpp"
#include "listener/config/servers.hpp"
#include "listener/config/tun.hpp"
#include "listener/mieru/mieru.hpp"
#include "transport/kcptun/kcptun.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::listener::inbound {

// The keys every kind shares; embedded first in every option record.
struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  void describe(structure::Fields& v);
};

struct AuthUser {
  std::string Username;
  std::string Password;
  void describe(structure::Fields& v);
};
// Absent (nullopt) and present-but-empty are different settings.
using AuthUsers = std::optional<std::vector<AuthUser>>;

// Absent: the process-wide store that follows `authentication`; empty: no
// authentication; else a store of exactly these users.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

using config::RealityConfig;

// The TLS keys of the HTTP, SOCKS and mixed kinds.
struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<config::RealityConfig> RealityConfig;
  void describe(structure::Fields& v);
};

struct HTTPOption {
  BaseOption Base;
  AuthUsers Users;
  TLSKeys TLS;
  void describe(structure::Fields& v);
};

struct MixedOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = false;
  TLSKeys TLS;
  void describe(structure::Fields& v);
};

using SocksOption = MixedOption;

struct RedirOption {
  BaseOption Base;
  void describe(structure::Fields& v);
};

struct TProxyOption {
  BaseOption Base;
  bool UDP = false;
  void describe(structure::Fields& v);
};

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
  void describe(structure::Fields& v);
};

// The TUN adapter's keys; those the adapter reads by name are typed, the
// rest are kept as written and take part in comparing.
struct TunOption {
  BaseOption Base;
  std::string Device;
  std::string Stack;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  structure::Map Others;
  void describe(structure::Fields& v);
};

// mux-option of the protocol servers; every key optional.
struct MuxOptionKeys {
  bool Padding = false;
  struct Brutal {
    bool Enabled = false;
    std::string Up;
    std::string Down;
    void describe(structure::Fields& v);
  } BrutalOpts;
  void describe(structure::Fields& v);
};

struct TrojanUserOption {
  std::string Username;
  std::string Password;
  void describe(structure::Fields& v);
};

struct TrojanSSKeys {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  void describe(structure::Fields& v);
};

struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<config::RealityConfig> RealityConfig;
  MuxOptionKeys MuxOption;
  TrojanSSKeys SSOption;
  // Flows of this listener may be dialled directly to private, loopback
  // and own addresses.
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a Trojan entry fills, Listen left to the caller.
config::TrojanServer TrojanServerOf(const TrojanOption& o);

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
  void describe(structure::Fields& v);
};

struct XHTTPKeys {
  std::string Path, Host, Mode, XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
  void describe(structure::Fields& v);
};

struct VlessOption {
  BaseOption Base;
  std::vector<VlessUserOption> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPKeys XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<config::RealityConfig> RealityConfig;
  MuxOptionKeys MuxOption;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a VLESS entry fills, Listen left to the caller.
config::VlessServer VlessServerOf(const VlessOption& o);

struct ShadowTLSUserKeys {
  std::string Name;
  std::string Password;
  void describe(structure::Fields& v);
};

struct ShadowTLSHandshakeKeys {
  std::string Dest;
  std::string Proxy;
  void describe(structure::Fields& v);
};

struct ShadowTLSKeys {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUserKeys> Users;
  std::optional<ShadowTLSHandshakeKeys> Handshake;
  std::map<std::string, ShadowTLSHandshakeKeys> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  void describe(structure::Fields& v);
};

struct KcpTunKeys {
  bool Enable = false;
  // Every kcptun key optional: zero takes the kcptun default.
  transport::kcptun::Config Config;
  void describe(structure::Fields& v);
};

struct SimpleObfsKeys {
  bool Enable = false;
  std::string Mode;
  void describe(structure::Fields& v);
};

struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  MuxOptionKeys MuxOption;
  std::optional<ShadowTLSKeys> ShadowTLS;
  std::optional<KcpTunKeys> KcpTun;
  SimpleObfsKeys SimpleObfs;
  // Lets cipher "none" (an open proxy) listen on other than loopback.
  bool AllowInsecure = false;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a Shadowsocks entry fills, Listen left to the caller.
config::ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o);

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  void describe(structure::Fields& v);
};

struct VmessOption {
  BaseOption Base;
  std::vector<VmessUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<config::RealityConfig> RealityConfig;
  MuxOptionKeys MuxOption;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a VMess entry fills, Listen left to the caller.
config::VmessServer VmessServerOf(const VmessOption& o);

// obfs-opts of a Snell entry: its fields carry no key of their own, so
// the decoder finds them by name ("mode", "host"), both required.
struct SnellObfsKeys {
  std::string Mode;
  std::string Host;
  void describe(structure::Fields& v);
};

struct SnellOption {
  BaseOption Base;
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::optional<SnellObfsKeys> ObfsOpts;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a Snell entry fills, Listen left to the caller.
config::SnellConfig SnellConfigOf(const SnellOption& o);

struct AnyTLSOption {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record an AnyTLS entry fills, Listen left to the caller.
config::AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o);

struct TrustTunnelOption {
  BaseOption Base;
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a TrustTunnel entry fills, Listen left to the caller:
// a later user of the same name replaces an earlier one.
config::TrustTunnelServer TrustTunnelServerOf(const TrustTunnelOption& o);

struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  MuxOptionKeys MuxOption;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a TUIC entry fills, Listen left to the caller.
config::TuicServer TuicServerOf(const TuicOption& o);

struct Hysteria2Option {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  MuxOptionKeys MuxOption;
  config::Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a Hysteria2 entry fills, Listen left to the caller.
config::Hysteria2Server Hysteria2ServerOf(const Hysteria2Option& o);

struct MieruOption {
  BaseOption Base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// httpmask of a Sudoku entry: overrides the three flat keys.
struct SudokuHTTPMaskKeys {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  void describe(structure::Fields& v);
};

struct SudokuOption {
  BaseOption Base;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskKeys> HTTPMaskOptions;
  MuxOptionKeys MuxOption;
  bool AllowPrivateDestinations = false;
  void describe(structure::Fields& v);
};

// The server record a Sudoku entry fills, Listen left to the caller.
config::SudokuServer SudokuServerOf(const SudokuOption& o);

struct Hysteria2RealmServerOption {
  BaseOption Base;
  std::string Token;
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;
  void describe(structure::Fields& v);
};

// The server record a realm entry fills, Listen left to the caller.
config::Hysteria2RealmServer Hysteria2RealmServerOf(const Hysteria2RealmServerOption& o);

// The shared part of every kind: name, rule and proxy names, the parsed
// address and port list.
class Base {
 public:
  // Writes "0.0.0.0" into an empty listen; a host name or a bad port list
  // fails.
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // Every port of every range on the address, joined by ","; without ports
  // the address with port 0.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
  adapter::inbound::Additions Additions() const;
  const IpAddr& ListenAddr() const { return listenAddr_; }
  const utils::IntRanges<uint16_t>& PortRanges() const { return ports_; }

 private:
  std::string name_;
  std::string specialRules_;
  std::string specialProxy_;
  IpAddr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

// The mieru engine's settings of an entry: the option checked ("failed to
// validate mieru option: %w"), one port binding per range of the base's
// port list ("port is not set" without one).
Result<mieru::ServerSettings> BuildMieruServerConfig(const MieruOption& o, const Base& b);

// The kinds by their "type" text; each decodes the entry into its record
// after setting the kind's defaults. An unknown type fails with "unsupport
// proxy type: %s".
Result<InboundListenerPtr> Parse(std::string_view type, const structure::Map& entry);

}  // namespace krav::listener::inbound
