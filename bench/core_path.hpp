// Where the benchmarks that drive KravCore find it: KRAV_CORE, or the build
// tree's core next to this program's folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace krav::bench {

inline std::string CorePath() {
  if (const char* env = std::getenv("KRAV_CORE")) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto core = self.parent_path().parent_path() / "core" / "bridge" / "KravCore";
  return std::filesystem::exists(core) ? core.string() : std::string();
}

}  // namespace krav::bench
