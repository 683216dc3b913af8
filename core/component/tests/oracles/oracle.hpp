// Runs the independent implementations under tests/oracles/ with Node.js
// (one Node process a test process, host.mjs): the packages are installed
// by scripts/setup.sh into third_party/node-oracles. Tests skip when node
// or the packages are missing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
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

// One Node process (host.mjs) for the test process: it runs the oracle
// scripts asked for one after another, so Node starts, and each package
// loads, once rather than for every question. Started at the first
// question; it ends when this process does (its input closes).
class NodeHost {
 public:
  static NodeHost& Get() {
    static NodeHost host;
    return host;
  }

  // What the script logged, or nothing when it threw or Node failed.
  std::optional<std::string> Run(const std::string& script, const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && !Start()) return std::nullopt;
    std::string request = "[" + JsonText(script);
    for (const auto& a : args) request += "," + JsonText(a);
    request += "]\n";
    for (size_t at = 0; at < request.size();) {
      ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return Lost();
      at += size_t(n);
    }
    // The answer ends with "\x1e" and the status on a line of its own.
    for (;;) {
      size_t mark = buf_.find('\x1e');
      if (mark != std::string::npos && buf_.find('\n', mark) != std::string::npos) {
        std::string out = buf_.substr(0, mark);
        const bool ok = buf_[mark + 1] == '0';
        buf_.erase(0, buf_.find('\n', mark) + 1);
        if (!ok) return std::nullopt;
        return out;
      }
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return Lost();
      buf_.append(b, size_t(n));
    }
  }

 private:
  static std::string JsonText(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\', q += c;
      else if (static_cast<unsigned char>(c) < 0x20) {
        char e[8];
        std::snprintf(e, sizeof e, "\\u%04x", c);
        q += e;
      } else q += c;
    }
    return q + "\"";
  }

  bool Start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const std::string host = (SourceRoot() / "core/component/tests/oracles/host.mjs").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    char node[] = "node";
    std::string hostArg = host;
    char* argv[] = {node, hostArg.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return false;
    }
    fd_ = sv[0];
    pid_ = pid;
    return true;
  }

  // The host went away: this question fails, the next one starts another.
  std::optional<std::string> Lost() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }

  std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string buf_;
};

// Runs the oracle script at path as `node SCRIPT ARGS...` would.
inline std::optional<std::string> RunScript(const fs::path& script, const std::vector<std::string>& args) {
  return NodeHost::Get().Run(script.string(), args);
}

// Runs node on tests/oracles/<script> with the modules folder and args; the
// standard output, or nothing when node failed.
inline std::optional<std::string> Run(std::string_view script, const std::vector<std::string>& args) {
  std::vector<std::string> all{Modules().string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunScript(SourceRoot() / "core/component/tests/oracles" / script, all);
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
