// The operating system's hosts file, read on first use and again once it
// changed (modification time or size) and the last read is older than
// five seconds. Names are keyed case-insensitively; names with a dot are
// made absolute.
#pragma once

#include "common/context.hpp"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::dns {

inline constexpr std::string_view kSystemHostsPath = "/etc/hosts";

struct StaticHost {
  std::vector<std::string> addrs;  // canonical address texts in file order
  std::string canonical;           // the first name of the host's first line
};

// The name's key: ASCII capitals lowered; a dot appended when the name has
// one and does not end with one.
std::string hostsKey(std::string_view name);
// One hosts file's table: the lines' rules applied to text.
std::map<std::string, StaticHost> parseHostsText(std::string_view text);

class HostsFile {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HostsFile(std::string path = std::string(kSystemHostsPath), Clock clock = {});

  std::optional<StaticHost> Lookup(std::string_view host);
  // How often the file was parsed (tests).
  int Parses() const;
  void SetPath(std::string path);

 private:
  void readLocked();
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mu_;
  std::string path_;
  std::string parsedPath_;
  Clock clock_;
  std::chrono::steady_clock::time_point expire_{};
  std::optional<std::filesystem::file_time_type> mtime_;
  uintmax_t size_ = 0;
  std::map<std::string, StaticHost> byName_;
  int parses_ = 0;
};

// The process-wide hosts file ("/etc/hosts" unless changed).
HostsFile& SystemHostsFile();
std::optional<StaticHost> LookupStaticHost(std::string_view host);

}  // namespace krav::dns
