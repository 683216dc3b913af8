// The settings layout version and the conversion of the old layout: one
// settings document holding scripts, rules and profiles inline, with text
// ids, into the current records with time-ordered integer ids.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/state.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvix::state {

struct LegacyMigrationOptions {
  std::string sourceDir;       // where the old profile files are
  std::string destinationDir;  // where scripts and copied profiles go
  // New ids; the process's generator when empty.
  std::function<krav::Result<std::int64_t>()> nextId;
  // The scripts' last update time; now when empty.
  std::function<foundation::DateTime()> now;
};

// An old id names a file only when it is a plain name (letters, digits, "-"
// and "_"): anything else could reach outside the profiles folder.
bool isPlainLegacyId(std::string_view id);

// Converts the document in place and returns it as `configMap` with the
// records it held. Writes "scripts/<new id>.js" and copies
// "profiles/<old id>.yaml" to "profiles/<new id>.yaml" on the way. Fails on a
// rule without a text id, on a value of the wrong type and on a file that
// cannot be written; files written before stay.
krav::Result<foundation::MigrationData> migrateLegacyConfig(boost::json::object& map,
                                                            const LegacyMigrationOptions& options);

}  // namespace tarvix::state
