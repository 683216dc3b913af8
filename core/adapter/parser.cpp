/*
 * Turns one proxy's option map into a ready proxy. The map's "type" picks a row of a constant
 * table, and that row's builder decodes the map into the protocol's option record and calls its
 * constructor. An enabled "smux" section then wraps the adapter once more, before the auto-close
 * wrapper and NewProxy go around the result. Caller options are folded into one proxyOption first,
 * since both the base part and the builder read from it. The first step that fails ends the build
 * and its error is returned.
 */
#include "adapter/parser.hpp"

#include "adapter/outbound/anytls.hpp"
#include "adapter/outbound/base.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/dns.hpp"
#include "adapter/outbound/http.hpp"
#include "adapter/outbound/masque.hpp"
#include "adapter/outbound/hysteria2.hpp"
#include "adapter/outbound/hysteria.hpp"
#include "adapter/outbound/mieru.hpp"
#include "adapter/outbound/openvpn.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/outbound/ssh.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/singmux.hpp"
#include "adapter/outbound/ssr.hpp"
#include "adapter/outbound/tailscale.hpp"
#include "adapter/outbound/trojan.hpp"
#include "adapter/outbound/trusttunnel.hpp"
#include "adapter/outbound/tuic.hpp"
#include "adapter/outbound/util.hpp"
#include "adapter/outbound/vless.hpp"
#include "adapter/outbound/vmess.hpp"
#include "adapter/outbound/wireguard.hpp"
#include "adapter/outbound/snell.hpp"
#include "adapter/outbound/gost_relay.hpp"
#include "adapter/outbound/sudoku.hpp"
#include "common/structure/structure.hpp"

#include <string_view>

namespace krav::adapter {

namespace {

using outbound::BasicOption;
using AdapterPtr = std::shared_ptr<ProxyAdapter>;

// Decodes the entry into the type's option record (with the prepared base
// part) and builds the adapter.
using Builder = Result<AdapterPtr> (*)(const structure::Map& mapping, const BasicOption& basic,
                                       const proxyOption& opts);

// Basic is filled in before the decode, so the decoder works on a record that already holds the
// prepared base part. A decode error drops the record.
template <class Option>
Result<Option> decodeOption(const structure::Map& mapping, const BasicOption& basic) {
  Option option;
  option.Basic = basic;
  if (Error e = structure::ProxyDecoder().Decode(mapping, &option)) return e;
  return option;
}

// The two overloads let a table row name either kind of constructor. One that cannot fail returns
// a plain pointer and lands here; one that returns a Result lands in the template, which passes
// its error on or converts the pointer to the base type.
AdapterPtr asAdapter(AdapterPtr made) { return made; }
template <class T>
Result<AdapterPtr> asAdapter(Result<std::shared_ptr<T>> made) {
  if (!made) return made.error();
  return AdapterPtr(*made);
}

// One row's builder: Make(option, providerName) gives the adapter or an
// error, which is returned unchanged.
template <class Option, auto Make>
Result<AdapterPtr> build(const structure::Map& mapping, const BasicOption& basic, const proxyOption& opts) {
  auto option = decodeOption<Option>(mapping, basic);
  if (!option) return option.error();
  return asAdapter(Make(*option, opts.ProviderName));
}

// REJECT from the entry's name only: no provider name or dial settings.
AdapterPtr newRejectEntry(const outbound::RejectOption& option, std::string /*providerName*/) {
  return outbound::NewRejectWithOption(option);
}

// The type view points at string literals, which live as long as the program.
struct protocolRow {
  std::string_view type;
  Builder build;
};

// Every proxy type this build can make, matched exactly on "type". A new
// protocol adds its row here.
constexpr protocolRow kProtocols[] = {
    {"socks5", &build<outbound::Socks5Option, &outbound::NewSocks5>},
    {"http", &build<outbound::HttpOption, &outbound::NewHttp>},
    {"direct", &build<outbound::DirectOption, &outbound::NewDirectWithOption>},
    {"reject", &build<outbound::RejectOption, &newRejectEntry>},
    {"trojan", &build<outbound::TrojanOption, &outbound::NewTrojan>},
    {"ss", &build<outbound::ShadowSocksOption, &outbound::NewShadowSocks>},
    {"ssr", &build<outbound::ShadowSocksROption, &outbound::NewShadowSocksR>},
    {"dns", &build<outbound::DnsOption, &outbound::NewDnsWithOption>},
    {"ssh", &build<outbound::SshOption, &outbound::NewSsh>},
    {"mieru", &build<outbound::MieruOption, &outbound::NewMieru>},
    {"vmess", &build<outbound::VmessOption, &outbound::NewVmess>},
    {"vless", &build<outbound::VlessOption, &outbound::NewVless>},
    {"anytls", &build<outbound::AnyTLSOption, &outbound::NewAnyTLS>},
    {"wireguard", &build<outbound::WireGuardOption, &outbound::NewWireGuard>},
    {"openvpn", &build<outbound::OpenVPNOption, &outbound::NewOpenVPN>},
    {"snell", &build<outbound::SnellOption, &outbound::NewSnell>},
    {"gost-relay", &build<outbound::GostRelayOption, &outbound::NewGostRelay>},
    {"tuic", &build<outbound::TuicOption, &outbound::NewTuic>},
    {"hysteria", &build<outbound::HysteriaOption, &outbound::NewHysteria>},
    {"hysteria2", &build<outbound::Hysteria2Option, &outbound::NewHysteria2>},
    {"trusttunnel", &build<outbound::TrustTunnelOption, &outbound::NewTrustTunnel>},
    {"tailscale", &build<outbound::TailscaleOption, &outbound::NewTailscale>},
    {"masque", &build<outbound::MasqueOption, &outbound::NewMasque>},
    {"sudoku", &build<outbound::SudokuOption, &outbound::NewSudoku>},
};

// A linear scan with an exact, case-sensitive match: "ss" finds its row, "SS" gives nullptr, which
// ParseProxy turns into an error.
Builder findProtocol(std::string_view type) {
  for (const auto& row : kProtocols)
    if (row.type == type) return row.build;
  return nullptr;
}

}  // namespace

ProxyOptionFn WithTunnelForAPI(TunnelPtr tunnel) {
  // The tunnel is copied out of the closure, not moved, so the same option can be applied to more
  // than one proxy.
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOptionFn WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

Result<ProxyPtr> ParseProxy(const structure::Map& mapping, const std::vector<ProxyOptionFn>& options) {
  // Allocated once and never freed, so the error stays usable while other statics are destroyed at
  // exit.
  static const Error& errMissingType = *new Error(Error::New("missing type"));
  const structure::Value* typeValue = mapping.Find("type");
  // A missing "type" and one that is not text both leave a null pointer here and give the same
  // error.
  const std::string* type = typeValue ? typeValue->IfString() : nullptr;
  if (!type) return errMissingType;

  proxyOption opts;
  // Options run in the order given, so a later one overwrites an earlier one that sets the same
  // field. Empty functions are skipped because calling one would throw.
  for (const auto& apply : options)
    if (apply) apply(opts);

  BasicOption basic;
  // Only the tunnel travels in the base part; the provider name reaches the constructor through
  // opts.
  basic.TunnelForAPI = opts.TunnelForAPI;

  Builder build = findProtocol(*type);
  if (!build) return errorf("unsupport proxy type: {}", *type);
  auto made = build(mapping, basic, opts);
  if (!made) return made.error();
  AdapterPtr adapter = *made;

  // A "smux" value that is not a map is ignored. A map is decoded before Enabled is looked at, so
  // a malformed section fails the proxy even when it is switched off.
  if (const structure::Value* smux = mapping.Find("smux"); smux && smux->IsMap()) {
    outbound::SingMuxOption mux;
    if (Error e = structure::ProxyDecoder().Decode(*smux->IfMap(), &mux)) return e;
    if (mux.Enabled) {
      auto muxed = outbound::NewSingMux(mux, adapter);
      if (!muxed) return muxed.error();
      // The multiplexer takes the adapter's place, so the wrapper below encloses whichever of the
      // two is outermost.
      adapter = *muxed;
    }
  }

  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(adapter)));
}

}  // namespace krav::adapter
