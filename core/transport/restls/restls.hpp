// The restls plug-in of ss: its settings (the version hint, the record
// script, the browser fingerprint) are built and checked here; the Restls
// protocol itself is not part of this build, so a dial is refused.
//
// restls-script: records separated by ",", each "LEN", "LEN~RAND" or
// "LEN?RAND" (a length, and a random amount of up to RAND added to it),
// optionally followed by "<N" (wait for N records of the server before the
// next one). Spaces around the parts are allowed; an empty script means the
// client's own default.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::restls {

struct Line {
  int Length = 0;
  int Random = 0;
  char RandomKind = 0;  // 0, '~' or '?'
  int Responses = 0;
  bool operator==(const Line&) const = default;
};

Result<std::vector<Line>> ParseScript(std::string_view script);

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
