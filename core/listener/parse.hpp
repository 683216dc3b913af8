// The extra listeners of the `listeners` section: each entry read into a
// configured-listener record. Reading opens nothing; the listener manager
// starts the listeners from these records later.
#pragma once

#include "common/result.hpp"
#include "common/structure/structure.hpp"

#include <string>

namespace krav::listener {

// One configured extra listener.
struct ConfiguredListener {
  std::string Name;
  std::string Type;
  int Port = 0;
  std::string Listen;
  // The entry as written, for the listener's own options.
  structure::Map Options;

  friend bool operator==(const ConfiguredListener&, const ConfiguredListener&) = default;
};

// The listener types this build can start.
bool IsSupportedListenerType(std::string_view type) noexcept;

// Reads one `listeners` entry: name, type, port and listen ("0.0.0.0" when
// absent). An unknown type fails with "unsupported listener type: %s".
Result<ConfiguredListener> ParseListener(const structure::Map& options);

}  // namespace krav::listener
