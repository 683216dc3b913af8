// IN-TYPE, IN-NAME and IN-USER: facts of the inbound that accepted the flow.
// (IN-PORT is a Port rule.)
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class InType final : public Base {
 public:
  InType(std::vector<::krav::Type> types, std::string adapter, std::string payload);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::InType; }

 private:
  std::vector<::krav::Type> types_;
  std::string adapter_;
  std::string payload_;  // upper case
};

// InName and InUser differ only in the field they read.
class InName final : public Base {
 public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};

// Parts are separated by "/"; "SOCKS" stands for SOCKS4 and SOCKS5.
Result<RulePtr> NewInType(std::string_view payload, std::string adapter);
Result<RulePtr> NewInName(std::string_view payload, std::string adapter);
Result<RulePtr> NewInUser(std::string_view payload, std::string adapter);

}  // namespace krav::rules::common
