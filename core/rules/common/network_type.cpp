/*
 * Maps "tcp" or "udp", in any letter case, to its enum value; other text returns an error before n
 * is read.
 */
#include "rules/common/network_type.hpp"

namespace krav::rules::common {

Result<RulePtr> NewNetworkType(std::string_view network, std::string adapter) {
  const std::string up = ToUpper(network);
  ::krav::NetWork n;
  if (up == "TCP") n = ::krav::NetWork::TCP;
  else if (up == "UDP") n = ::krav::NetWork::UDP;
  else return errorf("unsupported network type, only TCP/UDP");
  return RulePtr(std::make_shared<NetworkType>(n, std::move(adapter)));
}

}  // namespace krav::rules::common
