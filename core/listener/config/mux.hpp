// The stream-multiplexer settings a protocol server accepts on its
// connections, and the JSON text shared by the server records.
#pragma once

#include "common/structure/structure.hpp"

#include <string>

namespace krav::listener::config {

struct BrutalOptions {
  bool Enabled = false;
  // Bandwidths ("100 Mbps").
  std::string Up;
  std::string Down;
  void describe(structure::Fields& v);
  friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  void describe(structure::Fields& v);
  friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

// One JSON object of a record's "json" keys: fields in declaration order,
// maps with sorted keys, lists in order.
template <class T>
std::string RecordJSON(const T& record);

std::string ValueJSON(const structure::Value& v);

template <class T>
std::string RecordJSON(const T& record) {
  return ValueJSON(structure::Encode(record, "json"));
}

}  // namespace krav::listener::config
