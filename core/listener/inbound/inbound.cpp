/*
 * Turns one configured listener entry, a type string plus a map of keys, into an InboundListener
 * that can be opened, closed, and compared with another entry. Parse picks the option struct for
 * the type, presets defaults, decodes the entry over them and hands the result to a builder. The
 * builder wraps it in Kind, whose open function does not run before Listen is called; there the
 * option is converted to a server record and the real listeners are started. The option object is
 * shared between the listener and its Config, so values written back while building also take part
 * in Equal.
 */
#include "listener/inbound/inbound.hpp"

#include "common/json.hpp"
#include "common/structure/text.hpp"
#include "common/log/log.hpp"
#include "listener/anytls/anytls.hpp"
#include "listener/http/server.hpp"
#include "listener/hysteria2/hysteria2.hpp"
#include "listener/hysteria2_realm/realm.hpp"
#include "listener/mieru/mieru.hpp"
#include "listener/safety/prologue.hpp"
#include "transport/mieru/segment.hpp"
#include "listener/listener.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/redir/redir.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "listener/snell/snell.hpp"
#include "listener/sudoku/sudoku.hpp"
#include "transport/sudoku/text.hpp"
#include "listener/trojan/trojan.hpp"
#include "listener/trusttunnel/trusttunnel.hpp"
#include "listener/tuic/tuic.hpp"
#include "listener/vmess/vmess.hpp"
#include "listener/vless/vless.hpp"
#include "listener/tun/tun.hpp"
#include "listener/tunnel/tunnel.hpp"

#include <array>
#include <functional>

namespace krav::listener::inbound {

using structure::Fields;

// Each line binds a member to two names: the key used in a configuration entry and, through
// as("json"), the name canonical encodes it under for Equal. A member left out of describe is
// neither decoded nor compared, so two entries that differ only there would count as equal. The
// same holds for the other describe methods below.
void BaseOption::describe(Fields& v) {
  v("name", NameStr).as("json", "NameStr");
  v("listen,omitempty", Listen).as("json", "Listen");
  v("port,omitempty", Port).as("json", "Port");
  v("rule,omitempty", SpecialRules).as("json", "SpecialRules");
  v("proxy,omitempty", SpecialProxy).as("json", "SpecialProxy");
}

void AuthUser::describe(Fields& v) {
  v("username", Username).as("json", "Username");
  v("password", Password).as("json", "Password");
}

void TLSKeys::describe(Fields& v) {
  v("certificate,omitempty", Certificate).as("json", "Certificate");
  v("private-key,omitempty", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("reality-config,omitempty", RealityConfig).as("json", "RealityConfig");
}

// Embedding Base and TLS puts their keys on the same level as users, so an entry stays flat and
// has no nested block for either.
void HTTPOption::describe(Fields& v) {
  v.embed(Base);
  v("users,omitempty", Users).as("json", "Users");
  v.embed(TLS);
}

// Serves both the mixed and the socks type. Parse sets UDP to true before decoding, so an entry
// has to switch udp off explicitly.
void MixedOption::describe(Fields& v) {
  v.embed(Base);
  v("users,omitempty", Users).as("json", "Users");
  v("udp,omitempty", UDP).as("json", "UDP");
  v.embed(TLS);
}

void RedirOption::describe(Fields& v) { v.embed(Base); }

void TProxyOption::describe(Fields& v) {
  v.embed(Base);
  v("udp,omitempty", UDP).as("json", "UDP");
}

// Network is a list: newTunnel opens one listener per address and listed network, all leading to
// the one Target.
void TunnelOption::describe(Fields& v) {
  v.embed(Base);
  v("network", Network).as("json", "Network");
  v("target", Target).as("json", "Target");
}

// The keys named here are decoded into typed members. The ",remain" member collects what is left
// in the entry, which tunSettings later decodes into the full TUN record. Because Others also has
// a json name, a change in one of those leftover keys makes Equal report a difference.
void TunOption::describe(Fields& v) {
  v.embed(Base);
  v("device,omitempty", Device).as("json", "Device");
  v("stack,omitempty", Stack).as("json", "Stack");
  v("dns-hijack,omitempty", DNSHijack).as("json", "DNSHijack");
  v("auto-route,omitempty", AutoRoute).as("json", "AutoRoute");
  v("auto-detect-interface,omitempty", AutoDetectInterface).as("json", "AutoDetectInterface");
  v("mtu,omitempty", MTU).as("json", "MTU");
  v(",remain", Others).as("json", "Others");
}

void MuxOptionKeys::Brutal::describe(Fields& v) {
  v("enabled,omitempty", Enabled).as("json", "Enabled");
  v("up,omitempty", Up).as("json", "Up");
  v("down,omitempty", Down).as("json", "Down");
}

// The member is called BrutalOpts while its json name and the field of the server records are
// Brutal, so the conversion functions copy this block member by member.
void MuxOptionKeys::describe(Fields& v) {
  v("padding,omitempty", Padding).as("json", "Padding");
  v("brutal,omitempty", BrutalOpts).as("json", "Brutal");
}

void TrojanUserOption::describe(Fields& v) {
  v("username,omitempty", Username).as("json", "Username");
  v("password", Password).as("json", "Password");
}

void TrojanSSKeys::describe(Fields& v) {
  v("enabled,omitempty", Enabled).as("json", "Enabled");
  v("method,omitempty", Method).as("json", "Method");
  v("password,omitempty", Password).as("json", "Password");
}

// AllowPrivateDestinations is declared here so that it is decoded and compared, but TrojanServerOf
// does not copy it: it reaches the server through bridgeOptions. The vless, vmess, anytls,
// trusttunnel, tuic and hysteria2 options work the same way.
void TrojanOption::describe(Fields& v) {
  v.embed(Base);
  v("users", Users).as("json", "Users");
  v("ws-path,omitempty", WsPath).as("json", "WsPath");
  v("grpc-service-name,omitempty", GrpcServiceName).as("json", "GrpcServiceName");
  v("certificate,omitempty", Certificate).as("json", "Certificate");
  v("private-key,omitempty", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("allow-insecure,omitempty", AllowInsecure).as("json", "AllowInsecure");
  v("reality-config,omitempty", RealityConfig).as("json", "RealityConfig");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("ss-option,omitempty", SSOption).as("json", "SSOption");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Builds the server record for newProtocolServer, which calls this on every Listen and then fills
// in Listen itself. Enable is set unconditionally, because having an entry at all is what turns
// the server on.
config::TrojanServer TrojanServerOf(const TrojanOption& o) {
  config::TrojanServer t;
  t.Enable = true;
  // The braces fill the user record by position, so the order here has to follow the order of its
  // fields. Swapping two strings would still compile.
  for (const auto& u : o.Users) t.Users.push_back({u.Username, u.Password});
  t.WsPath = o.WsPath;
  t.GrpcServiceName = o.GrpcServiceName;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.AllowInsecure = o.AllowInsecure;
  // RealityConfig is optional. When the entry has no such block the record keeps its
  // default-constructed value.
  if (o.RealityConfig) t.RealityConfig = *o.RealityConfig;
  t.MuxOption.Padding = o.MuxOption.Padding;
  t.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  t.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  t.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  t.TrojanSSOption.Enabled = o.SSOption.Enabled;
  t.TrojanSSOption.Method = o.SSOption.Method;
  t.TrojanSSOption.Password = o.SSOption.Password;
  return t;
}

void VlessUserOption::describe(Fields& v) {
  v("username,omitempty", Username).as("json", "Username");
  v("uuid", UUID).as("json", "UUID");
  v("flow,omitempty", Flow).as("json", "Flow");
}

// These members are repeated one for one in VlessServerOf. A key added here without a matching
// copy there would be decoded and compared but would not reach the server.
void XHTTPKeys::describe(Fields& v) {
  v("path,omitempty", Path).as("json", "Path");
  v("host,omitempty", Host).as("json", "Host");
  v("mode,omitempty", Mode).as("json", "Mode");
  v("x-padding-bytes,omitempty", XPaddingBytes).as("json", "XPaddingBytes");
  v("x-padding-obfs-mode,omitempty", XPaddingObfsMode).as("json", "XPaddingObfsMode");
  v("x-padding-key,omitempty", XPaddingKey).as("json", "XPaddingKey");
  v("x-padding-header,omitempty", XPaddingHeader).as("json", "XPaddingHeader");
  v("x-padding-placement,omitempty", XPaddingPlacement).as("json", "XPaddingPlacement");
  v("x-padding-method,omitempty", XPaddingMethod).as("json", "XPaddingMethod");
  v("uplink-http-method,omitempty", UplinkHTTPMethod).as("json", "UplinkHTTPMethod");
  v("session-placement,omitempty", SessionPlacement).as("json", "SessionPlacement");
  v("session-key,omitempty", SessionKey).as("json", "SessionKey");
  v("seq-placement,omitempty", SeqPlacement).as("json", "SeqPlacement");
  v("seq-key,omitempty", SeqKey).as("json", "SeqKey");
  v("uplink-data-placement,omitempty", UplinkDataPlacement).as("json", "UplinkDataPlacement");
  v("uplink-data-key,omitempty", UplinkDataKey).as("json", "UplinkDataKey");
  v("uplink-chunk-size,omitempty", UplinkChunkSize).as("json", "UplinkChunkSize");
  v("no-sse-header,omitempty", NoSSEHeader).as("json", "NoSSEHeader");
  v("sc-stream-up-server-secs,omitempty", ScStreamUpServerSecs).as("json", "ScStreamUpServerSecs");
  v("sc-max-buffered-posts,omitempty", ScMaxBufferedPosts).as("json", "ScMaxBufferedPosts");
  v("sc-max-each-post-bytes,omitempty", ScMaxEachPostBytes).as("json", "ScMaxEachPostBytes");
}

void VlessOption::describe(Fields& v) {
  v.embed(Base);
  v("users", Users).as("json", "Users");
  v("decryption,omitempty", Decryption).as("json", "Decryption");
  v("ws-path,omitempty", WsPath).as("json", "WsPath");
  v("xhttp-config,omitempty", XHTTPConfig).as("json", "XHTTPConfig");
  v("grpc-service-name,omitempty", GrpcServiceName).as("json", "GrpcServiceName");
  v("certificate,omitempty", Certificate).as("json", "Certificate");
  v("private-key,omitempty", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("allow-insecure,omitempty", AllowInsecure).as("json", "AllowInsecure");
  v("reality-config,omitempty", RealityConfig).as("json", "RealityConfig");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Same pattern as TrojanServerOf: Listen comes from newProtocolServer and AllowPrivateDestinations
// from bridgeOptions. The nested XHTTP block is copied member by member into the record's own
// type.
config::VlessServer VlessServerOf(const VlessOption& o) {
  config::VlessServer v;
  v.Enable = true;
  // Filled by position: username, then UUID, then flow. All three come from the entry as they are,
  // with no check at this point.
  for (const auto& u : o.Users) v.Users.push_back({u.Username, u.UUID, u.Flow});
  v.Decryption = o.Decryption;
  v.WsPath = o.WsPath;
  v.XHTTPConfig.Path = o.XHTTPConfig.Path;
  v.XHTTPConfig.Host = o.XHTTPConfig.Host;
  v.XHTTPConfig.Mode = o.XHTTPConfig.Mode;
  v.XHTTPConfig.XPaddingBytes = o.XHTTPConfig.XPaddingBytes;
  v.XHTTPConfig.XPaddingObfsMode = o.XHTTPConfig.XPaddingObfsMode;
  v.XHTTPConfig.XPaddingKey = o.XHTTPConfig.XPaddingKey;
  v.XHTTPConfig.XPaddingHeader = o.XHTTPConfig.XPaddingHeader;
  v.XHTTPConfig.XPaddingPlacement = o.XHTTPConfig.XPaddingPlacement;
  v.XHTTPConfig.XPaddingMethod = o.XHTTPConfig.XPaddingMethod;
  v.XHTTPConfig.UplinkHTTPMethod = o.XHTTPConfig.UplinkHTTPMethod;
  v.XHTTPConfig.SessionPlacement = o.XHTTPConfig.SessionPlacement;
  v.XHTTPConfig.SessionKey = o.XHTTPConfig.SessionKey;
  v.XHTTPConfig.SeqPlacement = o.XHTTPConfig.SeqPlacement;
  v.XHTTPConfig.SeqKey = o.XHTTPConfig.SeqKey;
  v.XHTTPConfig.UplinkDataPlacement = o.XHTTPConfig.UplinkDataPlacement;
  v.XHTTPConfig.UplinkDataKey = o.XHTTPConfig.UplinkDataKey;
  v.XHTTPConfig.UplinkChunkSize = o.XHTTPConfig.UplinkChunkSize;
  v.XHTTPConfig.NoSSEHeader = o.XHTTPConfig.NoSSEHeader;
  v.XHTTPConfig.ScStreamUpServerSecs = o.XHTTPConfig.ScStreamUpServerSecs;
  v.XHTTPConfig.ScMaxBufferedPosts = o.XHTTPConfig.ScMaxBufferedPosts;
  v.XHTTPConfig.ScMaxEachPostBytes = o.XHTTPConfig.ScMaxEachPostBytes;
  v.GrpcServiceName = o.GrpcServiceName;
  v.Certificate = o.Certificate;
  v.PrivateKey = o.PrivateKey;
  v.ClientAuthType = o.ClientAuthType;
  v.ClientAuthCert = o.ClientAuthCert;
  v.EchKey = o.EchKey;
  v.AllowInsecure = o.AllowInsecure;
  if (o.RealityConfig) v.RealityConfig = *o.RealityConfig;
  v.MuxOption.Padding = o.MuxOption.Padding;
  v.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  v.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  v.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  return v;
}

void ShadowTLSUserKeys::describe(Fields& v) {
  v("name,omitempty", Name).as("json", "Name");
  v("password,omitempty", Password).as("json", "Password");
}

void ShadowTLSHandshakeKeys::describe(Fields& v) {
  v("dest", Dest).as("json", "Dest");
  v("proxy,omitempty", Proxy).as("json", "Proxy");
}

// Handshake is optional, while HandshakeForServerName maps a server name to its own destination
// and proxy. ShadowsocksServerOf carries both over.
void ShadowTLSKeys::describe(Fields& v) {
  v("enable", Enable).as("json", "Enable");
  v("version,omitempty", Version).as("json", "Version");
  v("password,omitempty", Password).as("json", "Password");
  v("users,omitempty", Users).as("json", "Users");
  v("handshake,omitempty", Handshake).as("json", "Handshake");
  v("handshake-for-server-name,omitempty", HandshakeForServerName).as("json", "HandshakeForServerName");
  v("strict-mode,omitempty", StrictMode).as("json", "StrictMode");
  v("wildcard-sni,omitempty", WildcardSNI).as("json", "WildcardSNI");
}

// The settings in Config are embedded, so they stand beside enable inside the kcp-tun block and
// not one level deeper.
void KcpTunKeys::describe(Fields& v) {
  v("enable", Enable).as("json", "Enable");
  v.embed(Config);
}

void SimpleObfsKeys::describe(Fields& v) {
  v("enable,omitempty", Enable).as("json", "Enable");
  v("mode,omitempty", Mode).as("json", "Mode");
}

void ShadowSocksOption::describe(Fields& v) {
  v.embed(Base);
  v("password", Password).as("json", "Password");
  v("cipher", Cipher).as("json", "Cipher");
  v("udp,omitempty", UDP).as("json", "UDP");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("shadow-tls,omitempty", ShadowTLS).as("json", "ShadowTLS");
  v("kcp-tun,omitempty", KcpTun).as("json", "KcpTun");
  v("simple-obfs,omitempty", SimpleObfs).as("json", "SimpleObfs");
  v("allow-insecure,omitempty", AllowInsecure).as("json", "AllowInsecure");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Converts the option to the server record. Three optional blocks are handled differently:
// ShadowTLS and KcpTun are tested for presence first, while SimpleObfs is a plain member and is
// copied without a test. AllowInsecure is not part of this conversion; shadowsocksOptions passes
// it on.
config::ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o) {
  config::ShadowsocksServer t;
  t.Enable = true;
  t.Password = o.Password;
  t.Cipher = o.Cipher;
  t.Udp = o.UDP;
  t.MuxOption.Padding = o.MuxOption.Padding;
  t.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  t.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  t.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  // Without a shadow-tls block the record's ShadowTLS part stays at its defaults, including its
  // Enable. With one, Enable follows the block, so a block that is present can still be switched
  // off.
  if (o.ShadowTLS) {
    const auto& st = *o.ShadowTLS;
    t.ShadowTLS.Enable = st.Enable;
    t.ShadowTLS.Version = st.Version;
    t.ShadowTLS.Password = st.Password;
    for (const auto& u : st.Users) t.ShadowTLS.Users.push_back({u.Name, u.Password});
    // A missing handshake block leaves the default in place; dereferencing it without this test
    // would be undefined behaviour. The per-name map below needs no test, since an empty map just
    // runs the loop zero times.
    if (st.Handshake) t.ShadowTLS.Handshake = {st.Handshake->Dest, st.Handshake->Proxy};
    for (const auto& [name, h] : st.HandshakeForServerName) t.ShadowTLS.HandshakeForServerName[name] = {h.Dest, h.Proxy};
    t.ShadowTLS.StrictMode = st.StrictMode;
    t.ShadowTLS.WildcardSNI = st.WildcardSNI;
  }
  // Enable is copied separately because CopyKcpTunSettings is given just the two Config parts.
  if (o.KcpTun) {
    t.KcpTun.Enable = o.KcpTun->Enable;
    config::CopyKcpTunSettings(o.KcpTun->Config, t.KcpTun.Config);
  }
  t.SimpleObfs.Enable = o.SimpleObfs.Enable;
  t.SimpleObfs.Mode = o.SimpleObfs.Mode;
  return t;
}

// The key is spelled alterId in camel case, unlike the dashed keys around it. Changing the
// spelling would stop existing entries from setting the value.
void VmessUserOption::describe(Fields& v) {
  v("username,omitempty", Username).as("json", "Username");
  v("uuid", UUID).as("json", "UUID");
  v("alterId,omitempty", AlterID).as("json", "AlterID");
}

void VmessOption::describe(Fields& v) {
  v.embed(Base);
  v("users", Users).as("json", "Users");
  v("ws-path,omitempty", WsPath).as("json", "WsPath");
  v("grpc-service-name,omitempty", GrpcServiceName).as("json", "GrpcServiceName");
  v("certificate,omitempty", Certificate).as("json", "Certificate");
  v("private-key,omitempty", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("reality-config,omitempty", RealityConfig).as("json", "RealityConfig");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Follows TrojanServerOf. There is no AllowInsecure to copy, because VmessOption does not declare
// that key.
config::VmessServer VmessServerOf(const VmessOption& o) {
  config::VmessServer t;
  t.Enable = true;
  for (const auto& u : o.Users) t.Users.push_back({u.Username, u.UUID, u.AlterID});
  t.WsPath = o.WsPath;
  t.GrpcServiceName = o.GrpcServiceName;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  if (o.RealityConfig) t.RealityConfig = *o.RealityConfig;
  t.MuxOption.Padding = o.MuxOption.Padding;
  t.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  t.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  t.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  return t;
}

void SnellObfsKeys::describe(Fields& v) {
  v("mode", Mode).as("json", "Mode");
  v("host", Host).as("json", "Host");
}

void SnellOption::describe(Fields& v) {
  v.embed(Base);
  v("psk", Psk).as("json", "Psk");
  v("version,omitempty", Version).as("json", "Version");
  v("udp,omitempty", UDP).as("json", "UDP");
  v("obfs-opts,omitempty", ObfsOpts).as("json", "ObfsOpts");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Expects a version that newSnell has already settled to 4 or 5, since it copies the number as it
// stands. It sets no Enable, unlike the other conversions.
config::SnellConfig SnellConfigOf(const SnellOption& o) {
  config::SnellConfig c;
  c.Psk = o.Psk;
  c.Version = o.Version;
  c.UDP = o.UDP;
  // The nested obfs-opts block is flattened into ObfsMode and ObfsHost. Without the block both
  // keep their defaults.
  if (o.ObfsOpts) {
    c.ObfsMode = o.ObfsOpts->Mode;
    c.ObfsHost = o.ObfsOpts->Host;
  }
  return c;
}

void AnyTLSOption::describe(Fields& v) {
  v.embed(Base);
  v("users,omitempty", Users).as("json", "Users");
  v("certificate", Certificate).as("json", "Certificate");
  v("private-key", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("allow-insecure,omitempty", AllowInsecure).as("json", "AllowInsecure");
  v("padding-scheme,omitempty", PaddingScheme).as("json", "PaddingScheme");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Users already has the shape the record wants and is assigned whole, where TrojanServerOf has to
// rebuild a list from its user entries.
config::AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o) {
  config::AnyTLSServer t;
  t.Enable = true;
  t.Users = o.Users;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.AllowInsecure = o.AllowInsecure;
  t.PaddingScheme = o.PaddingScheme;
  return t;
}

void TrustTunnelOption::describe(Fields& v) {
  v.embed(Base);
  v("users,omitempty", Users).as("json", "Users");
  v("certificate", Certificate).as("json", "Certificate");
  v("private-key", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("network,omitempty", Network).as("json", "Network");
  v("congestion-controller,omitempty", CongestionController).as("json", "CongestionController");
  v("cwnd,omitempty", CWND).as("json", "CWND");
  v("bbr-profile,omitempty", BBRProfile).as("json", "BBRProfile");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Users arrives as an optional list and leaves as a map from username to password, which affects
// duplicates as noted below.
config::TrustTunnelServer TrustTunnelServerOf(const TrustTunnelOption& o) {
  config::TrustTunnelServer t;
  t.Enable = true;
  // An absent list leaves the map empty. If a username occurs twice the later entry wins: "a" with
  // "p1" followed by "a" with "p2" ends as the single pair "a" and "p2".
  if (o.Users)
    for (const auto& u : *o.Users) t.Users[u.Username] = u.Password;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.Network = o.Network;
  t.CongestionController = o.CongestionController;
  t.CWND = o.CWND;
  t.BBRProfile = o.BBRProfile;
  return t;
}

void TuicOption::describe(Fields& v) {
  v.embed(Base);
  v("token,omitempty", Token).as("json", "Token");
  v("users,omitempty", Users).as("json", "Users");
  v("certificate", Certificate).as("json", "Certificate");
  v("private-key", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("congestion-controller,omitempty", CongestionController).as("json", "CongestionController");
  v("max-idle-time,omitempty", MaxIdleTime).as("json", "MaxIdleTime");
  v("authentication-timeout,omitempty", AuthenticationTimeout).as("json", "AuthenticationTimeout");
  v("alpn,omitempty", ALPN).as("json", "ALPN");
  v("max-udp-relay-packet-size,omitempty", MaxUdpRelayPacketSize).as("json", "MaxUdpRelayPacketSize");
  v("cwnd,omitempty", CWND).as("json", "CWND");
  v("bbr-profile,omitempty", BBRProfile).as("json", "BBRProfile");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Plain copies, including the values Parse preset for keys the entry left out. An entry without
// max-idle-time, for example, arrives here with 15000.
config::TuicServer TuicServerOf(const TuicOption& o) {
  config::TuicServer t;
  t.Enable = true;
  t.Token = o.Token;
  t.Users = o.Users;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.CongestionController = o.CongestionController;
  t.MaxIdleTime = o.MaxIdleTime;
  t.AuthenticationTimeout = o.AuthenticationTimeout;
  t.ALPN = o.ALPN;
  t.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  t.CWND = o.CWND;
  t.BBRProfile = o.BBRProfile;
  t.MuxOption.Padding = o.MuxOption.Padding;
  t.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  t.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  t.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  return t;
}

void Hysteria2Option::describe(Fields& v) {
  v.embed(Base);
  v("users,omitempty", Users).as("json", "Users");
  v("obfs,omitempty", Obfs).as("json", "Obfs");
  v("obfs-password,omitempty", ObfsPassword).as("json", "ObfsPassword");
  v("obfs-min-packet-size,omitempty", ObfsMinPacketSize).as("json", "ObfsMinPacketSize");
  v("obfs-max-packet-size,omitempty", ObfsMaxPacketSize).as("json", "ObfsMaxPacketSize");
  v("certificate", Certificate).as("json", "Certificate");
  v("private-key", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("max-idle-time,omitempty", MaxIdleTime).as("json", "MaxIdleTime");
  v("alpn,omitempty", ALPN).as("json", "ALPN");
  v("up,omitempty", Up).as("json", "Up");
  v("down,omitempty", Down).as("json", "Down");
  v("ignore-client-bandwidth,omitempty", IgnoreClientBandwidth).as("json", "IgnoreClientBandwidth");
  v("masquerade,omitempty", Masquerade).as("json", "Masquerade");
  v("cwnd,omitempty", CWND).as("json", "CWND");
  v("bbr-profile,omitempty", BBRProfile).as("json", "BBRProfile");
  v("udp-mtu,omitempty", UdpMTU).as("json", "UdpMTU");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("realm-opts,omitempty", RealmOpts).as("json", "RealmOpts");
  v("initial-stream-receive-window,omitempty", InitialStreamReceiveWindow).as("json", "InitialStreamReceiveWindow");
  v("max-stream-receive-window,omitempty", MaxStreamReceiveWindow).as("json", "MaxStreamReceiveWindow");
  v("initial-connection-receive-window,omitempty", InitialConnectionReceiveWindow).as("json", "InitialConnectionReceiveWindow");
  v("max-connection-receive-window,omitempty", MaxConnectionReceiveWindow).as("json", "MaxConnectionReceiveWindow");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// A new Hysteria2 setting has to be added in the option struct, in describe above and in this
// function. If it is missing here it is still decoded and compared, yet the server does not
// receive it.
config::Hysteria2Server Hysteria2ServerOf(const Hysteria2Option& o) {
  config::Hysteria2Server t;
  t.Enable = true;
  t.Users = o.Users;
  t.Obfs = o.Obfs;
  t.ObfsPassword = o.ObfsPassword;
  t.ObfsMinPacketSize = o.ObfsMinPacketSize;
  t.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.MaxIdleTime = o.MaxIdleTime;
  t.ALPN = o.ALPN;
  t.Up = o.Up;
  t.Down = o.Down;
  t.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  t.Masquerade = o.Masquerade;
  t.CWND = o.CWND;
  t.BBRProfile = o.BBRProfile;
  t.UdpMTU = o.UdpMTU;
  // Assigned whole, unlike the mux block below, which has to be copied by member because
  // BrutalOpts and Brutal differ in name.
  t.RealmOpts = o.RealmOpts;
  t.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  t.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  t.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  t.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  t.MuxOption.Padding = o.MuxOption.Padding;
  t.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  t.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  t.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  return t;
}

void MieruOption::describe(Fields& v) {
  v.embed(Base);
  v("transport", Transport).as("json", "Transport");
  v("users", Users).as("json", "Users");
  v("traffic-pattern,omitempty", TrafficPattern).as("json", "TrafficPattern");
  v("user-hint-is-mandatory,omitempty", UserHintIsMandatory).as("json", "UserHintIsMandatory");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

void SudokuHTTPMaskKeys::describe(Fields& v) {
  v("disable,omitempty", Disable).as("json", "Disable");
  v("mode,omitempty", Mode).as("json", "Mode");
  v("path-root,omitempty", PathRoot).as("json", "PathRoot");
}

// The HTTP mask can be set in two ways: by the flat keys disable-http-mask, http-mask-mode and
// path-root, or by the nested httpmask block. SudokuServerOf merges them, with the nested block
// taking precedence.
void SudokuOption::describe(Fields& v) {
  v.embed(Base);
  v("key", Key).as("json", "Key");
  v("aead-method,omitempty", AEADMethod).as("json", "AEADMethod");
  v("padding-min,omitempty", PaddingMin).as("json", "PaddingMin");
  v("padding-max,omitempty", PaddingMax).as("json", "PaddingMax");
  v("table-type,omitempty", TableType).as("json", "TableType");
  v("handshake-timeout,omitempty", HandshakeTimeoutSecond).as("json", "HandshakeTimeoutSecond");
  v("enable-pure-downlink,omitempty", EnablePureDownlink).as("json", "EnablePureDownlink");
  v("custom-table,omitempty", CustomTable).as("json", "CustomTable");
  v("custom-tables,omitempty", CustomTables).as("json", "CustomTables");
  v("disable-http-mask,omitempty", DisableHTTPMask).as("json", "DisableHTTPMask");
  v("http-mask-mode,omitempty", HTTPMaskMode).as("json", "HTTPMaskMode");
  v("path-root,omitempty", PathRoot).as("json", "PathRoot");
  v("fallback,omitempty", Fallback).as("json", "Fallback");
  v("httpmask,omitempty", HTTPMaskOptions).as("json", "HTTPMaskOptions");
  v("mux-option,omitempty", MuxOption).as("json", "MuxOption");
  v("allow-private-destinations,omitempty", AllowPrivateDestinations).as("json", "AllowPrivateDestinations");
}

// Converts the option and settles the two spellings of the HTTP mask. The flat keys are copied
// first so that the nested block can then override them; reversing that order would let the flat
// keys win.
config::SudokuServer SudokuServerOf(const SudokuOption& o) {
  namespace sdk = transport::sudoku;
  config::SudokuServer s;
  s.Enable = true;
  s.Key = o.Key;
  s.AEADMethod = o.AEADMethod;
  s.PaddingMin = o.PaddingMin;
  s.PaddingMax = o.PaddingMax;
  s.TableType = o.TableType;
  s.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  s.EnablePureDownlink = o.EnablePureDownlink;
  s.CustomTable = o.CustomTable;
  s.CustomTables = o.CustomTables;
  s.DisableHTTPMask = o.DisableHTTPMask;
  s.HTTPMaskMode = o.HTTPMaskMode;
  // Surrounding blanks are removed from PathRoot and Fallback, so a value of blanks alone counts
  // as empty.
  s.PathRoot = std::string(sdk::trimSpace(o.PathRoot));
  s.Fallback = std::string(sdk::trimSpace(o.Fallback));
  // Once the nested block exists its Disable replaces the flat value without condition. Mode and
  // PathRoot replace theirs only when not empty: a flat path-root "a" with a nested path-root of
  // blanks stays "a", while a nested " b " makes it "b".
  if (o.HTTPMaskOptions) {
    s.DisableHTTPMask = o.HTTPMaskOptions->Disable;
    if (!o.HTTPMaskOptions->Mode.empty()) s.HTTPMaskMode = o.HTTPMaskOptions->Mode;
    // The trimmed text is tested, not the raw one. The result is copied into a std::string so that
    // the record owns it and does not depend on the option.
    if (auto root = sdk::trimSpace(o.HTTPMaskOptions->PathRoot); !root.empty()) s.PathRoot = std::string(root);
  }
  s.MuxOption.Padding = o.MuxOption.Padding;
  s.MuxOption.Brutal.Enabled = o.MuxOption.BrutalOpts.Enabled;
  s.MuxOption.Brutal.Up = o.MuxOption.BrutalOpts.Up;
  s.MuxOption.Brutal.Down = o.MuxOption.BrutalOpts.Down;
  return s;
}

void Hysteria2RealmServerOption::describe(Fields& v) {
  v.embed(Base);
  v("token", Token).as("json", "Token");
  v("max-realms,omitempty", MaxRealms).as("json", "MaxRealms");
  v("max-realms-per-ip,omitempty", MaxRealmsPerIP).as("json", "MaxRealmsPerIP");
  v("trusted-proxy-header,omitempty", TrustedProxyHeader).as("json", "TrustedProxyHeader");
  v("realm-name-pattern,omitempty", RealmNamePattern).as("json", "RealmNamePattern");
  v("certificate,omitempty", Certificate).as("json", "Certificate");
  v("private-key,omitempty", PrivateKey).as("json", "PrivateKey");
  v("client-auth-type,omitempty", ClientAuthType).as("json", "ClientAuthType");
  v("client-auth-cert,omitempty", ClientAuthCert).as("json", "ClientAuthCert");
  v("ech-key,omitempty", EchKey).as("json", "EchKey");
  v("alpn,omitempty", ALPN).as("json", "ALPN");
}

// Like the other conversions, Listen is left to the caller, here newHysteria2Realm. MaxRealms,
// MaxRealmsPerIP, RealmNamePattern and ALPN have defaults that Parse sets before decoding.
config::Hysteria2RealmServer Hysteria2RealmServerOf(const Hysteria2RealmServerOption& o) {
  config::Hysteria2RealmServer t;
  t.Enable = true;
  t.Token = o.Token;
  t.MaxRealms = o.MaxRealms;
  t.MaxRealmsPerIP = o.MaxRealmsPerIP;
  t.TrustedProxyHeader = o.TrustedProxyHeader;
  t.RealmNamePattern = o.RealmNamePattern;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientAuthType = o.ClientAuthType;
  t.ClientAuthCert = o.ClientAuthCert;
  t.EchKey = o.EchKey;
  t.ALPN = o.ALPN;
  return t;
}

// Tells apart three cases. With no users key the listener uses DefaultAuthStore; with an empty
// list it gets NilAuthStore and so does not fall back to the default one; with entries it gets a
// store of its own built from them. Folding the empty list into the first case would take away an
// entry's means to opt out of the default store.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = IpAddr::Parse(option.Listen);
  if (!ip.ok()) return ip.error();
  // The text is parsed into ranges of uint16_t and kept as ranges. Addresses expands them into
  // single ports, while BuildMieruServerConfig uses the ranges themselves.
  auto ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports.ok()) return ports.error();
  Base b;
  b.name_ = option.NameStr;
  b.specialRules_ = option.SpecialRules;
  b.specialProxy_ = option.SpecialProxy;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::vector<std::string> Base::Addresses() const {
  std::vector<std::string> out;
  // No port configured still gives one address, with port 0, which on a bind asks the system to
  // choose a free port. The number actually in use is then known to the opened listener, not to
  // this object.
  if (ports_.empty()) {
    out.push_back(AddrPort{listenAddr_, 0}.String());
    return out;
  }
  ports_.Range([&](uint16_t port) {
    out.push_back(AddrPort{listenAddr_, port}.String());
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const auto& a : Addresses()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// What the builders pass along with the tunnel, so that traffic carries the name, rule set and
// proxy of the entry it came in by.
adapter::inbound::Additions Base::Additions() const {
  return {adapter::inbound::WithInName(name_), adapter::inbound::WithSpecialRules(specialRules_),
          adapter::inbound::WithSpecialProxy(specialProxy_)};
}

namespace {

// Sorts in place at every depth. Object keys are reordered but array elements are not, so
// {"b":1,"a":2} becomes {"a":2,"b":1} while [2,1] stays as it is. Strings, numbers and other
// scalars match neither branch and are left alone.
void sortDeep(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    // Sorting comes before the walk over the members, so the loop does not run on an object that
    // is being rearranged.
    json::SortKeys(*o);
    for (auto& m : *o) sortDeep(m.value());
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) sortDeep(e);
  }
}

// The canonical text Equal compares: every field under its declared name,
// objects with sorted keys (maps compare by content), lists in order.
template <class Opt>
std::string canonical(const Opt& o) {
  // The "json" argument selects the names given through as("json") in describe. What describe does
  // not list is therefore absent from the text, and a change to it goes unnoticed by Equal.
  auto v = structure::ToJSON(structure::Encode(o, "json"));
  sortDeep(v);
  return json::Write(v);
}

// The snapshot-like view of an entry that Config returns. It shares the option with the listener
// and makes no copy, so it stays valid after the listener is gone and shows the values written
// back while building, such as the filled-in Listen.
template <class Opt>
class OptionConfig final : public InboundConfig {
 public:
  explicit OptionConfig(std::shared_ptr<Opt> o) : o_(std::move(o)) {}
  bool Equal(const InboundConfig& other) const override {
    // The pointer form of dynamic_cast gives null for a config built on another option struct, and
    // the && then returns false before same is dereferenced.
    auto* same = dynamic_cast<const OptionConfig*>(&other);
    return same && canonical(*o_) == canonical(*same->o_);
  }
  std::string Name() const override { return o_->Base.NameStr; }

 private:
  std::shared_ptr<Opt> o_;
};

// The typed listeners may listen on every address whatever allow-lan says;
// with allow-lan off their traffic is admitted only from loopback clients,
// so a downloaded entry cannot open the core to the LAN.
class LanGatedTunnel final : public Tunnel {
 public:
  // Takes over the tunnel it guards. Calls that pass the check go on to it unchanged.
  explicit LanGatedTunnel(TunnelPtr inner) : inner_(std::move(inner)) {}
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    // The check has to come before the call below, because metadata is moved from there. A refused
    // connection is closed here, since no later stage will see it.
    if (!admitted(metadata)) {
      conn->Close();
      co_return;
    }
    co_await inner_->HandleTCPConn(std::move(conn), std::move(metadata));
  }
  // One not admitted goes to HandleTCPConn, which turns it away.
  awaitable<Result<StreamConnPtr>> DialTCPConn(Metadata metadata, StreamConnPtr inbound) override {
    // Returning ErrDialNeedsStream gives up the direct dial without touching the inbound stream.
    // The refusal itself, with the closing of the connection, happens in one place, HandleTCPConn.
    if (!admitted(metadata)) co_return ErrDialNeedsStream();
    co_return co_await inner_->DialTCPConn(std::move(metadata), std::move(inbound));
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    if (!admitted(metadata)) {
      // A refused packet has to be dropped explicitly, because this method was given ownership of
      // it and does not pass it on.
      packet->Drop();
      return;
    }
    inner_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  void HandleSharedUDPPacket(UDPPacketPtr packet, std::shared_ptr<const Metadata> metadata) override {
    // The null test must stand first, as the check dereferences the pointer. A packet without
    // metadata has no known client and is dropped like a refused one.
    if (!metadata || !admitted(*metadata)) {
      packet->Drop();
      return;
    }
    inner_->HandleSharedUDPPacket(std::move(packet), std::move(metadata));
  }
  ::krav::NatTable& NatTable() override { return inner_->NatTable(); }

 private:
  // The core's own connections (a server's fallback, a REALITY target) have
  // no client address; their destinations come from the configuration.
  static bool admitted(const Metadata& m) {
    return AllowLan() || m.Type == Type::INNER || m.SrcIP.Unmap().IsLoopback();
  }
  TunnelPtr inner_;
};

// One real listener a kind opened.
struct Opened {
  // Sorts the listener into the TCP or UDP pass of Close and JoinTCP. It steers reporting and
  // closing order and need not match the transport: newProtocolServer registers its servers with
  // false.
  bool udp = false;
  // Asked again on each use, so the text can follow the listener's state and is not fixed at the
  // time of opening.
  std::function<std::string()> address;
  // Empty once the listener has been closed; Close skips an entry without it.
  std::function<Error()> close;
};

// Adapts a listener with Address and Close to an Opened record. Both closures hold a share of it,
// so it lives at least as long as the record.
template <class L>
Opened opened(std::shared_ptr<L> l, bool udp) {
  return {udp, [l] { return l->Address(); }, [l] { return l->Close(); }};
}

struct KindSpec;

// The common listener object behind all the entry types. The type-specific part is the open
// function, which opens listeners and registers them through add; everything else, such as
// closing, naming and address texts, works on that list. Creating a Kind opens nothing, Listen
// does, and Close empties the list again.
template <class Opt>
class Kind final : public InboundListener {
 public:
  using OpenFn = std::function<Error(Kind&, TunnelPtr)>;
  Kind(std::shared_ptr<Opt> o, inbound::Base b, OpenFn open, std::function<std::string(const Kind&)> address)
      : o_(std::move(o)), b_(std::move(b)), open_(std::move(open)), address_(std::move(address)) {}
  // Closes whatever is still open. After an explicit Close the list is empty and this does
  // nothing. The error is discarded because a destructor has no way to return it.
  ~Kind() override { (void)Close(); }

  // Uses the type's own address function if it has one. Otherwise the TCP-pass addresses are
  // joined, and the empty prefix leaves out the UDP ones.
  std::string Address() const override { return address_ ? address_(*this) : JoinTCP(""); }
  // Goes over the list twice, first the entries marked TCP, then those marked UDP. A failing close
  // does not stop the rest; the messages are collected and returned as one error with a line for
  // each.
  Error Close() override {
    std::vector<std::string> errs;
    for (bool udp : {false, true})
      for (auto& l : opened_) {
        if (l.udp != udp || !l.close) continue;
        // Read before closing, since the message needs it and a closed listener may no longer be
        // able to give it.
        std::string addr = l.address();
        if (Error e = l.close())
          errs.push_back(fmt::format("close {} listener {} err: {}", closeWord(udp), addr, e.Message()));
        // Marks the entry as closed and releases this closure's share of the listener. The address
        // closure keeps its own share until the list is cleared.
        l.close = nullptr;
      }
    opened_.clear();
    if (errs.empty()) return {};
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "\n") + e;
    return Error::New(joined);
  }
  InboundConfigPtr Config() const override { return std::make_shared<OptionConfig<Opt>>(o_); }
  // Wraps the tunnel in the loopback gate, except for TUN, and runs the type's open function. That
  // function may stop halfway with an error, having registered some listeners already; the cleanup
  // for this is done here, so the builders simply return.
  Error Listen(TunnelPtr tunnel) override {
    // The adapter's clients are the machine itself: no LAN gate.
    if constexpr (!std::is_same_v<Opt, TunOption>) tunnel = std::make_shared<LanGatedTunnel>(std::move(tunnel));
    Error err = open_(*this, std::move(tunnel));
    // Whatever opened before the failure is released, so the next apply
    // does not meet its own ports in use.
    if (err) (void)Close();
    // The error from opening is the one reported. An error from the cleanup is dropped, as it
    // would hide the cause.
    return err;
  }
  std::string Name() const override { return b_.Name(); }
  std::string RawAddress() const override { return b_.RawAddress(); }

  const Opt& option() const { return *o_; }
  const inbound::Base& base() const { return b_; }
  // Open functions call this right after each successful start. A listener that is started but not
  // yet added would be missed by Close if a later step failed.
  void add(Opened l) { opened_.push_back(std::move(l)); }
  std::string JoinTCP(std::string_view udpPrefix, std::string_view tcpPrefix = "") const {
    std::string out;
    for (bool udp : {false, true})
      for (const auto& l : opened_) {
        if (l.udp != udp) continue;
        // Skipped before the comma is added, so a hidden UDP entry leaves no stray separator.
        if (udp && udpPrefix.empty()) continue;
        if (!out.empty()) out += ',';
        out += udp ? udpPrefix : tcpPrefix;
        out += l.address();
      }
    return out;
  }
  // The word for a listener in Close's error text. The redir mark changes it for TCP entries
  // alone.
  std::string closeWord(bool udp) const { return udp ? "udp" : (redir_ ? "redir" : "tcp"); }
  void markRedir() { redir_ = true; }

 private:
  // Shared with each OptionConfig that Config returns. option() gives const access, so changes to
  // it are made by the builders before this object exists.
  std::shared_ptr<Opt> o_;
  inbound::Base b_;
  OpenFn open_;
  // May be empty, in which case Address falls back to JoinTCP.
  std::function<std::string(const Kind&)> address_;
  // Listeners opened by Listen, in the order they were opened.
  std::vector<Opened> opened_;
  bool redir_ = false;
};

// Builds the record for one address of an HTTP, SOCKS or mixed listener from its users and TLS
// keys. It is called once per address, so GetAuthStore runs for each of them, and an unset users
// list resolves to the default store at the time of Listen, not of Parse.
auth::AuthServer authServer(const std::string& addr, const AuthUsers& users, const TLSKeys& t) {
  auth::AuthServer c;
  c.Enable = true;
  c.Listen = addr;
  c.AuthStore = GetAuthStore(users);
  c.Certificate = t.Certificate;
  c.PrivateKey = t.PrivateKey;
  c.ClientAuthType = t.ClientAuthType;
  c.ClientAuthCert = t.ClientAuthCert;
  c.EchKey = t.EchKey;
  // Copied by member into the record's own type. Without the block the record keeps its defaults.
  if (t.RealityConfig) {
    const auto& r = *t.RealityConfig;
    c.RealityConfig.Dest = r.Dest;
    c.RealityConfig.PrivateKey = r.PrivateKey;
    c.RealityConfig.ShortID = r.ShortID;
    c.RealityConfig.ServerNames = r.ServerNames;
    c.RealityConfig.MaxTimeDifference = r.MaxTimeDifference;
    c.RealityConfig.Proxy = r.Proxy;
    // Filled by position: the byte count after which the limit applies, then the rate, then the
    // burst rate. The order must follow the fields of the target, as a swap would still compile.
    c.RealityConfig.LimitFallbackUpload = {r.LimitFallbackUpload.AfterBytes, r.LimitFallbackUpload.BytesPerSec,
                                           r.LimitFallbackUpload.BurstBytesPerSec};
    c.RealityConfig.LimitFallbackDownload = {r.LimitFallbackDownload.AfterBytes,
                                             r.LimitFallbackDownload.BytesPerSec,
                                             r.LimitFallbackDownload.BurstBytesPerSec};
  }
  return c;
}

template <class Opt>
Result<InboundListenerPtr> make(std::shared_ptr<Opt> o, typename Kind<Opt>::OpenFn open,
                                std::function<std::string(const Kind<Opt>&)> address = nullptr) {
  // A bad address or port is reported here, while the entry is parsed, and not first at Listen.
  // This also writes the default Listen into the option. It has to come before the return below,
  // where the option is moved away.
  auto b = Base::New(o->Base);
  if (!b.ok()) return b.error();
  return InboundListenerPtr(std::make_shared<Kind<Opt>>(std::move(o), std::move(*b), std::move(open),
                                                        std::move(address)));
}

// Opens one HTTP listener for each address. If the third of three fails, the first two are already
// registered and Kind::Listen closes them.
Result<InboundListenerPtr> newHTTP(std::shared_ptr<HTTPOption> o) {
  return make<HTTPOption>(o, [](Kind<HTTPOption>& k, TunnelPtr tunnel) -> Error {
    for (const auto& addr : k.base().Addresses()) {
      // The tunnel is copied, not moved, because the next round of the loop needs it again.
      auto l = http::NewWithConfig(authServer(addr, k.option().Users, k.option().TLS), tunnel, k.base().Additions());
      if (!l.ok()) return l.error();
      k.add(opened(*l, false));
    }
    log::Infoln("HTTP[{}] proxy listening at: {}", k.Name(), k.Address());
    return {};
  });
}

// mixed and socks: a TCP half per address and, with udp, a SOCKS UDP half.
template <auto NewTCP>
Result<InboundListenerPtr> newSocksLike(std::shared_ptr<MixedOption> o, std::string_view logText) {
  // The open function runs later, at Listen, when the text behind the string_view might be gone.
  // Owning a copy makes the closure independent of the caller.
  std::string text(logText);
  return make<MixedOption>(o, [text](Kind<MixedOption>& k, TunnelPtr tunnel) -> Error {
    for (const auto& addr : k.base().Addresses()) {
      auto l = NewTCP(authServer(addr, k.option().Users, k.option().TLS), tunnel, k.base().Additions());
      if (!l.ok()) return l.error();
      k.add(opened(*l, false));
      // With udp off the address gets its TCP half alone. With it on, both halves use the same
      // address text.
      if (!k.option().UDP) continue;
      auto u = socks::NewUDP(addr, tunnel, k.base().Additions());
      if (!u.ok()) return u.error();
      // Marked as UDP, so Address and the log line below leave it out while Close still closes it,
      // after the TCP halves.
      k.add(opened(*u, true));
    }
    log::Infoln("{}[{}] proxy listening at: {}", text, k.Name(), k.Address());
    return {};
  });
}

Result<InboundListenerPtr> newRedir(std::shared_ptr<RedirOption> o) {
  return make<RedirOption>(o, [](Kind<RedirOption>& k, TunnelPtr tunnel) -> Error {
    // Makes Close speak of a "redir" listener instead of a "tcp" one in its error text.
    k.markRedir();
    for (const auto& addr : k.base().Addresses()) {
      auto l = redir::New(addr, tunnel, k.base().Additions());
      if (!l.ok()) return l.error();
      k.add(opened(*l, false));
    }
    log::Infoln("Redir[{}] proxy listening at: {}", k.Name(), k.Address());
    return {};
  });
}

// Opens a TCP listener per address and, unless udp is switched off, a UDP one beside it. As with
// SOCKS, the UDP halves do not show up in Address.
Result<InboundListenerPtr> newTProxy(std::shared_ptr<TProxyOption> o) {
  return make<TProxyOption>(o, [](Kind<TProxyOption>& k, TunnelPtr tunnel) -> Error {
    for (const auto& addr : k.base().Addresses()) {
      auto l = tproxy::New(addr, tunnel, k.base().Additions());
      if (!l.ok()) return l.error();
      k.add(opened(*l, false));
      if (!k.option().UDP) continue;
      auto u = tproxy::NewUDP(addr, tunnel, k.base().Additions());
      if (!u.ok()) return u.error();
      k.add(opened(*u, true));
    }
    log::Infoln("TProxy[{}] proxy listening at: {}", k.Name(), k.Address());
    return {};
  });
}

// Opens a listener for every pair of address and network: two ports with tcp and udp make four.
// The address function adds the prefixes, because here the UDP listeners should be visible too.
Result<InboundListenerPtr> newTunnel(std::shared_ptr<TunnelOption> o) {
  return make<TunnelOption>(
      o,
      [](Kind<TunnelOption>& k, TunnelPtr tunnel) -> Error {
        const auto& opt = k.option();
        for (const auto& addr : k.base().Addresses())
          for (const auto& network : opt.Network) {
            // Compared exactly and in lower case. Another word is logged and passed over without
            // an error, so ["tcp","sctp"] opens TCP alone and Listen still succeeds.
            if (network == "tcp") {
              auto l = tunnel::New(addr, opt.Target, opt.Base.SpecialProxy, tunnel, k.base().Additions());
              if (!l.ok()) return l.error();
              k.add(opened(*l, false));
            } else if (network == "udp") {
              auto l = tunnel::NewUDP(addr, opt.Target, opt.Base.SpecialProxy, tunnel, k.base().Additions());
              if (!l.ok()) return l.error();
              k.add(opened(*l, true));
            } else {
              log::Warnln("unknown network type: {}, passed", network);
            }
          }
        log::Infoln("Tunnel[{}]({})proxy listening at: {}", k.Name(), opt.Target, k.Address());
        return {};
      },
      [](const Kind<TunnelOption>& k) { return k.JoinTCP("udp://", "tcp://"); });
}

// The entry's keys as a TUN settings record: the typed ones directly, the
// others through the same decoder the top-level section uses.
Result<config::Tun> tunSettings(const TunOption& o) {
  config::Tun t;
  structure::Map rest = o.Others;
  // The leftover keys are decoded first and the typed members assigned afterwards, so Enable,
  // DNSHijack and the others set below win over anything the decoder wrote to them.
  if (Error err = structure::InboundDecoder().Decode(rest, &t)) return err;
  t.Enable = true;
  t.Device = o.Device;
  // An empty stack keeps the value the record already has. An unknown name is an error, which
  // newTun returns while the entry is still being parsed.
  if (!o.Stack.empty()) {
    auto stack = ParseTUNStack(o.Stack);
    if (!stack.ok()) return stack.error();
    t.Stack = *stack;
  }
  t.DNSHijack = o.DNSHijack;
  t.AutoRoute = o.AutoRoute;
  t.AutoDetectInterface = o.AutoDetectInterface;
  t.MTU = o.MTU;
  return t;
}

// Converts the settings before the Kind is made, so bad keys are reported by Parse and Listen
// works on a finished record.
Result<InboundListenerPtr> newTun(std::shared_ptr<TunOption> o) {
  auto settings = tunSettings(*o);
  if (!settings.ok()) return settings.error();
  // A shared slot for the TUN listener, which does not exist yet. The address function is handed
  // over now and the open function fills the slot later, so both need the same place to look.
  auto held = std::make_shared<tun::ListenerPtr>();
  return make<TunOption>(
      o,
      [settings = *settings, held](Kind<TunOption>& k, TunnelPtr tunnel) -> Error {
        auto l = tun::Listener::New(settings, std::move(tunnel), k.base().Additions());
        if (!l.ok()) return l.error();
        *held = *l;
        // The slot is tested on each call, because it is empty before Listen and again after
        // closing. Address gives an empty string in those states.
        k.add(Opened{false, [held] { return *held ? (*held)->Address() : std::string(); },
                     [held] {
                       Error err = *held ? (*held)->Close() : Error();
                       // Reset after Close has returned, so the listener is still there while it
                       // shuts down and Address then stops naming it.
                       held->reset();
                       return err;
                     }});
        log::Infoln("Tun[{}] proxy listening at: {}", k.Name(), (*held)->Address());
        return {};
      },
      [held](const Kind<TunOption>&) { return *held ? (*held)->Address() : std::string(); });
}

// The addresses a protocol server listens on, joined by ",".
template <class L>
std::string joinAddrList(const L& l) {
  // Builds the text from what the server reports, not from the configuration, so a port chosen by
  // the system shows with its real number. A null entry is not dereferenced.
  std::string out;
  for (const auto& a : l.AddrList()) {
    if (!out.empty()) out += ',';
    if (a) out += a->String();
  }
  return out;
}

// A protocol server behind one server record: ServerOf fills the record
// from the option (Listen left to this), OptionsOf the server's own
// options, L::New makes it with the base's additions. The listening line
// reads "<logKind>[name] <verb> listening at: <addresses>".
template <class Opt, class L, auto ServerOf, auto OptionsOf>
Result<InboundListenerPtr> newProtocolServer(std::shared_ptr<Opt> o, std::string_view logKind,
                                             std::string_view verb = "proxy") {
  // Copied into strings for the closure, which runs after this function has returned.
  std::string kind(logKind), word(verb);
  return make<Opt>(o, [kind, word](Kind<Opt>& k, TunnelPtr tunnel) -> Error {
    // Converted anew at each Listen, because the record is moved into the server below and could
    // not serve a second time.
    auto settings = ServerOf(k.option());
    // One server receives all addresses as a single comma-separated text, where newHTTP would open
    // a listener for each. A failure to start therefore concerns the whole entry.
    settings.Listen = k.base().RawAddress();
    auto l = L::New(std::move(tunnel), k.base().Additions(), std::move(settings), OptionsOf(k));
    if (!l.ok()) return l.error();
    std::shared_ptr<L> held = *l;
    // Registered with udp false even for servers that run over UDP, such as tuic and hysteria2.
    // That flag is what makes the default Address list them.
    k.add(Opened{false, [held] { return joinAddrList(*held); }, [held] { return held->Close(); }});
    log::Infoln("{}[{}] {} listening at: {}", kind, k.Name(), word, k.Address());
    return {};
  });
}

// The options every server of the bridge shares.
template <class Options, class Opt>
Options bridgeOptions(const Kind<Opt>& k) {
  // Carries the values that the server records do not hold. Options has to offer
  // AllowPrivateDestinations and Name, or this template does not compile.
  Options opts;
  opts.AllowPrivateDestinations = k.option().AllowPrivateDestinations;
  opts.Name = k.Name();
  return opts;
}

// Adds AllowInsecure, which ShadowsocksServerOf leaves out of the record. For trojan, vless and
// anytls the same flag travels in the record instead.
shadowsocks::Options shadowsocksOptions(const Kind<ShadowSocksOption>& k) {
  auto opts = bridgeOptions<shadowsocks::Options>(k);
  opts.AllowInsecure = k.option().AllowInsecure;
  return opts;
}

// The version is settled before the listener exists: 0 is written back
// as 4, so a reload of the same entry compares equal.
Result<InboundListenerPtr> newSnell(std::shared_ptr<SnellOption> o) {
  // Done here for its check alone, and the result is thrown away. It makes a bad address or port
  // come up before a bad version; make parses the base again later.
  if (auto b = Base::New(o->Base); !b.ok()) return b.error();
  // The option is changed in place before it is handed on, so both the server record and Config
  // see 4. After this step 4 and 5 pass, while 3, for example, is rejected.
  if (o->Version == 0) o->Version = 4;
  if (o->Version != 4 && o->Version != 5) return errorf("snell inbound version {} is not supported", o->Version);
  return newProtocolServer<SnellOption, snell::Listener, &SnellConfigOf, &bridgeOptions<snell::Options, SnellOption>>(
      o, "Snell", "inbound");
}

// Returns the first problem it meets, in the order transport, users, traffic pattern. The
// transport is compared exactly, so "tcp" in lower case is refused.
Error validateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.Users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  // An empty pattern means none was given and is accepted. Otherwise it must both decode and pass
  // validation; the messages quote the text as it was configured.
  if (!o.TrafficPattern.empty()) {
    auto quoted = structure::text::Quote(o.TrafficPattern);
    auto p = transport::mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p.ok()) return wrapf(p.error(), "failed to decode traffic pattern {}: {}", quoted, p.error());
    if (Error e = transport::mieru::ValidateTrafficPattern(*p))
      return wrapf(e, "invalid traffic pattern {}: {}", quoted, e);
  }
  return {};
}

}  // namespace

// Turns the option and the parsed base into server settings, after checking the option. Being
// outside the unnamed namespace, it can be called without going through Parse, so it does its own
// validation.
Result<mieru::ServerSettings> BuildMieruServerConfig(const MieruOption& o, const Base& b) {
  if (Error e = validateMieruOption(o)) return wrapf(e, "failed to validate mieru option: {}", e);
  // There is no fallback to port 0 here, unlike in Addresses: an entry without a port is an error.
  if (b.PortRanges().empty()) return Error::New("port is not set");
  mieru::ServerSettings s;
  s.ListenIP = b.ListenAddr().String();
  for (const auto& r : b.PortRanges()) {
    transport::mieru::PortBinding pb;
    // Ranges are passed on unexpanded. 8000 alone sets Port to 8000, while 8000-8010 leaves Port
    // alone and sets PortRange to "8000-8010".
    if (r.Start() == r.End())
      pb.Port = r.Start();
    else
      pb.PortRange = fmt::format("{}-{}", r.Start(), r.End());
    // One transport applies to the whole entry, so all bindings get the same value.
    pb.TCP = o.Transport == "TCP";
    s.Bindings.push_back(pb);
  }
  s.Users = o.Users;
  // Dereferenced without a test because validateMieruOption has already decoded the same text
  // successfully. This line has to stay behind that check.
  if (!o.TrafficPattern.empty()) s.TrafficPattern = *transport::mieru::DecodeTrafficPattern(o.TrafficPattern);
  s.UserHintIsMandatory = o.UserHintIsMandatory;
  return s;
}

namespace {

// Made and configured here, started by Listen, stopped by Close; the
// addresses reported are the configured ones.
Result<InboundListenerPtr> newMieru(std::shared_ptr<MieruOption> o) {
  // The port ranges are needed for the server settings before the Kind exists, so the base is
  // parsed here and once more in make.
  auto b = Base::New(o->Base);
  if (!b.ok()) return b.error();
  auto settings = BuildMieruServerConfig(*o, *b);
  if (!settings.ok()) return wrapf(settings.error(), "failed to build mieru server config: {}", settings.error());
  auto server = std::make_shared<mieru::Server>(std::move(*settings));
  // Keeps starting and stopping from overlapping. It is shared because the open and close closures
  // both use it after this function has returned.
  auto mu = std::make_shared<std::mutex>();
  return make<MieruOption>(
      o,
      [server, mu](Kind<MieruOption>& k, TunnelPtr tunnel) -> Error {
        // Held until the open function returns. Kind::Listen runs its cleanup after that, so the
        // close closure can take the same non-recursive mutex without blocking on itself.
        std::lock_guard g(*mu);
        // A server that is already running is not started again, but it is still registered below
        // so that Close stops it.
        if (!server->IsRunning()) {
          auto additions = safety::ServerAdditions("DEFAULT-MIERU", k.option().AllowPrivateDestinations,
                                                   k.base().Additions());
          if (Error e = server->Start(std::move(tunnel), std::move(additions)))
            return wrapf(e, "failed to start mieru server: {}", e);
        }
        // Captures the configured text by value, so the address does not depend on the state of
        // the server.
        k.add(Opened{false, [addr = k.base().RawAddress()] { return addr; },
                     [server, mu] {
                       std::lock_guard g(*mu);
                       return server->Stop();
                     }});
        log::Infoln("Mieru[{}] proxy listening at: {}", k.Name(), k.base().RawAddress());
        return {};
      },
      [](const Kind<MieruOption>& k) { return k.base().RawAddress(); });
}

// One server per address; every failure is reported, one per line.
Result<InboundListenerPtr> newSudoku(std::shared_ptr<SudokuOption> o) {
  // Checked while parsing, before the address and ports, so a missing key is the first thing
  // reported. A key of blanks alone counts as missing.
  if (transport::sudoku::trimSpace(o->Key).empty()) return Error::New("sudoku inbound requires key");
  return make<SudokuOption>(
      o,
      [](Kind<SudokuOption>& k, TunnelPtr tunnel) -> Error {
        auto conf = SudokuServerOf(k.option());
        if (transport::sudoku::trimSpace(conf.Key).empty()) return Error::New("sudoku inbound requires key");
        std::string failures;
        // Unlike the HTTP loop, this one goes on after a failure in order to name every address
        // that could not be opened. With three ports and one in use, Listen still fails and
        // Kind::Listen closes the two that did open.
        for (const auto& addr : k.base().Addresses()) {
          // A fresh copy per address, since it gets its own Listen and is then moved into the
          // listener.
          auto settings = conf;
          settings.Listen = addr;
          sudoku::Options opts;
          opts.AllowPrivateDestinations = k.option().AllowPrivateDestinations;
          opts.Name = k.Name();
          auto l = sudoku::Listener::New(std::move(settings), tunnel, k.base().Additions(), opts);
          if (!l.ok()) {
            failures += (failures.empty() ? "" : "\n") + l.error().Message();
            continue;
          }
          k.add(opened(*l, false));
        }
        if (!failures.empty()) return Error::New(failures);
        // Reached only when all addresses opened, so the line does not appear for a partial start.
        log::Infoln("Sudoku[{}] inbound listening at: {}", k.Name(), k.Address());
        return {};
      },
      [](const Kind<SudokuOption>& k) { return k.JoinTCP(""); });
}

// Carries no traffic: the tunnel and additions are accepted and unused.
Result<InboundListenerPtr> newHysteria2Realm(std::shared_ptr<Hysteria2RealmServerOption> o) {
  return make<Hysteria2RealmServerOption>(o, [](Kind<Hysteria2RealmServerOption>& k, TunnelPtr tunnel) -> Error {
    auto settings = Hysteria2RealmServerOf(k.option());
    // As in newProtocolServer, one server gets all addresses in one text and is registered with
    // udp false so that Address shows it.
    settings.Listen = k.base().RawAddress();
    hysteria2_realm::Options opts;
    // Name is the one option set here. bridgeOptions cannot be used, as this option struct
    // declares no AllowPrivateDestinations.
    opts.Name = k.Name();
    auto l = hysteria2_realm::Listener::New(std::move(settings), std::move(tunnel), k.base().Additions(), opts);
    if (!l.ok()) return l.error();
    hysteria2_realm::ListenerPtr held = *l;
    k.add(Opened{false, [held] { return joinAddrList(*held); }, [held] { return held->Close(); }});
    log::Infoln("Hysteria2_Realm[{}] proxy listening at: {}", k.Name(), k.Address());
    return {};
  });
}

template <class Opt>
Result<std::shared_ptr<Opt>> decode(const structure::Map& entry, std::shared_ptr<Opt> o) {
  // Decodes into the object the caller supplies. Values preset there act as defaults for keys the
  // entry does not have, which is how Parse sets them.
  if (Error err = structure::InboundDecoder().Decode(entry, o.get())) return err;
  return o;
}

}  // namespace

// The entry point. Each branch makes the option, presets defaults where the type has any, decodes
// the entry and calls the builder. The type is matched exactly and in lower case. Errors in the
// keys, the address or the ports come back from here, while errors in opening come from Listen on
// the returned object.
Result<InboundListenerPtr> Parse(std::string_view type, const structure::Map& entry) {
  if (type == "http") {
    auto o = decode(entry, std::make_shared<HTTPOption>());
    if (!o.ok()) return o.error();
    return newHTTP(*o);
  }
  if (type == "socks" || type == "mixed") {
    auto init = std::make_shared<MixedOption>();
    // Set before decoding: an entry without udp gets true, one with udp false ends up false.
    // Assigning it after the decode would overwrite what the entry asked for.
    init->UDP = true;
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    // Both types share the option struct and the builder; the template argument decides which TCP
    // listener is made.
    if (type == "socks") return newSocksLike<&socks::NewWithConfig>(*o, "SOCKS");
    return newSocksLike<&mixed::NewWithConfig>(*o, "Mixed(http+socks)");
  }
  if (type == "redir") {
    auto o = decode(entry, std::make_shared<RedirOption>());
    if (!o.ok()) return o.error();
    return newRedir(*o);
  }
  if (type == "tproxy") {
    auto init = std::make_shared<TProxyOption>();
    init->UDP = true;
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newTProxy(*o);
  }
  if (type == "tunnel") {
    auto o = decode(entry, std::make_shared<TunnelOption>());
    if (!o.ok()) return o.error();
    return newTunnel(*o);
  }
  if (type == "tun") {
    auto init = std::make_shared<TunOption>();
    // Applies when the entry has no dns-hijack. tunSettings then copies it into the TUN record
    // like a configured value.
    init->DNSHijack = {"0.0.0.0:53"};
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newTun(*o);
  }
  if (type == "trojan") {
    auto o = decode(entry, std::make_shared<TrojanOption>());
    if (!o.ok()) return o.error();
    return newProtocolServer<TrojanOption, trojan::Listener, &TrojanServerOf,
                             &bridgeOptions<trojan::Options, TrojanOption>>(*o, "Trojan");
  }
  if (type == "vless") {
    auto o = decode(entry, std::make_shared<VlessOption>());
    if (!o.ok()) return o.error();
    return newProtocolServer<VlessOption, vless::Listener, &VlessServerOf,
                             &bridgeOptions<vless::Options, VlessOption>>(*o, "Vless");
  }
  if (type == "vmess") {
    auto o = decode(entry, std::make_shared<VmessOption>());
    if (!o.ok()) return o.error();
    return newProtocolServer<VmessOption, vmess::Listener, &VmessServerOf,
                             &bridgeOptions<vmess::Options, VmessOption>>(*o, "Vmess");
  }
  if (type == "shadowsocks") {
    auto init = std::make_shared<ShadowSocksOption>();
    init->UDP = true;
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newProtocolServer<ShadowSocksOption, shadowsocks::Listener, &ShadowsocksServerOf, &shadowsocksOptions>(
        *o, "ShadowSocks");
  }
  if (type == "anytls") {
    auto o = decode(entry, std::make_shared<AnyTLSOption>());
    if (!o.ok()) return o.error();
    return newProtocolServer<AnyTLSOption, anytls::Listener, &AnyTLSServerOf,
                             &bridgeOptions<anytls::Options, AnyTLSOption>>(*o, "AnyTLS");
  }
  if (type == "trusttunnel") {
    auto o = decode(entry, std::make_shared<TrustTunnelOption>());
    if (!o.ok()) return o.error();
    return newProtocolServer<TrustTunnelOption, trusttunnel::Listener, &TrustTunnelServerOf,
                             &bridgeOptions<trusttunnel::Options, TrustTunnelOption>>(*o, "TrustTunnel");
  }
  if (type == "tuic") {
    auto init = std::make_shared<TuicOption>();
    // These values stand for keys the entry leaves out. TuicServerOf copies them on without
    // knowing whether they were configured or preset.
    init->CongestionController = "bbr";
    init->MaxIdleTime = 15000;
    init->AuthenticationTimeout = 1000;
    init->ALPN = {"h3"};
    init->MaxUdpRelayPacketSize = 1500;
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newProtocolServer<TuicOption, tuic::Listener, &TuicServerOf, &bridgeOptions<tuic::Options, TuicOption>>(
        *o, "Tuic");
  }
  if (type == "hysteria2") {
    auto o = decode(entry, std::make_shared<Hysteria2Option>());
    if (!o.ok()) return o.error();
    return newProtocolServer<Hysteria2Option, hysteria2::Listener, &Hysteria2ServerOf,
                             &bridgeOptions<hysteria2::Options, Hysteria2Option>>(*o, "Hysteria2");
  }
  if (type == "hysteria2-realm") {
    auto init = std::make_shared<Hysteria2RealmServerOption>();
    init->MaxRealms = 65536;
    init->MaxRealmsPerIP = 4;
    // Accepts names of 1 to 64 characters: a letter or digit first, then up to 63 letters, digits,
    // underscores or dashes. "a" and "my-realm_1" match, "-a" and the empty name do not. An entry
    // can replace the pattern with realm-name-pattern.
    init->RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    init->ALPN = {"h2", "http/1.1"};
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newHysteria2Realm(*o);
  }
  if (type == "mieru") {
    auto o = decode(entry, std::make_shared<MieruOption>());
    if (!o.ok()) return o.error();
    return newMieru(*o);
  }
  if (type == "sudoku") {
    auto o = decode(entry, std::make_shared<SudokuOption>());
    if (!o.ok()) return o.error();
    return newSudoku(*o);
  }
  if (type == "snell") {
    auto init = std::make_shared<SnellOption>();
    init->UDP = true;
    auto o = decode(entry, init);
    if (!o.ok()) return o.error();
    return newSnell(*o);
  }
  // Reached when no branch matched, which includes an empty type and one written in another case,
  // such as "HTTP".
  return errorf("unsupport proxy type: {}", type);
}

}  // namespace krav::listener::inbound
