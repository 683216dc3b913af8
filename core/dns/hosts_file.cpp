/*
 * Answers host name lookups from a hosts-format file kept in memory as a map. Lookup takes the
 * lock, has readLocked bring the table up to date, then searches it. The parser stores names under
 * hostsKey and Lookup searches with hostsKey, so a change to that function affects both sides
 * alike. The table, the path it came from, its time, size and expiry are replaced under the same
 * lock.
 */
#include "dns/hosts_file.hpp"

#include "common/netip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace krav::dns {

namespace {
constexpr auto kCacheAge = std::chrono::seconds(5);
// A line of 65535 bytes is still parsed; one of 65536 stops the parser, which keeps the entries of
// the lines before it.
constexpr size_t kLineBuffer = 65536;

bool isSep(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; }
}  // namespace

std::string hostsKey(std::string_view name) {
  std::string key(name);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The dot search runs first, so back() is not reached on an empty key. "Host.Lan" becomes
  // "host.lan." while "localhost" gets no dot.
  if (key.find('.') != std::string::npos && key.back() != '.') key += '.';
  return key;
}

std::map<std::string, StaticHost> parseHostsText(std::string_view text) {
  std::map<std::string, StaticHost> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A line that does not fit the reader's buffer ends the reading.
    if (end - pos >= kLineBuffer) break;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSep(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !isSep(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    auto ip = IpAddr::Parse(fields[0]);
    if (!ip) continue;
    std::string addr = ip->String();
    std::string canonical = hostsKey(fields[1]);
    for (size_t k = 1; k < fields.size(); ++k) {
      auto [it, fresh] = out.try_emplace(hostsKey(fields[k]));
      if (fresh) it->second.canonical = canonical;
      it->second.addrs.push_back(addr);
    }
  }
  return out;
}

HostsFile::HostsFile(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point HostsFile::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void HostsFile::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

int HostsFile::Parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

void HostsFile::readLocked() {
  const auto t = now();
  // An empty table does not count as fresh, so each lookup then checks the file again.
  if (t < expire_ && path_ == parsedPath_ && !byName_.empty()) return;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path_, ec);
  std::error_code ec2;
  auto size = std::filesystem::file_size(path_, ec2);
  if (!ec && !ec2 && path_ == parsedPath_ && mtime_ && *mtime_ == mtime && size_ == size) {
    expire_ = t + kCacheAge;
    return;
  }
  std::map<std::string, StaticHost> table;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // The early return leaves expire_ alone, so the next lookup tries again. A missing or unreadable
  // file goes on with an empty table, which replaces the old one.
  if (fd < 0) {
    // Other failures than a missing or unreadable file keep the last table.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::string text;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    ::close(fd);
    table = parseHostsText(text);
  }
  ++parses_;
  byName_ = std::move(table);
  parsedPath_ = path_;
  // Both values were taken before the read, so a write in between can still show as a difference
  // at the next check. Without them the next check reads the file again.
  if (!ec && !ec2) mtime_ = mtime, size_ = size;
  else mtime_.reset(), size_ = 0;
  expire_ = t + kCacheAge;
}

std::optional<StaticHost> HostsFile::Lookup(std::string_view host) {
  std::lock_guard lock(mu_);
  readLocked();
  if (byName_.empty()) return std::nullopt;
  auto it = byName_.find(hostsKey(host));
  if (it == byName_.end()) return std::nullopt;
  // Returns a copy, which a later reload does not touch.
  return it->second;
}

HostsFile& SystemHostsFile() {
  static HostsFile file;
  return file;
}

std::optional<StaticHost> LookupStaticHost(std::string_view host) { return SystemHostsFile().Lookup(host); }

}  // namespace krav::dns
