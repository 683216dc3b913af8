// A secret text (a password, the device key): compared in constant time,
// printed as "<redacted>", and left out of the JSON that is kept in the
// clear (foundation/json.hpp writes it only when asked to include secrets,
// for the core channel and the protected storage).
#pragma once

#include "foundation/value.hpp"

#include <string>

namespace tarvix::foundation {

class Secret {
 public:
  Secret() = default;
  Secret(std::string value) : value_(std::move(value)) {}
  Secret(const char* value) : value_(value) {}

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b);
  friend std::size_t hashValue(const Secret& s) { return std::hash<std::string>{}(s.value_); }
  friend void appendText(std::string& out, const Secret& s) {
    if (!s.value_.empty()) out += "<redacted>";
  }

 private:
  std::string value_;
};

}  // namespace tarvix::foundation
