// The enumerations of the vocabulary as option fields: each reads its words
// case-insensitively with its own error and writes its name.
#pragma once

#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "common/metadata.hpp"
#include "common/structure/structure.hpp"

namespace krav::structure {

// Lets code written against TextCodec<T> handle these enumerations by type alone, with Name as the
// label for the kind of value. Parse hands the text to the enumeration's own parser and returns
// that Result unchanged, so an unknown word fails with the parser's error. String goes the other
// way and returns an owned std::string. The codecs hold no state, so calls need no order.
template <>
struct TextCodec<TunnelMode> {
  static constexpr std::string_view Name = "TunnelMode";
  static Result<TunnelMode> Parse(std::string_view s) { return ParseTunnelMode(s); }
  // The leading ::krav:: is needed: a plain String(m) would find this member first and call itself
  // without end.
  static std::string String(TunnelMode m) { return std::string(::krav::String(m)); }
};

template <>
struct TextCodec<FindProcessMode> {
  static constexpr std::string_view Name = "FindProcessMode";
  static Result<FindProcessMode> Parse(std::string_view s) { return ParseFindProcessMode(s); }
  static std::string String(FindProcessMode m) { return std::string(::krav::String(m)); }
};

template <>
struct TextCodec<log::LogLevel> {
  static constexpr std::string_view Name = "LogLevel";
  static Result<log::LogLevel> Parse(std::string_view s) { return log::Parse(s); }
  // The functions for log levels live in the log namespace; naming it also keeps the members Parse
  // and String from hiding them.
  static std::string String(log::LogLevel l) { return std::string(log::String(l)); }
};

template <>
struct TextCodec<DNSMode> {
  static constexpr std::string_view Name = "DNSMode";
  static Result<DNSMode> Parse(std::string_view s) { return ParseDNSMode(s); }
  static std::string String(DNSMode m) { return std::string(::krav::String(m)); }
};

template <>
struct TextCodec<FilterMode> {
  static constexpr std::string_view Name = "FilterMode";
  static Result<FilterMode> Parse(std::string_view s) { return ParseFilterMode(s); }
  static std::string String(FilterMode m) { return std::string(::krav::String(m)); }
};

template <>
struct TextCodec<TUNStack> {
  static constexpr std::string_view Name = "TUNStack";
  static Result<TUNStack> Parse(std::string_view s) { return ParseTUNStack(s); }
  static std::string String(TUNStack s) { return std::string(::krav::String(s)); }
};

}  // namespace krav::structure
