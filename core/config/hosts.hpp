// The static host table of `hosts`: domain patterns mapped to addresses or
// to another domain, with the built-in "localhost" -> 127.0.0.1. The table
// is built once per parse and only read afterwards; the tunnel and the DNS
// side search it through tunnel::Hosts.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "component/trie/domain.hpp"
#include "config/raw_config.hpp"
#include "tunnel/services.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::config {

using tunnel::HostValue;

// One address, one domain, or several addresses. An empty list fails with
// "value is empty"; two or more texts must all be addresses (the first that
// is not fails with its parse error). IPv4-mapped addresses are kept as
// IPv4.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
// Leading and trailing dots are dropped; a name without an inner dot fails
// with "invalid domain".
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class HostTable final : public tunnel::Hosts {
 public:
  using Trie = component::trie::DomainTrie<HostValue>;

  explicit HostTable(Trie trie) : trie_(std::move(trie)) {}

  // The value a name leads to: domain values are followed to the entry of
  // their domain until a domain is reached while one is wanted, or no entry
  // is found, or a name comes up a second time. found is true when the
  // value reached is of the wanted kind; otherwise value is the last one
  // reached (none when the name has no entry at all).
  struct Lookup {
    std::optional<HostValue> value;
    bool found = false;
  };
  Lookup Walk(std::string_view host, bool wantDomain) const;

  // Walk's value when found.
  std::optional<HostValue> Search(std::string_view host, bool wantDomain) const override;
  Walked WalkHosts(std::string_view host, bool wantDomain) const override {
    auto r = Walk(host, wantDomain);
    return {std::move(r.value), r.found};
  }

  const Trie& Entries() const noexcept { return trie_; }

 private:
  Trie trie_;
};
using HostTablePtr = std::shared_ptr<HostTable>;

// The addresses of this machine's network interfaces, as prefixes.
using InterfaceAddrLister = std::function<Result<std::vector<IpPrefix>>()>;
// The system's listing.
Result<std::vector<IpPrefix>> SystemInterfaceAddrs();

// The table of raw's `hosts`. The value "lan" stands for the machine's own
// addresses (loopback and link-local ones left out), listed by lanAddrs.
Result<HostTablePtr> parseHosts(const RawConfig& raw, const InterfaceAddrLister& lanAddrs);
inline Result<HostTablePtr> parseHosts(const RawConfig& raw) { return parseHosts(raw, SystemInterfaceAddrs); }

}  // namespace krav::config
