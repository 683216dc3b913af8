// Test support: writes MRS rule-set content (a Zstandard stream holding the
// magic, the behaviour byte, the entry count, extra data and the binary set).
#pragma once

#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace krav::rules::testing {

// Appends v in big-endian order: the loop shifts by 56 bits first and by 0 last, so 258 becomes
// six zero bytes followed by 01 and 02. The unsigned cast keeps a negative value's bit pattern, so
// -1 becomes eight ff bytes.
inline void PutInt64BE(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

inline std::string ZstdCompress(std::string_view raw) {
  // The buffer starts at the worst-case compressed size, so compression cannot run out of room;
  // the resize below trims it to the bytes really written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Overrides that let a test write a header that disagrees with its body. A negative behavior or
// count falls back to the real one, so only extraLength can put a negative length in the header.
struct MrsOptions {
  int behavior = -1;         // -1: the set's own (0 domain, 1 ipcidr)
  int64_t count = -1;        // -1: the number of entries given
  std::string extra;         // extra data
  std::optional<int64_t> extraLength;  // none: extra's size
  std::string magic = std::string("MRS\x01", 4);
};

// The decompressed container around a binary set.
inline std::string MrsRaw(int behavior, int64_t count, std::string_view set, const MrsOptions& o) {
  std::string raw = o.magic;
  raw.push_back(static_cast<char>(o.behavior >= 0 ? o.behavior : behavior));
  PutInt64BE(raw, o.count >= 0 ? o.count : count);
  PutInt64BE(raw, o.extraLength ? *o.extraLength : static_cast<int64_t>(o.extra.size()));
  raw += o.extra;
  raw += set;
  return raw;
}

inline std::string DomainSetBin(const std::vector<std::string>& domains) {
  component::trie::DomainTrie<component::trie::NoValue> t;
  for (const auto& d : domains)
    if (!t.Insert(d).ok()) throw std::runtime_error("bad domain " + d);
  // When the trie hands back no set, a default DomainSet is written instead, so the container
  // still gets a binary body.
  auto set = t.NewDomainSet();
  std::ostringstream out;
  if (!set) {
    component::trie::DomainSet empty;
    (void)empty.WriteBin(out);
  } else if (!set->WriteBin(out).ok()) {
    throw std::runtime_error("write domain set");
  }
  return out.str();
}

inline std::string CidrSetBin(const std::vector<std::string>& prefixes) {
  component::cidr::IpCidrSet set;
  for (const auto& p : prefixes)
    if (!set.AddIpCidrForString(p).ok()) throw std::runtime_error("bad prefix " + p);
  (void)set.Merge();
  std::ostringstream out;
  if (!set.WriteBin(out).ok()) throw std::runtime_error("write cidr set");
  return out.str();
}

inline std::string DomainMrs(const std::vector<std::string>& domains, const MrsOptions& o = {}) {
  return ZstdCompress(MrsRaw(0, static_cast<int64_t>(domains.size()), DomainSetBin(domains), o));
}

// The count comes from the list as given, before CidrSetBin merges it, so two prefixes that merge
// into one still count as two.
inline std::string CidrMrs(const std::vector<std::string>& prefixes, const MrsOptions& o = {}) {
  return ZstdCompress(MrsRaw(1, static_cast<int64_t>(prefixes.size()), CidrSetBin(prefixes), o));
}

}  // namespace krav::rules::testing
