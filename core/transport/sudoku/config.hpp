// The record that drives every Sudoku connection, client or server, with
// its defaults and checks; the table lists built from the key and the
// custom patterns; and the AEAD seed, the text both ends derive from the key
// to key the record layer, the tables and the tunnel authentication.
#pragma once

#include "common/result.hpp"
#include "transport/sudoku/table.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;  // "host:port" (client)
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;  // when not empty, used instead of Table
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;  // "host:port" (client, per connection)
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  Status Validate() const;
  // Validate, then a server address and a target address.
  Status ValidateClient() const;
  // Tables when not empty, else Table when set, else nothing.
  std::vector<TablePtr> tableCandidates() const;
};

ProtocolConfig DefaultConfig();

inline bool DerefBool(const std::optional<bool>& v, bool def) { return v.value_or(def); }
inline int DerefInt(const std::optional<int>& v, int def) { return v.value_or(def); }
// The padding pair; only one side set pulls the other along when they
// would conflict, both set are left for Validate.
std::pair<int, int> ResolvePadding(const std::optional<int>& min, const std::optional<int>& max, int defMin,
                                   int defMax);

Result<std::string> NormalizeTableType(std::string_view tableType);

// One table per pattern (patterns, else the single pattern when not blank,
// else the layout of the mode), in that order.
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables);
// The server's list: with an entropy uplink and custom patterns, the
// built-in entropy table comes first.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables);

std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

}  // namespace krav::transport::sudoku
