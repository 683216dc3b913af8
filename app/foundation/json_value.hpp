// Untyped JSON data held by a record (the data of a channel reply, a
// proxy's object as the core reports it). Immutable and shared; compares and
// hashes deeply (objects regardless of member order, numbers by value) and
// prints as compact JSON. The value itself is reached through
// foundation/json.hpp.
#pragma once

#include "common/json_fwd.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace tarvix::foundation {

class Json {
 public:
  Json() = default;  // JSON null
  explicit Json(const boost::json::value& v);
  explicit Json(boost::json::value&& v);
  // A value within parent's (a member, an element), sharing parent's
  // storage instead of copying it; parent's data lives as long as either.
  static Json within(const Json& parent, const boost::json::value& inner) {
    Json j;
    j.v_ = std::shared_ptr<const boost::json::value>(parent.v_, &inner);
    return j;
  }

  static constexpr const char* typeName() { return "dynamic"; }

  bool isNull() const;
  const boost::json::value& value() const;

  friend bool operator==(const Json& a, const Json& b);
  friend std::size_t hashValue(const Json& j);
  friend void appendText(std::string& out, const Json& j);

 private:
  std::shared_ptr<const boost::json::value> v_;
};

}  // namespace tarvix::foundation
