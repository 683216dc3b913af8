// IP-CIDR, IP-CIDR6 and SRC-IP-CIDR: the prefix holds the address.
#pragma once

#include "rules/common/base.hpp"

#include <functional>
#include <initializer_list>

namespace krav::rules::common {

// Declared ahead because IPCIDROption names the class in its signature before the definition
// below.
class IPCIDR;
using IPCIDROption = std::function<void(IPCIDR&)>;

class IPCIDR final : public Base {
 public:
  IPCIDR(IpPrefix ipnet, std::string adapter) : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // Rebuilt from the parsed prefix, so it need not repeat the configured text.
  std::string Payload() const override { return ipnet_.String(); }
  ::krav::RuleType RuleType() const override {
    // Depends on a flag that an option may still change, so the type is settled only once the
    // options have run.
    return isSourceIP_ ? ::krav::RuleType::SrcIPCIDR : ::krav::RuleType::IPCIDR;
  }
  bool MatchIp(const IpAddr& ip) const;

 private:
  // A lambda has the access rights of its enclosing function, so this friendship lets the returned
  // options write the private flags without public setters.
  friend IPCIDROption WithIPCIDRSourceIP(bool b);
  friend IPCIDROption WithIPCIDRNoResolve(bool noResolve);

  IpPrefix ipnet_;
  std::string adapter_;
  // Without options the rule reads the destination side.
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

IPCIDROption WithIPCIDRSourceIP(bool b);
IPCIDROption WithIPCIDRNoResolve(bool noResolve);

// Fails with "payloadRule error" when the prefix does not parse.
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter,
                          std::initializer_list<IPCIDROption> options = {});

}  // namespace krav::rules::common
