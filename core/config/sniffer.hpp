// The sniffer section turned into the settings of the sniffing dispatcher:
// which protocol sniffers run on which ports, whether each may replace the
// destination, and the names and addresses always or never sniffed.
#pragma once

#include "common/result.hpp"
#include "common/utils/ranges.hpp"
#include "config/dns.hpp"
#include "config/raw_config.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace krav::config {

enum class SnifferType : int {
  TLS = 0,
  HTTP,
  QUIC,
};
// "TLS", "HTTP", "QUIC".
std::string_view String(SnifferType t) noexcept;
inline constexpr SnifferType kSnifferTypes[] = {SnifferType::TLS, SnifferType::HTTP, SnifferType::QUIC};

// One protocol sniffer.
struct SnifferConfig {
  bool OverrideDest = false;
  // Empty: every port.
  utils::IntRanges<uint16_t> Ports;

  friend bool operator==(const SnifferConfig&, const SnifferConfig&) = default;
};

struct SnifferSettings {
  bool Enable = false;
  std::map<SnifferType, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// Built whether or not sniffing is on, so a broken list fails either way.
// settings are the document's (the GeoIP entries of the address lists).
Result<SnifferSettings> parseSniffer(const RawSniffer& snifferRaw, const RuleProviders& ruleProviders,
                                     const rules::RuleSettings& settings = {});

}  // namespace krav::config
