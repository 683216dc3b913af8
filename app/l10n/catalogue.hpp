// The catalogue of all message keys (every key any table holds), in the
// English table's order, with the accessor each key has. Generated from
// catalogue.txt; read by tests and tools, not by the lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvix::l10n {

enum class AccessorKind : std::uint8_t {
  none,          // held by the tables, read by nothing
  simple,        // a read-only property
  parametrised,  // an operation with arguments
  plural,        // an operation with a count
  computedName,  // reached only by a name the caller builds
};

struct CatalogueEntry {
  std::string_view key;
  AccessorKind kind = AccessorKind::none;
  // The English text a simple accessor falls back to (it differs from the
  // English table's for a few keys); empty for the other kinds.
  std::u16string_view accessorText;
};

std::span<const CatalogueEntry> catalogue();

}  // namespace tarvix::l10n
