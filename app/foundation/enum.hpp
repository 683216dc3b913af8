// Enumerations of the app: each enum class declares its values in order and
// an ADL-found `describeEnum` giving the enumeration's name, the value names
// and, where they differ, the wire names written into JSON and the database.
//
//   enum class Mode { rule, global, direct };
//   constexpr auto describeEnum(Mode) {
//     return enumeration<Mode>("Mode", {"rule", "global", "direct"});
//   }
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvix::foundation {

template <class E, std::size_t N>
struct EnumInfo {
  std::string_view typeName;
  std::array<std::string_view, N> names;
  std::array<std::string_view, N> wire;

  // Wire names in declaration order, for enumerations whose JSON texts are
  // not their value names.
  constexpr EnumInfo withWire(const char* const (&w)[N]) const {
    EnumInfo r = *this;
    for (std::size_t i = 0; i < N; ++i) r.wire[i] = w[i];
    return r;
  }
};

template <class E, std::size_t N>
constexpr EnumInfo<E, N> enumeration(std::string_view typeName, const char* const (&names)[N]) {
  static_assert(std::is_enum_v<E>);
  EnumInfo<E, N> r{typeName, {}, {}};
  for (std::size_t i = 0; i < N; ++i) r.names[i] = r.wire[i] = names[i];
  return r;
}

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { describeEnum(E{}); };

template <DescribedEnum E>
constexpr auto enumInfo() {
  return describeEnum(E{});
}

// All values in declaration order.
template <DescribedEnum E>
constexpr auto enumValues() {
  constexpr auto info = enumInfo<E>();
  std::array<E, info.names.size()> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<E>(i);
  return r;
}

template <DescribedEnum E>
constexpr std::size_t enumIndex(E e) {
  return static_cast<std::size_t>(e);
}

template <DescribedEnum E>
constexpr std::string_view enumName(E e) {
  return enumInfo<E>().names.at(enumIndex(e));
}

template <DescribedEnum E>
constexpr std::string_view wireName(E e) {
  return enumInfo<E>().wire.at(enumIndex(e));
}

// "Mode.rule": how records and log lines print a value.
template <DescribedEnum E>
std::string enumText(E e) {
  std::string s(enumInfo<E>().typeName);
  s += '.';
  s += enumName(e);
  return s;
}

// Exact, case-sensitive matches.
template <DescribedEnum E>
constexpr std::optional<E> enumFromWire(std::string_view text) {
  constexpr auto info = enumInfo<E>();
  for (std::size_t i = 0; i < info.wire.size(); ++i)
    if (info.wire[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <DescribedEnum E>
constexpr std::optional<E> enumFromName(std::string_view text) {
  constexpr auto info = enumInfo<E>();
  for (std::size_t i = 0; i < info.names.size(); ++i)
    if (info.names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The wire names joined by ", ", as the reading errors list them.
template <DescribedEnum E>
std::string supportedWireNames() {
  std::string s;
  for (auto w : enumInfo<E>().wire) {
    if (!s.empty()) s += ", ";
    s += w;
  }
  return s;
}

}  // namespace tarvix::foundation
