// The records through which a listener hands its settings to a protocol
// server. Each has a text form, String: the record's JSON text (fields in
// declaration order, maps with sorted keys, lists in order). Servers report
// the same text as their configuration, and the listener manager compares
// texts to decide on restarts. The texts hold passwords: compare them,
// never log them.
#pragma once

#include "common/structure/structure.hpp"
#include "listener/config/mux.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krav::listener::config {

using UserMap = std::map<std::string, std::string>;

// Users is a sorted map: a name occurs once, and adding b before a gives the same text as a before
// b. Enable starts false, so a default record is switched off.
struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  void describe(structure::Fields& v);
  // These records have no operator==, unlike the multiplexer ones; two of them are compared
  // through this text.
  std::string String() const;
};

// Has no String of its own, because it reaches the text as the RealmOpts part of Hysteria2Server.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
  void describe(structure::Fields& v);
};

// Zero and empty members mean that nothing was given: the record fills in no defaults, and
// describe leaves most of them out of the text.
struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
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
  // The config:: prefix is needed because the member has the name of its type; without it the name
  // would change meaning inside the struct.
  config::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  // The four windows are 64-bit and unsigned, so a negative value cannot be expressed; 0 is left
  // out of the text.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  void describe(structure::Fields& v);
  std::string String() const;
};

// Holds the settings of a realm server with its own listening address, whereas
// Hysteria2RealmOption holds those by which a Hysteria2 server refers to one through ServerURL.
struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;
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
  std::string String() const;
};

struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  // Optional keeps "not given" apart from an explicit 0, which a plain int could not do. Code that
  // reads it must test for a value first.
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  // Three states: unset, false and true. DisableHTTPMask below is a plain bool and cannot tell
  // unset from false.
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  config::MuxOption MuxOption;
  void describe(structure::Fields& v);
  std::string String() const;
};

// Network is a list and keeps its order, so tcp, udp and udp, tcp give two different texts,
// although both name the same networks.
struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  void describe(structure::Fields& v);
  std::string String() const;
};

// The kcptun settings, written in place next to "enable".
struct KcpTunConfig {
  // The members start at zero or empty, and no kcptun default is applied here. A new member must
  // be added to describe and to CopyKcpTunSettings as well.
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  void describe(structure::Fields& v);
};

// The kcptun settings between records with the same field names (the
// entry's keys, this record, the kcptun server's own).
template <class From, class To>
void CopyKcpTunSettings(const From& from, To& to) {
  // Copies name by name, so the two types need not be related, but each must have all of these
  // members. Nothing else in the target is touched: Enable is not carried over, and a member
  // missing from this list would keep its old value in the target without a compile error.
  to.Key = from.Key;
  to.Crypt = from.Crypt;
  to.Mode = from.Mode;
  to.Conn = from.Conn;
  to.AutoExpire = from.AutoExpire;
  to.ScavengeTTL = from.ScavengeTTL;
  to.MTU = from.MTU;
  to.RateLimit = from.RateLimit;
  to.SndWnd = from.SndWnd;
  to.RcvWnd = from.RcvWnd;
  to.DataShard = from.DataShard;
  to.ParityShard = from.ParityShard;
  to.DSCP = from.DSCP;
  to.NoComp = from.NoComp;
  to.AckNodelay = from.AckNodelay;
  to.NoDelay = from.NoDelay;
  to.Interval = from.Interval;
  to.Resend = from.Resend;
  to.NoCongestion = from.NoCongestion;
  to.SockBuf = from.SockBuf;
  to.SmuxVer = from.SmuxVer;
  to.SmuxBuf = from.SmuxBuf;
  to.FrameSize = from.FrameSize;
  to.StreamBuf = from.StreamBuf;
  to.KeepAlive = from.KeepAlive;
}

// Enable stays outside Config, so the settings can be copied with CopyKcpTunSettings without
// switching the feature on or off.
struct KcpTun {
  bool Enable = false;
  KcpTunConfig Config;
  void describe(structure::Fields& v);
};

// Users of this kind are kept in a vector, so order and repeated names survive, unlike in a
// UserMap.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  void describe(structure::Fields& v);
};

// Serves twice in ShadowTLS: as the general handshake target and as the value for a single server
// name.
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  void describe(structure::Fields& v);
};

struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  // Holds at most one target per server name. Names are compared as plain strings, so spellings
  // that differ in case are separate entries.
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  void describe(structure::Fields& v);
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  void describe(structure::Fields& v);
};

// Gathers the layers that can accompany a Shadowsocks server. Each has its own switch, and this
// record does not check whether the chosen combination makes sense.
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  // The members below share their types' names, so the types are written with config:: to keep the
  // two apart.
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  void describe(structure::Fields& v);
  std::string String() const;
};

// The REALITY settings of a server, also read from a listener entry's
// reality-config key.
struct RealityLimit {
  // GatedPort::Start fills this struct by position, so the order of the three members matters:
  // swapping two of the same type would compile and silently exchange the limits.
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  void describe(structure::Fields& v);
};

// A default record has an empty PrivateKey. GatedPort::Start takes the key as the switch and
// builds REALITY only when it is set, since there is no Enable here.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimit LimitFallbackUpload;
  RealityLimit LimitFallbackDownload;
  void describe(structure::Fields& v);
};

struct TrojanUser {
  std::string Username;
  std::string Password;
  void describe(structure::Fields& v);
};

// Has its own Enabled, separate from the Enable of the TrojanServer that contains it.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  void describe(structure::Fields& v);
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  // A vector, so nothing here prevents two entries with the same Username; their order is part of
  // the text.
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  // Present by value even when REALITY is not used, so the text contains the object with empty
  // settings.
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  void describe(structure::Fields& v);
  std::string String() const;
};

// UUID is kept as text and not parsed here, so two spellings of one UUID count as different
// settings.
struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  void describe(structure::Fields& v);
};

// Numeric settings such as ScMaxEachPostBytes are strings here, so a malformed number is not
// noticed in this record, and "10" and "010" count as different.
struct XHTTPConfig {
  std::string Path, Host, Mode, XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
  void describe(structure::Fields& v);
};

// WsPath, XHTTPConfig and GrpcServiceName stand side by side, and the record does not enforce that
// only one is set.
struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  void describe(structure::Fields& v);
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  // 0 is the default and is still written to the text, since its key has no omitempty.
  int AlterID = 0;
  void describe(structure::Fields& v);
};

// Users differ from those of VlessServer: they carry an AlterID instead of a Flow.
struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  void describe(structure::Fields& v);
  std::string String() const;
};

// The Snell server's record (no Enable).
struct SnellConfig {
  // Without an Enable member, the record itself cannot express a server that is switched off;
  // whoever holds it has to decide that.
  std::string Listen;
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;
  void describe(structure::Fields& v);
  std::string String() const;
};

}  // namespace krav::listener::config
