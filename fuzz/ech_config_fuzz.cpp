// ECHConfigLists come from DNS answers and configurations: parsing must never
// read outside the input, and every parsed entry must lie inside its own
// bytes with the fields it reports.
#include "component/ech/echparser.hpp"
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace ech_config_fuzz {

namespace {

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = krav::component::ech::ParseECHConfigList(in);
  if (!r) {
    FUZZ_CHECK(!r.error().Message().empty());
    return 0;
  }
  const uint8_t* prevEnd = data + 2;
  for (const auto& c : *r) {
    FUZZ_CHECK(c.Version == krav::component::ech::kECHVersion);
    FUZZ_CHECK(c.raw.size() == static_cast<size_t>(c.Length) + 4);
    FUZZ_CHECK(Inside(c.raw, in));
    FUZZ_CHECK(c.raw.data() >= prevEnd);  // entries in order, not overlapping
    prevEnd = c.raw.data() + c.raw.size();
    auto contents = c.raw.subspan(4);
    FUZZ_CHECK(Inside(c.PublicKey, contents));
    FUZZ_CHECK(Inside(c.PublicName, contents));
    FUZZ_CHECK(c.PublicName.size() <= 255);
    for (const auto& e : c.Extensions) FUZZ_CHECK(Inside(e.Data, contents));
  }
  return 0;
}

}  // namespace ech_config_fuzz
