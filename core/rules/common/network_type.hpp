// NETWORK: the flow is TCP or UDP.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class NetworkType final : public Base {
 public:
  NetworkType(::krav::NetWork network, std::string adapter)
      : network_(network), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) override {
    return {metadata.NetWork == network_, adapter_};
  }
  std::string Payload() const override { return std::string(String(network_)); }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::Network; }

 private:
  ::krav::NetWork network_;
  std::string adapter_;
};

// "tcp" or "udp" in any case; else "unsupported network type, only TCP/UDP".
Result<RulePtr> NewNetworkType(std::string_view network, std::string adapter);

}  // namespace krav::rules::common
