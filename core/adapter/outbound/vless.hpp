// The VLESS adapter: TCP and UDP (XUDP, packet-address or plain) behind
// the VLESS request header, over a stream transport (TLS, REALITY,
// WebSocket, HTTP/2, HTTP obfs), the gRPC tunnel or XHTTP (HTTP/1.1 or
// HTTP/2; its HTTP/3 dial is not in this build yet and fails naming it),
// optionally under VLESS encryption.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/client_option.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "adapter/outbound/reality_opts.hpp"
#include "common/structure/value.hpp"
#include "transport/gun/gun.hpp"
#include "transport/vless/encryption/settings.hpp"
#include "transport/vless/vless.hpp"
#include "transport/xhttp/client.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// reuse-settings of xhttp-opts and of its download-settings.
struct XHTTPReuseSettings {
  // The limits are kept as text and handed to xhttp::ReuseConfig unparsed.
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  // Goes to the transport maker rather than into ReuseConfig; 0 is also what an absent reuse block
  // yields.
  int HKeepAlivePeriod = 0;  // seconds

  void describe(structure::Fields& v) {
    v("max-concurrency,omitempty", MaxConcurrency);
    v("max-connections,omitempty", MaxConnections);
    v("c-max-reuse-times,omitempty", CMaxReuseTimes);
    v("h-max-request-times,omitempty", HMaxRequestTimes);
    v("h-max-reusable-secs,omitempty", HMaxReusableSecs);
    v("h-keep-alive-period,omitempty", HKeepAlivePeriod);
  }
};

// download-settings: a second server for the download direction; an
// absent key takes the main entry's value, a present one counts even when
// empty or false.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  // The exception to the rule above: an empty host is treated as absent, and the search goes on
  // with the main xhttp host, then the download server name, then the download server.
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  // Replaces the main block as a whole; limits left out here do not fall back one by one.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  // Can stand alone: the address then joins the main server with this port.
  std::optional<int> Port;
  // A present false turns TLS off for downloads even if the main entry has it on.
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  // When present, parsed on its own and put in place of the main entry's ECH; a parse error fails
  // the whole adapter.
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;

  // The first four keys mirror xhttp-opts and the rest the vless entry itself, which is also where
  // their fallback values come from.
  void describe(structure::Fields& v) {
    v("path,omitempty", Path);
    v("host,omitempty", Host);
    v("headers,omitempty", Headers);
    v("reuse-settings,omitempty", ReuseSettings);
    v("server,omitempty", Server);
    v("port,omitempty", Port);
    v("tls,omitempty", TLS);
    v("alpn,omitempty", ALPN);
    v("ech-opts,omitempty", ECHOpts);
    v("reality-opts,omitempty", RealityOpts);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("servername,omitempty", ServerName);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

// Settings of the XHTTP carrier. newXHTTPClient copies them into xhttp::Config one by one, so a
// new option needs a member, a line in describe and a copy there.
struct XHTTPOptions {
  std::string Path;
  // When empty, replaced by the entry's server name, or else by its server.
  std::string Host;
  // The adapter checks just one value, refusing "stream-one" together with download-settings;
  // otherwise the text is passed on as it is.
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  // This and the two limits that follow are text, not numbers, and reach the XHTTP config
  // unparsed.
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  // If absent, the config keeps its default reuse policy and the keep-alive period is 0.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // Its presence alone, even with no key set, gives the client a second config and a second
  // transport maker.
  std::optional<XHTTPDownloadSettings> DownloadSettings;

  void describe(structure::Fields& v) {
    v("path,omitempty", Path);
    v("host,omitempty", Host);
    v("mode,omitempty", Mode);
    v("headers,omitempty", Headers);
    v("no-grpc-header,omitempty", NoGRPCHeader);
    v("x-padding-bytes,omitempty", XPaddingBytes);
    v("x-padding-obfs-mode,omitempty", XPaddingObfsMode);
    v("x-padding-key,omitempty", XPaddingKey);
    v("x-padding-header,omitempty", XPaddingHeader);
    v("x-padding-placement,omitempty", XPaddingPlacement);
    v("x-padding-method,omitempty", XPaddingMethod);
    v("uplink-http-method,omitempty", UplinkHTTPMethod);
    v("session-placement,omitempty", SessionPlacement);
    v("session-key,omitempty", SessionKey);
    v("seq-placement,omitempty", SeqPlacement);
    v("seq-key,omitempty", SeqKey);
    v("uplink-data-placement,omitempty", UplinkDataPlacement);
    v("uplink-data-key,omitempty", UplinkDataKey);
    v("uplink-chunk-size,omitempty", UplinkChunkSize);
    v("sc-max-each-post-bytes,omitempty", ScMaxEachPostBytes);
    v("sc-min-posts-interval-ms,omitempty", ScMinPostsIntervalMs);
    v("reuse-settings,omitempty", ReuseSettings);
    v("download-settings,omitempty", DownloadSettings);
  }
};

// A `proxies` entry of type vless.
struct VlessOption {
  // Embedded by describe, so its keys sit directly in the proxy entry. It also creates the
  // adapter's dialer.
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  // Judged by its first 16 characters in NewVless; anything shorter adds nothing to the request.
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  // NewVless settles this flag, XUDP and PacketEncoding into one packet format. The copy kept by
  // the adapter holds the settled flags, so they can differ from the configuration.
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  // "grpc" and "xhttp" make NewVless create a long-lived carrier client; the value is also handed
  // to the stream transport, which runs for every network except "xhttp".
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  transport::gun::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Read only when Network is "xhttp"; under another network, mistakes in it go unnoticed.
  XHTTPOptions XHTTPOpts;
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

// One adapter serves many flows, all reading the state that NewVless set up. It has to be owned by
// a shared_ptr, because ListenPacketContext calls shared_from_this.
class Vless final : public Base {
 public:
  // Public because NewVless goes through std::make_shared; the object is not ready for dialing
  // until that function has filled the rest.
  Vless(BaseOption base, VlessOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Transport and the VLESS request over a connection to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  // Shuts down the gRPC or XHTTP client. Connections dialed directly are not tracked here and stay
  // with whoever holds them.
  Error Close() override;

  // Returns the settled copy: XUDP reads true for an entry that named no packet format.
  const VlessOption& Option() const { return option_; }
  const StreamSettings& Stream() const { return stream_; }
  const transport::vless::Client& VlessClient() const { return client_; }
  // Null unless the network is "grpc"; XHTTPClient is likewise null unless it is "xhttp".
  std::shared_ptr<transport::gun::Client> GunClient() const { return gunClient_; }
  transport::xhttp::ClientPtr XHTTPClient() const { return xhttpClient_; }

 private:
  // Needs access because it fills the private fields after construction, when the dialer options
  // can be asked from the finished object.
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName);
  // Gives the bare carrier, whereas the public DialContext, differing only in its first letter,
  // returns the finished flow.
  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx);

  VlessOption option_;
  // Input to the transport of each flow. The carrier clients are built from it once, so a later
  // change would not reach them.
  StreamSettings stream_;
  transport::vless::Client client_;
  // Null when no encryption is configured, and the request then goes straight onto the transport.
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
  std::shared_ptr<transport::gun::Client> gunClient_;
  transport::xhttp::ClientPtr xhttpClient_;
};

// The destination record of a flow: a host name (or no valid IP) as a
// domain, IPv4 as type 1, any other IP as type 3; mux for UDP with xudp.
transport::vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp);

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
