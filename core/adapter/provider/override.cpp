/*
 * Writes a provider's overrides into a proxy's settings map in place. The describe methods tie
 * configuration keys to fields, and Apply sets the keys whose fields are present before it works
 * out the name.
 */
#include "adapter/provider/override.hpp"

namespace krav::adapter::provider {

void overrideProxyNameSchema::describe(structure::Fields& v) {
  v("pattern", Pattern);
  v("target", Target);
}

void overrideSchema::describe(structure::Fields& v) {
  v("tfo,omitempty", TFO);
  v("mptcp,omitempty", MPTcp);
  v("udp,omitempty", UDP);
  v("udp-over-tcp,omitempty", UDPOverTCP);
  v("up,omitempty", Up);
  v("down,omitempty", Down);
  v("dialer-proxy,omitempty", DialerProxy);
  v("skip-cert-verify,omitempty", SkipCertVerify);
  v("interface-name,omitempty", Interface);
  v("routing-mark,omitempty", RoutingMark);
  v("ip-version,omitempty", IPVersion);
  v("additional-prefix,omitempty", AdditionalPrefix);
  v("additional-suffix,omitempty", AdditionalSuffix);
  v("proxy-name,omitempty", ProxyName);
}

namespace {

// An absent optional leaves the proxy's own value alone. A present false is still written, so udp:
// false switches off a proxy's udp: true.
template <class T>
void SetIf(structure::Map& m, std::string_view key, const std::optional<T>& v) {
  if (v) m.Set(structure::Value(std::string(key)), structure::Value(*v));
}

}  // namespace

::krav::Status overrideSchema::Apply(structure::Map& mapping) const {
  SetIf(mapping, "tfo", TFO);
  SetIf(mapping, "mptcp", MPTcp);
  SetIf(mapping, "udp", UDP);
  SetIf(mapping, "udp-over-tcp", UDPOverTCP);
  SetIf(mapping, "up", Up);
  SetIf(mapping, "down", Down);
  SetIf(mapping, "dialer-proxy", DialerProxy);
  SetIf(mapping, "skip-cert-verify", SkipCertVerify);
  SetIf(mapping, "interface-name", Interface);
  SetIf(mapping, "routing-mark", RoutingMark);
  SetIf(mapping, "ip-version", IPVersion);

  // With no rename, prefix or suffix the name is not touched, so a missing one is not created as
  // empty text.
  if (ProxyName.empty() && !AdditionalPrefix && !AdditionalSuffix) return {};
  const structure::Value* current = mapping.Find("name");
  std::string name = current && current->IsString() ? current->AsString() : std::string();
  // Renames are chained, each working on the previous result: a to b followed by b to c turns "a"
  // into "c".
  for (const auto& rename : ProxyName) {
    if (!rename.Pattern) continue;
    auto r = rename.Pattern->ReplaceAllString(name, rename.Target);
    // The keys set above remain in the map when a rename fails, so the caller should drop the map.
    if (!r.ok()) return wrapf(r.error(), "proxy name replace error: {}", r.error());
    name = std::move(*r);
  }
  // Added after the renames, so patterns do not see them.
  if (AdditionalPrefix) name = *AdditionalPrefix + name;
  if (AdditionalSuffix) name += *AdditionalSuffix;
  mapping.Set(structure::Value("name"), structure::Value(std::move(name)));
  return {};
}

}  // namespace krav::adapter::provider
