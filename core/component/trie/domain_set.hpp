// The succinct domain set: a read-only set of domain patterns kept as a trie
// of reversed names in a few bit vectors (about one label byte and two bits
// per stored byte). Built from a value-less DomainTrie or read from its
// binary form; answers Has without allocating for names up to 256 bytes.
//
// Label bytes "+" (one or more remaining characters) and "*" (one label)
// are wildcards; "." is matched like any byte.
#pragma once

#include "common/result.hpp"
#include "common/rule.hpp"
#include "component/trie/rank_select.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::trie {

class DomainSet final : public DomainMatcher {
 public:
  // The absent set: has nothing.
  DomainSet() = default;
  DomainSet(std::vector<uint64_t> leaves, std::vector<uint64_t> labelBitmap, std::vector<uint8_t> labels);
  // The index points into labelBitmap: moving keeps the buffer, copying
  // would not.
  DomainSet(DomainSet&&) noexcept = default;
  DomainSet& operator=(DomainSet&&) noexcept = default;
  DomainSet(const DomainSet&) = delete;
  DomainSet& operator=(const DomainSet&) = delete;

  // Whether the domain (any letter case) is covered by a stored pattern.
  bool Has(std::string_view domain) const noexcept;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // Writes the binary form that ReadDomainSetBin reads.
  Status WriteBin(std::ostream& out) const;

  // Memory held by the set, for sizing figures.
  size_t SizeBytes() const noexcept;

  const std::vector<uint64_t>& Leaves() const noexcept { return leaves; }
  const std::vector<uint64_t>& LabelBitmap() const noexcept { return labelBitmap; }
  const std::vector<uint8_t>& Labels() const noexcept { return labels; }

 private:
  void init();
  bool isLeaf(uint64_t node) const noexcept;
  // First edge position of a node; the bitmap's size when out of range.
  uint64_t firstEdge(uint64_t node) const noexcept;
  bool edgeBit(uint64_t pos) const noexcept;
  // Position of the first 1 bit from pos on: the end of pos's node.
  uint64_t nodeEnd(uint64_t pos) const noexcept;  // true for a node's closing 1 bit
  uint64_t child(uint64_t pos) const noexcept { return index_.countZeros(pos + 1); }

  std::vector<uint64_t> leaves;
  std::vector<uint64_t> labelBitmap;
  std::vector<uint8_t> labels;
  RankSelect index_;
};

// Builds the set from pattern texts as the trie enumerates them ("+.name"
// for the leading-dot form); none when there are no patterns.
std::unique_ptr<DomainSet> BuildDomainSet(std::vector<std::string> patterns);

// Reads the binary form: version 1, then the three vectors, each with a
// big-endian signed 64-bit count first. Errors: "version is invalid",
// "length is invalid", and "EOF" / "unexpected EOF" for a short stream.
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::istream& in);
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t> data);

}  // namespace krav::component::trie
