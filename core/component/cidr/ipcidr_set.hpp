// The CIDR set: IPv4 and IPv6 address ranges made from prefixes, sorted and
// merged once, then looked up with one binary search. IPv4 addresses are
// only in IPv4 ranges, IPv6 addresses (IPv4-mapped ones too) only in IPv6
// ranges.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/rule.hpp"
#include "component/cidr/ip_range.hpp"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::component::cidr {

class IpCidrSet final : public IpMatcher {
 public:
  IpCidrSet() = default;

  // Parses "address/bits" (a bare address is refused) and adds it.
  Status AddIpCidrForString(std::string_view prefix);
  // Adds the range of the prefix (host bits ignored); "not valid ipcidr
  // range: <prefix>" for an invalid prefix.
  Status AddIpCidr(const IpPrefix& prefix);
  // Sorts the ranges and joins overlapping and adjacent ones; needed before
  // lookups.
  Status Merge();

  bool IsContain(const IpAddr& ip) const noexcept;
  // False for an empty set, else IsContain.
  bool MatchIp(const IpAddr& ip) const override { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const noexcept { return ranges_.Empty(); }

  // The ranges in order: IPv4 first, then IPv6.
  std::vector<IpRange> Ranges() const { return ranges_.Ranges(); }
  const IpRangeSet& RangeSet() const noexcept { return ranges_; }

  // Writes the binary form that ReadIpCidrSet reads.
  Status WriteBin(std::ostream& out) const;

 private:
  friend Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& in);
  IpRangeSet ranges_;
};

std::unique_ptr<IpCidrSet> NewIpCidrSet();

// Reads the binary form: version 1, a big-endian signed 64-bit range count,
// then 32 bytes per range (first and last address as 16-byte IPv6, IPv4 in
// mapped form). Ranges are used as read. Errors: "version is invalid",
// "length is invalid", "EOF" / "unexpected EOF" for a short stream.
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& in);
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t> data);

}  // namespace krav::component::cidr
