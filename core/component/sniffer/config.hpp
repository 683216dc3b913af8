// The settings of the sniffer dispatcher, as the configuration fills them.
#pragma once

#include "common/rule.hpp"
#include "component/sniffer/sniffer.hpp"

#include <map>
#include <memory>
#include <vector>

namespace krav::component::sniffer {

// One protocol sniffer.
struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;  // empty: the kind's default port

  friend bool operator==(const SnifferConfig&, const SnifferConfig&) = default;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

inline constexpr Type kSnifferTypes[] = {Type::TLS, Type::HTTP, Type::QUIC};

}  // namespace krav::component::sniffer
