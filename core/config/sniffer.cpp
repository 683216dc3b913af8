/*
 * Turns the raw sniffer section into the dispatcher's settings in one pass that stops at the first
 * error. The switches are copied first; then the protocol map is filled from `Sniff` or, only when
 * that is empty, from the `Sniffing` list; last come the two domain and two address lists, which
 * may draw on the rule providers. Both ways of naming protocols end in AddSniffer, and a name it
 * does not know fails the whole section.
 */
#include "config/sniffer.hpp"

#include "common/log/log.hpp"
#include "rules/common/base.hpp"

namespace krav::config {

namespace {

// Gives every protocol the name stands for the sniffer; false when none.
bool AddSniffer(std::map<SnifferType, SnifferConfig>& sniffers, std::string_view name, const SnifferConfig& sniffer) {
  const std::string upper = rules::common::ToUpper(name);
  bool found = false;
  for (SnifferType t : kSnifferTypes) {
    if (upper == String(t)) {
      // Plain assignment: when two entries name one protocol, say `http` and `HTTP`, the one
      // handled later replaces the earlier settings.
      sniffers[t] = sniffer;
      found = true;
    }
  }
  return found;
}

}  // namespace

Result<SnifferSettings> parseSniffer(const RawSniffer& snifferRaw, const RuleProviders& ruleProviders,
                                     const rules::RuleSettings& settings) {
  SnifferSettings out;
  out.Enable = snifferRaw.Enable;
  out.ForceDnsMapping = snifferRaw.ForceDnsMapping;
  out.ParsePureIp = snifferRaw.ParsePureIp;

  if (!snifferRaw.Sniff.empty()) {
    for (const auto& [name, entry] : snifferRaw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports);
      if (!ports) return ports.error();
      // An entry without its own override-dest takes the section's value. Ports have no such
      // fallback: only the entry's own list is read.
      SnifferConfig sniffer{entry.OverrideDest.value_or(snifferRaw.OverrideDest), std::move(*ports)};
      if (!AddSniffer(out.Sniffers, name, sniffer)) return errorf("not find the sniffer[{}]", name);
    }
  } else {
    if (out.Enable && !snifferRaw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = utils::NewUnsignedRangesFromList<uint16_t>(snifferRaw.Ports);
    if (!ports) return ports.error();
    // One record, with the section's port list parsed once, is copied to each listed protocol.
    SnifferConfig sniffer{snifferRaw.OverrideDest, std::move(*ports)};
    for (const auto& name : snifferRaw.Sniffing) {
      if (!AddSniffer(out.Sniffers, name, sniffer)) return errorf("not find the sniffer[{}]", name);
    }
  }

  auto forceDomain = parseDomain(snifferRaw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!forceDomain) return wrapf(forceDomain.error(), "error in force-domain, error:{}", forceDomain.error());
  out.ForceDomain = std::move(*forceDomain);

  auto skipSrc = parseIPCIDR(snifferRaw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", ruleProviders, settings);
  if (!skipSrc) return wrapf(skipSrc.error(), "error in skip-src-address, error:{}", skipSrc.error());
  out.SkipSrcAddress = std::move(*skipSrc);

  auto skipDst = parseIPCIDR(snifferRaw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", ruleProviders, settings);
  if (!skipDst) return wrapf(skipDst.error(), "error in skip-dst-address, error:{}", skipDst.error());
  out.SkipDstAddress = std::move(*skipDst);

  auto skipDomain = parseDomain(snifferRaw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skipDomain) return wrapf(skipDomain.error(), "error in skip-domain, error:{}", skipDomain.error());
  out.SkipDomain = std::move(*skipDomain);
  return out;
}

}  // namespace krav::config
