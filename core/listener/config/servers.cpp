/*
 * Gives the server records their field lists and their texts. A describe method hands
 * structure::Fields one key and one member per field; RecordJSON encodes a record under the "json"
 * tag and ValueJSON writes the result, so a String call draws on the describe of the record and of
 * the records nested in it. The order of the v calls is the order in the text. Key styles differ
 * between records, and the keys are part of the compared text, so a changed name, order or
 * omitempty changes what a server reports.
 */
#include "listener/config/servers.hpp"

#include "common/json.hpp"
#include "listener/config/tun.hpp"

namespace krav::listener::config {

using structure::Fields;

// Defined here rather than in the header, so the RecordJSON template does not pull the JSON writer
// into its users. ToJSON turns the encoded value into a JSON value, and Write turns that into
// text.
std::string ValueJSON(const structure::Value& v) { return json::Write(structure::ToJSON(v)); }

// omitempty drops a key whose value is empty. A default record therefore yields only enabled, as
// false, with no up or down.
void BrutalOptions::describe(Fields& v) {
  v("enabled", Enabled);
  v("up,omitempty", Up);
  v("down,omitempty", Down);
}

// brutal has no omitempty, so a default record yields a brutal object holding enabled false, and
// no padding key.
void MuxOption::describe(Fields& v) {
  v("padding,omitempty", Padding);
  v("brutal", Brutal);
}

// certificate and private-key lack omitempty and appear even as empty strings, while an empty
// client-auth-cert or ech-key leaves no key behind.
void AnyTLSServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("users,omitempty", Users);
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type,omitempty", ClientAuthType);
  v("client-auth-cert,omitempty", ClientAuthCert);
  v("ech-key,omitempty", EchKey);
  v("allow-insecure,omitempty", AllowInsecure);
  v("padding-scheme,omitempty", PaddingScheme);
}

// Here every key has omitempty, so a default record turns into an object without keys.
void Hysteria2RealmOption::describe(Fields& v) {
  v("enable,omitempty", Enable);
  v("server-url,omitempty", ServerURL);
  v("token,omitempty", Token);
  v("realm-id,omitempty", RealmID);
  v("stun-servers,omitempty", STUNServers);
  v("sni,omitempty", SNI);
  v("skip-cert-verify,omitempty", SkipCertVerify);
  v("fingerprint,omitempty", Fingerprint);
  v("certificate,omitempty", Certificate);
  v("private-key,omitempty", PrivateKey);
  v("alpn,omitempty", ALPN);
  v("proxy,omitempty", Proxy);
}

// An integer left at 0, such as cwnd or udp-mtu, is dropped, so an explicit 0 and an absent
// setting give the same text.
void Hysteria2Server::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("users,omitempty", Users);
  v("obfs,omitempty", Obfs);
  v("obfs-password,omitempty", ObfsPassword);
  v("obfs-min-packet-size,omitempty", ObfsMinPacketSize);
  v("obfs-max-packet-size,omitempty", ObfsMaxPacketSize);
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type,omitempty", ClientAuthType);
  v("client-auth-cert,omitempty", ClientAuthCert);
  v("ech-key,omitempty", EchKey);
  v("max-idle-time,omitempty", MaxIdleTime);
  v("alpn,omitempty", ALPN);
  v("up,omitempty", Up);
  v("down,omitempty", Down);
  v("ignore-client-bandwidth,omitempty", IgnoreClientBandwidth);
  v("masquerade,omitempty", Masquerade);
  v("cwnd,omitempty", CWND);
  v("bbr-profile,omitempty", BBRProfile);
  v("udp-mtu,omitempty", UdpMTU);
  // This key and realm-opts are written even when nothing in them is set; the realm object is then
  // simply empty.
  v("mux-option", MuxOption);
  v("realm-opts", RealmOpts);
  v("initial-stream-receive-window,omitempty", InitialStreamReceiveWindow);
  v("max-stream-receive-window,omitempty", MaxStreamReceiveWindow);
  v("initial-connection-receive-window,omitempty", InitialConnectionReceiveWindow);
  v("max-connection-receive-window,omitempty", MaxConnectionReceiveWindow);
}

// token is written even when empty, unlike the token key of Hysteria2RealmOption. Limits of 0 are
// left out.
void Hysteria2RealmServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("token", Token);
  v("max-realms,omitempty", MaxRealms);
  v("max-realms-per-ip,omitempty", MaxRealmsPerIP);
  v("trusted-proxy-header,omitempty", TrustedProxyHeader);
  v("realm-name-pattern,omitempty", RealmNamePattern);
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type,omitempty", ClientAuthType);
  v("client-auth-cert,omitempty", ClientAuthCert);
  v("ech-key,omitempty", EchKey);
  v("alpn,omitempty", ALPN);
}

// The optional members carry omitempty too, so an unset one leaves no key.
void SudokuServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("key", Key);
  v("aead-method,omitempty", AEADMethod);
  v("padding-min,omitempty", PaddingMin);
  v("padding-max,omitempty", PaddingMax);
  v("table-type,omitempty", TableType);
  // The key drops the unit that the member name carries: the number counts seconds.
  v("handshake-timeout,omitempty", HandshakeTimeoutSecond);
  v("enable-pure-downlink,omitempty", EnablePureDownlink);
  v("custom-table,omitempty", CustomTable);
  v("custom-tables,omitempty", CustomTables);
  v("disable-http-mask,omitempty", DisableHTTPMask);
  v("http-mask-mode,omitempty", HTTPMaskMode);
  v("path-root,omitempty", PathRoot);
  v("fallback,omitempty", Fallback);
  v("mux-option", MuxOption);
}

void TrustTunnelServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("users,omitempty", Users);
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type,omitempty", ClientAuthType);
  v("client-auth-cert,omitempty", ClientAuthCert);
  // Without omitempty, unlike the same key in AnyTLSServer and Hysteria2Server, so an empty value
  // stays visible as an empty string.
  v("ech-key", EchKey);
  v("network,omitempty", Network);
  v("congestion-controller,omitempty", CongestionController);
  v("cwnd,omitempty", CWND);
  v("bbr-profile,omitempty", BBRProfile);
}

// token and users are both optional in the text; either disappears when empty, and nothing here
// checks that one of them is given.
void TuicServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("token,omitempty", Token);
  v("users,omitempty", Users);
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type,omitempty", ClientAuthType);
  v("client-auth-cert,omitempty", ClientAuthCert);
  // Written even when empty, as in TrustTunnelServer.
  v("ech-key", EchKey);
  v("congestion-controller,omitempty", CongestionController);
  v("max-idle-time,omitempty", MaxIdleTime);
  v("authentication-timeout,omitempty", AuthenticationTimeout);
  v("alpn,omitempty", ALPN);
  v("max-udp-relay-packet-size,omitempty", MaxUdpRelayPacketSize);
  v("max-datagram-frame-size,omitempty", MaxDatagramFrameSize);
  v("cwnd,omitempty", CWND);
  v("bbr-profile,omitempty", BBRProfile);
  v("mux-option", MuxOption);
}

// No key has omitempty, so zeros and empty strings are spelled out. Several keys are shorter than
// their members, so a search by member name can miss them.
void KcpTunConfig::describe(Fields& v) {
  v("key", Key);
  v("crypt", Crypt);
  v("mode", Mode);
  v("conn", Conn);
  v("autoexpire", AutoExpire);
  v("scavengettl", ScavengeTTL);
  v("mtu", MTU);
  v("ratelimit", RateLimit);
  v("sndwnd", SndWnd);
  v("rcvwnd", RcvWnd);
  v("datashard", DataShard);
  v("parityshard", ParityShard);
  v("dscp", DSCP);
  v("nocomp", NoComp);
  v("acknodelay", AckNodelay);
  v("nodelay", NoDelay);
  v("interval", Interval);
  v("resend", Resend);
  v("nc", NoCongestion);
  v("sockbuf", SockBuf);
  v("smuxver", SmuxVer);
  v("smuxbuf", SmuxBuf);
  v("framesize", FrameSize);
  v("streambuf", StreamBuf);
  v("keepalive", KeepAlive);
}

void KcpTun::describe(Fields& v) {
  v("enable", Enable);
  // embed places the settings beside enable instead of under a key of their own. A setting keyed
  // "enable" in KcpTunConfig would therefore collide with the line above.
  v.embed(Config);
}

// From here on many records use the member names themselves as keys, capitals included, and write
// empty values as well.
void ShadowTLSUser::describe(Fields& v) {
  v("Name", Name);
  v("Password", Password);
}

void ShadowTLSHandshakeOptions::describe(Fields& v) {
  v("Dest", Dest);
  v("Proxy", Proxy);
}

// Enable does not hide the rest: with it false, a changed Password or Users list still changes the
// text.
void ShadowTLS::describe(Fields& v) {
  v("Enable", Enable);
  v("Version", Version);
  v("Password", Password);
  v("Users", Users);
  v("Handshake", Handshake);
  // A map, so server names come out sorted whatever order they were added in.
  v("HandshakeForServerName", HandshakeForServerName);
  v("StrictMode", StrictMode);
  v("WildcardSNI", WildcardSNI);
}

void SimpleObfs::describe(Fields& v) {
  v("Enable", Enable);
  v("Mode", Mode);
}

// Two key styles meet here: plain settings use member names, while the four nested records use
// lower-case keys with hyphens.
void ShadowsocksServer::describe(Fields& v) {
  v("Enable", Enable);
  v("Listen", Listen);
  v("Password", Password);
  v("Cipher", Cipher);
  v("Udp", Udp);
  v("mux-option", MuxOption);
  v("shadow-tls", ShadowTLS);
  v("kcp-tun", KcpTun);
  v("simple-obfs", SimpleObfs);
}

// The listener entry's keys (the "inbound" tag) and the field names in
// the JSON text.
void RealityLimit::describe(Fields& v) {
  // Each field has two names. The first is the key in a listener entry, while as() sets the one
  // for the "json" tag that String encodes with. omitempty stands on the entry key alone.
  v("after-bytes,omitempty", AfterBytes).as("json", "AfterBytes");
  v("bytes-per-sec,omitempty", BytesPerSec).as("json", "BytesPerSec");
  v("burst-bytes-per-sec,omitempty", BurstBytesPerSec).as("json", "BurstBytesPerSec");
}

// Both names must be kept when a field is added: without as() the hyphenated key would have to
// serve in the JSON text too, unlike its neighbours.
void RealityConfig::describe(Fields& v) {
  v("dest", Dest).as("json", "Dest");
  v("private-key", PrivateKey).as("json", "PrivateKey");
  v("short-id", ShortID).as("json", "ShortID");
  v("server-names", ServerNames).as("json", "ServerNames");
  v("max-time-difference,omitempty", MaxTimeDifference).as("json", "MaxTimeDifference");
  v("proxy,omitempty", Proxy).as("json", "Proxy");
  // The limits are records with the same double naming, so burst-bytes-per-sec in an entry becomes
  // BurstBytesPerSec inside LimitFallbackUpload in the text.
  v("limit-fallback-upload,omitempty", LimitFallbackUpload).as("json", "LimitFallbackUpload");
  v("limit-fallback-download,omitempty", LimitFallbackDownload).as("json", "LimitFallbackDownload");
}

void TrojanUser::describe(Fields& v) {
  v("Username", Username);
  v("Password", Password);
}

// Method and Password are written even with Enabled false, so editing a disabled option still
// changes the server's text.
void TrojanSSOption::describe(Fields& v) {
  v("Enabled", Enabled);
  v("Method", Method);
  v("Password", Password);
}

void TrojanServer::describe(Fields& v) {
  v("Enable", Enable);
  v("Listen", Listen);
  v("Users", Users);
  v("WsPath", WsPath);
  v("GrpcServiceName", GrpcServiceName);
  v("Certificate", Certificate);
  v("PrivateKey", PrivateKey);
  v("ClientAuthType", ClientAuthType);
  v("ClientAuthCert", ClientAuthCert);
  v("EchKey", EchKey);
  v("AllowInsecure", AllowInsecure);
  v("RealityConfig", RealityConfig);
  // Keyed by member name here, whereas the Vless, Vmess and Shadowsocks records use "mux-option"
  // for the same type.
  v("MuxOption", MuxOption);
  v("TrojanSSOption", TrojanSSOption);
}

void VlessUser::describe(Fields& v) {
  v("Username", Username);
  v("UUID", UUID);
  v("Flow", Flow);
}

// Strings pass through as given, without a check of the numbers or ranges in them.
void XHTTPConfig::describe(Fields& v) {
  v("Path", Path);
  v("Host", Host);
  v("Mode", Mode);
  v("XPaddingBytes", XPaddingBytes);
  v("XPaddingObfsMode", XPaddingObfsMode);
  v("XPaddingKey", XPaddingKey);
  v("XPaddingHeader", XPaddingHeader);
  v("XPaddingPlacement", XPaddingPlacement);
  v("XPaddingMethod", XPaddingMethod);
  v("UplinkHTTPMethod", UplinkHTTPMethod);
  v("SessionPlacement", SessionPlacement);
  v("SessionKey", SessionKey);
  v("SeqPlacement", SeqPlacement);
  v("SeqKey", SeqKey);
  v("UplinkDataPlacement", UplinkDataPlacement);
  v("UplinkDataKey", UplinkDataKey);
  v("UplinkChunkSize", UplinkChunkSize);
  v("NoSSEHeader", NoSSEHeader);
  v("ScStreamUpServerSecs", ScStreamUpServerSecs);
  v("ScMaxBufferedPosts", ScMaxBufferedPosts);
  v("ScMaxEachPostBytes", ScMaxEachPostBytes);
}

// The order of Users is kept, so moving a user within the list gives a different text even though
// the set of users is the same.
void VlessServer::describe(Fields& v) {
  v("Enable", Enable);
  v("Listen", Listen);
  v("Users", Users);
  v("Decryption", Decryption);
  v("WsPath", WsPath);
  v("XHTTPConfig", XHTTPConfig);
  v("GrpcServiceName", GrpcServiceName);
  v("Certificate", Certificate);
  v("PrivateKey", PrivateKey);
  v("ClientAuthType", ClientAuthType);
  v("ClientAuthCert", ClientAuthCert);
  v("EchKey", EchKey);
  v("AllowInsecure", AllowInsecure);
  v("RealityConfig", RealityConfig);
  // The one hyphenated key of this record; the rest are member names.
  v("mux-option", MuxOption);
}

void VmessUser::describe(Fields& v) {
  v("Username", Username);
  v("UUID", UUID);
  v("AlterID", AlterID);
}

// Follows the Vless layout, but has no AllowInsecure, Decryption or XHTTPConfig.
void VmessServer::describe(Fields& v) {
  v("Enable", Enable);
  v("Listen", Listen);
  v("Users", Users);
  v("WsPath", WsPath);
  v("GrpcServiceName", GrpcServiceName);
  v("Certificate", Certificate);
  v("PrivateKey", PrivateKey);
  v("ClientAuthType", ClientAuthType);
  v("ClientAuthCert", ClientAuthCert);
  v("EchKey", EchKey);
  v("RealityConfig", RealityConfig);
  v("mux-option", MuxOption);
}

// No omitempty, so ObfsHost appears even when ObfsMode is empty.
void SnellConfig::describe(Fields& v) {
  v("Listen", Listen);
  v("Psk", Psk);
  v("Version", Version);
  v("UDP", UDP);
  v("ObfsMode", ObfsMode);
  v("ObfsHost", ObfsHost);
}

// RecordJSON calls structure::Encode with the "json" tag. A member that describe does not list
// never reaches the text, so a change in it would go unnoticed when texts are compared.
std::string AnyTLSServer::String() const { return RecordJSON(*this); }
std::string Hysteria2Server::String() const { return RecordJSON(*this); }
std::string Hysteria2RealmServer::String() const { return RecordJSON(*this); }
std::string SudokuServer::String() const { return RecordJSON(*this); }
std::string TrustTunnelServer::String() const { return RecordJSON(*this); }
std::string TuicServer::String() const { return RecordJSON(*this); }
std::string ShadowsocksServer::String() const { return RecordJSON(*this); }
std::string TrojanServer::String() const { return RecordJSON(*this); }
std::string VlessServer::String() const { return RecordJSON(*this); }
std::string VmessServer::String() const { return RecordJSON(*this); }
std::string SnellConfig::String() const { return RecordJSON(*this); }

}  // namespace krav::listener::config
