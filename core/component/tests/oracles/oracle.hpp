// Runs the independent implementations under tests/oracles/ with Node.js:
// the packages are installed by scripts/setup.sh into
// third_party/node-oracles. Tests skip when node or the packages are missing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace krav::testsupport::oracle {

namespace fs = std::filesystem;

// The source tree: $KRAV_SOURCE_DIR, else the nearest folder above the
// test executable that holds the oracle scripts.
inline fs::path SourceRoot() {
  if (const char* env = std::getenv("KRAV_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::exists(p / "core/component/tests/oracles", ec)) return p;
  return {};
}

inline fs::path Modules() { return SourceRoot() / "third_party/node-oracles/node_modules"; }

// Why the oracle cannot run, or "" when it can.
inline std::string Missing(std::string_view package) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  fs::path root = SourceRoot();
  if (root.empty()) return "source tree not found (set KRAV_SOURCE_DIR)";
  std::error_code ec;
  if (!fs::exists(Modules() / package / "package.json", ec))
    return "npm package " + std::string(package) + " is missing (run scripts/setup.sh)";
  return {};
}

inline std::string Quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs node on tests/oracles/<script> with the modules folder and args; the
// standard output, or nothing when node failed.
inline std::optional<std::string> Run(std::string_view script, const std::vector<std::string>& args) {
  fs::path root = SourceRoot();
  std::string cmd = "node " + Quote((root / "core/component/tests/oracles" / script).string()) + " " +
                    Quote(Modules().string());
  for (const auto& a : args) cmd += " " + Quote(a);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The text value of "key":"..." in a line of the oracle's JSON (hex only).
inline std::string Field(std::string_view json, std::string_view key) {
  std::string pat = "\"" + std::string(key) + "\":\"";
  size_t at = json.find(pat);
  if (at == std::string_view::npos) return {};
  at += pat.size();
  size_t end = json.find('"', at);
  return std::string(json.substr(at, end - at));
}

// The values of "key":["...","..."].
inline std::vector<std::string> List(std::string_view json, std::string_view key) {
  std::vector<std::string> out;
  std::string pat = "\"" + std::string(key) + "\":[";
  size_t at = json.find(pat);
  if (at == std::string_view::npos) return out;
  at += pat.size();
  size_t end = json.find(']', at);
  std::string_view body = json.substr(at, end - at);
  while (!body.empty()) {
    size_t a = body.find('"');
    if (a == std::string_view::npos) break;
    size_t b = body.find('"', a + 1);
    out.emplace_back(body.substr(a + 1, b - a - 1));
    body.remove_prefix(b + 1);
  }
  return out;
}

inline std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
template <class C>
std::string Hex(const C& c) {
  return Hex(c.data(), c.size());
}

inline std::vector<unsigned char> Unhex(std::string_view h) {
  std::vector<unsigned char> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(v(h[i]) << 4 | v(h[i + 1])));
  return out;
}

}  // namespace krav::testsupport::oracle
