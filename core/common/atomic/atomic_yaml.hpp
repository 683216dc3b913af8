// YAML forms of the atomic cells: the plain value both ways. Decoding goes
// through a fresh temporary and stores it only when decoding succeeded; a
// null node stores the zero value, a missing node changes nothing.
#pragma once

#include "common/atomic/atomic.hpp"
#include "common/atomic/atomic_time.hpp"
#include "common/result.hpp"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>
#include <type_traits>

namespace krav::atomic {

namespace detail {

// Picks out object references, which ToYaml writes through the pointer and the UnmarshalYAML
// template refuses at compile time.
template <class T>
struct is_shared_ptr_yaml : std::false_type {};
template <class U>
struct is_shared_ptr_yaml<std::shared_ptr<U>> : std::true_type {};

// Turns a node into a T without touching a cell, so callers can store the result only after
// checking it. Null gives T{}, times go through ParseTime, and everything else goes through
// yaml-cpp's own conversion. type_name only serves the error text.
template <class T>
Result<T> FromYaml(const YAML::Node& node, const char* type_name) {
  if (node.IsNull()) return T{};
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    if (!node.IsScalar()) return errorf("yaml: cannot unmarshal non-scalar into {}", type_name);
    return ParseTime(node.Scalar());
  } else {
    // Gives lists and maps a clear error before the conversion; other types, such as a vector, may
    // need a non-scalar node and pass through.
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      if (!node.IsScalar()) return errorf("yaml: cannot unmarshal non-scalar into {}", type_name);
    }
    // yaml-cpp reports a failed conversion by throwing, while callers here expect it as an error
    // in the Result.
    try {
      return node.as<T>();
    } catch (const YAML::Exception&) {
      if (node.IsScalar()) return errorf("yaml: cannot unmarshal `{}` into {}", node.Scalar(), type_name);
      return errorf("yaml: cannot unmarshal value into {}", type_name);
    }
  }
}

template <class T>
YAML::Node ToYaml(const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return YAML::Node(FormatTime(v));
  } else if constexpr (is_shared_ptr_yaml<T>::value) {
    // An empty reference has nothing to dereference and is written as null.
    if (!v) return YAML::Node(YAML::NodeType::Null);
    return YAML::Node(*v);
  } else {
    return YAML::Node(v);
  }
}

}  // namespace detail

inline YAML::Node MarshalYAML(const Bool& cell) { return YAML::Node(cell.Load()); }
inline YAML::Node MarshalYAML(const Int64& cell) { return YAML::Node(cell.Load()); }
template <class T>
YAML::Node MarshalYAML(const TypedValue<T>& cell) {
  return detail::ToYaml(cell.Load());
}

inline Status UnmarshalYAML(Bool& cell, const YAML::Node& node) {
  // Checked before FromYaml, because a missing key and an explicit null differ: with true stored,
  // the first keeps true and the second stores false.
  if (!node.IsDefined()) return {};
  auto r = detail::FromYaml<bool>(node, "bool");
  if (!r) return r.error();
  cell.Store(*r);
  return {};
}

inline Status UnmarshalYAML(Int64& cell, const YAML::Node& node) {
  if (!node.IsDefined()) return {};
  auto r = detail::FromYaml<int64_t>(node, "int64");
  if (!r) return r.error();
  cell.Store(*r);
  return {};
}

// References to objects are written but never read back.
template <class T>
  requires(!detail::is_shared_ptr_yaml<T>::value)
Status UnmarshalYAML(TypedValue<T>& cell, const YAML::Node& node) {
  if (!node.IsDefined()) return {};
  auto r = detail::FromYaml<T>(node, std::is_same_v<T, std::string> ? "string" : "value");
  if (!r) return r.error();
  cell.Store(std::move(r).value());
  return {};
}

}  // namespace krav::atomic

// So that YAML::Node(cell) and convert<>::decode work on cells directly.
namespace YAML {

template <>
struct convert<krav::atomic::Bool> {
  static Node encode(const krav::atomic::Bool& cell) { return krav::atomic::MarshalYAML(cell); }
  // decode can only answer yes or no, so the error text stops here; call UnmarshalYAML to keep it.
  // A missing node counts as success.
  static bool decode(const Node& node, krav::atomic::Bool& cell) {
    return krav::atomic::UnmarshalYAML(cell, node).ok();
  }
};

template <>
struct convert<krav::atomic::Int64> {
  static Node encode(const krav::atomic::Int64& cell) { return krav::atomic::MarshalYAML(cell); }
  static bool decode(const Node& node, krav::atomic::Int64& cell) {
    return krav::atomic::UnmarshalYAML(cell, node).ok();
  }
};

// For a cell of shared_ptr only encode can be used: decode is instantiated on use, and no
// UnmarshalYAML accepts such a cell.
template <class T>
struct convert<krav::atomic::TypedValue<T>> {
  static Node encode(const krav::atomic::TypedValue<T>& cell) { return krav::atomic::MarshalYAML(cell); }
  static bool decode(const Node& node, krav::atomic::TypedValue<T>& cell) {
    return krav::atomic::UnmarshalYAML(cell, node).ok();
  }
};

}  // namespace YAML
