// Where the panel's key, discovery sources and resolvers come from: the
// build's settings (scrambled into the program), and in test builds a file
// named by TARVIX_PANEL_ENV that a test writes (with its own CA).
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvix::panel {

struct PanelEnv {
  std::optional<std::string> keyHex;  // never logged
  std::vector<std::string> sources;
  std::vector<std::string> resolvers;
  std::string caFile;  // test builds: a PEM file trusted beside the system roots
};

// The build's settings; the key is none when the build has none.
PanelEnv buildPanelEnv();
// A test environment file: {"key": hex, "sources": [...], "resolvers":
// [...], "ca": path}.
krav::Result<PanelEnv> readPanelEnvFile(const std::string& path);
// Test builds with TARVIX_PANEL_ENV set: that file; otherwise the build's.
PanelEnv loadPanelEnv();
bool testPanelEnvAllowed();

// The env's key installed into the API helper and, for a test env, its CA
// added to the TLS roots of the process.
void applyPanelEnv(const PanelEnv& env);

}  // namespace tarvix::panel
