// The override of a proxy provider: settings written into every proxy's
// settings map before the proxy is built, and renames of its name.
#pragma once

#include "common/regexp.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krav::structure {

// Patterns are compiled while the configuration is decoded.
template <>
struct TextCodec<regexp::RegexpPtr> {
  static constexpr std::string_view Name = "regexp";
  static Result<regexp::RegexpPtr> Parse(std::string_view s) {
    return regexp::Regexp::Compile(s, {.owner = "Provider"});
  }
  static std::string String(const regexp::RegexpPtr& r) { return r ? r->String() : std::string(); }
};

}  // namespace krav::structure

namespace krav::adapter::provider {

struct overrideProxyNameSchema {
  regexp::RegexpPtr Pattern;
  std::string Target;

  void describe(structure::Fields& v);
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<overrideProxyNameSchema> ProxyName;

  void describe(structure::Fields& v);

  // Sets the present keys, then renames, then prefix and suffix.
  ::krav::Status Apply(structure::Map& mapping) const;
};

}  // namespace krav::adapter::provider
