// The select group: every connection goes through the member a user or the
// controller picked, else through the first member. It never tests or
// abandons the pick by itself.
#pragma once

#include "adapter/group/groupbase.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::adapter::group {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters);

  std::string Now() override;
  awaitable<::krav::Status> Set(std::string name) override;
  void ForceSet(std::string name) override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;

  ProxyPtr selectedProxy(bool touch) const;
  std::string selected() const;

 private:
  const bool disableUDP_;
  mutable std::mutex mu_;
  std::string selected_;
  const std::string testUrl_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers);

}  // namespace krav::adapter::group
