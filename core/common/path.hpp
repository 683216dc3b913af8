// The core's home directory and every path derived from it, and the check
// that keeps file access inside the home directory and SAFE_PATHS.
//
// homePaths() is one value for the whole process. It is filled from the
// environment on first use; the bridge replaces the home directory once with
// the app's (SetHomeDir). Readers may call it from any thread.
#pragma once

#include "common/error.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

// The on/off switches of the environment: "1", "t", "T", "TRUE", "true" and
// "True" are true, every other text false.
bool ParseEnvBool(std::string_view text) noexcept;
// The switch name read from the process environment; unset is false.
bool EnvSwitch(const char* name);

// What start-up reads from the environment, given explicitly so that tests
// do not depend on the real one. Unset values are nullopt.
struct PathEnvironment {
  std::optional<std::string> userHome;  // HOME (USERPROFILE on Windows)
  std::optional<std::string> workingDir;
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> safePaths;          // SAFE_PATHS
  std::optional<std::string> skipSafePathCheck;  // SKIP_SAFE_PATH_CHECK

  static PathEnvironment FromProcess();
};

class path {
 public:
  // Filled from the process environment.
  path();
  path(const path&) = delete;
  path& operator=(const path&) = delete;

  // Start-up: default home directory, switches and SAFE_PATHS from env; the
  // remembered database names return to their initial texts.
  void Init(const PathEnvironment& env);

  // Replaces the home directory; no check, nothing is created.
  void SetHomeDir(std::string dir);
  std::string HomeDir() const;
  // The configuration file name, "config.yaml".
  std::string Config() const;
  bool AllowUnsafePath() const;

  // An absolute path unchanged; anything else joined to the home directory
  // with the system's separator and cleaned.
  std::string Resolve(std::string_view p) const;

  // Whether p (resolved against the home directory) lies inside the home
  // directory or a SAFE_PATHS entry. Both sides are compared as canonical
  // paths, component by component: "." and ".." are resolved and links are
  // followed, so neither a link nor a name prefix can lead outside. A path
  // that does not exist yet is judged by its longest existing parent.
  bool IsSafePath(std::string_view p) const;
  // The error for a refused path (p as the caller gave it).
  Error ErrNotSafePath(std::string_view p) const;
  // The home directory, then the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;

  // homeDir/subDir/<md5 hex of key>, with the system's separator.
  std::string GetPathByHash(std::string_view subDir, std::string_view key) const;
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view fileName) const;

  // Database look-ups in the home directory, matching names ignoring case;
  // "" when the home directory cannot be read.
  std::string MMDB();
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();
  std::string BundleMRS();

  // The file names the look-ups remember (as found on disk).
  std::string GeoSiteName() const;
  std::string GeoIPName() const;
  std::string ASNName() const;
  std::string BundleMRSName() const;

 private:
  struct State {
    std::string homeDir;
    std::string configFile = "config.yaml";
    bool allowUnsafePath = false;
    std::vector<std::string> safePaths;
    std::string geoSiteName = "GeoSite.dat";
    std::string geoIPName = "GeoIP.dat";
    std::string asnName = "ASN.mmdb";
    std::string bundleMRSName = "BundleMRS.7z";
  };
  State Snapshot() const;

  mutable std::mutex mu_;
  State s_;
};

// The process-wide value.
path& homePaths();

// homePaths().IsSafePath / ErrNotSafePath, for callers that open a file
// named by a configuration or a remote client.
bool IsSafePath(std::string_view p);
Error ErrNotSafePath(std::string_view p);

// Whether err is (or wraps) a refused-path error from ErrNotSafePath.
bool IsErrNotSafePath(const Error& err) noexcept;

}  // namespace krav
