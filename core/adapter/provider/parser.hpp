// Proxy providers from the configuration's `proxy-providers` entries, and
// the content parser every load of their content goes through: decrypt,
// read (YAML `proxies`, else share links), filter, override, build.
#pragma once

#include "adapter/provider/override.hpp"
#include "adapter/provider/provider.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "common/tunnel.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::adapter::provider {

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;

  void describe(structure::Fields& v);
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<structure::Map> Payload;
  std::string AgeSecretKey;
  std::optional<healthCheckSchema> HealthCheck;
  std::optional<overrideSchema> Override;
  std::map<std::string, std::vector<std::string>> Header;

  void describe(structure::Fields& v);
};

// Builds one proxy from its settings map for the named provider. The
// default is ParseProxy with the tunnel and the provider's name.
using ProxyBuilder = std::function<Result<ProxyPtr>(const structure::Map& mapping, const std::string& provider)>;

// Decryption of age-armoured content lives with the configuration, above
// this layer, which installs it at start.
struct AgeDecrypter {
  // Whether the key text holds a usable identity.
  std::function<::krav::Status(std::string_view key)> ParseIdentity;
  // Armoured data decrypted with the key's identities.
  std::function<Result<std::string>(std::string_view data, std::string_view key)> DecryptBytes;
};
void SetAgeDecrypter(AgeDecrypter decrypter);

// The line that opens armoured age content.
inline constexpr std::string_view kAgeArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";

struct ProxiesParserOptions {
  std::string excludeType;
  std::string dialerProxy;
  std::optional<overrideSchema> override;
  std::string ageSecretKey;
  // Empty: ParseProxy.
  ProxyBuilder builder;
};

Result<ProxiesParserPtr> NewProxiesParser(std::string name, TunnelPtr tunnel, std::string_view filter,
                                          std::string_view excludeFilter, ProxiesParserOptions options);

// One `proxy-providers` entry. builder empty: ParseProxy.
Result<ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Map& settings, TunnelPtr tunnel,
                                            ProxyBuilder builder = {});

// "unsupport vehicle type"
const Error& ErrUnsupportVehicleType();

}  // namespace krav::adapter::provider
