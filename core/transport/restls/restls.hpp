// The restls plug-in of ss: its settings (the version hint, the record
// script, the browser fingerprint) are built and checked here; the Restls
// protocol itself is not part of this build, so a dial is refused.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/restls/script.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::restls {

enum class VersionHint { TLS12, TLS13 };

struct Config {
  std::string Host;
  std::string Password;
  VersionHint Version = VersionHint::TLS13;
  std::vector<Line> Script;
  std::string ClientFingerprint;  // the fingerprint name to imitate
};

// The settings from the plug-in's options, in this order; the first error.
Result<Config> NewRestlsConfig(std::string_view host, std::string_view password, std::string_view versionHint,
                               std::string_view script, std::string_view clientFingerprint);

// "restls: the Restls protocol is not part of this build"
const Error& ErrNotBuilt();

// Always fails with ErrNotBuilt(): no stream is produced.
awaitable<Result<StreamConnPtr>> NewRestls(ContextPtr ctx, StreamConnPtr conn, const Config& cfg);

}  // namespace krav::transport::restls
