/*
 * Turns text tables of TCP sockets into process ids, paths and user ids. The parsers take plain
 * text and skip lines they cannot read, so a damaged row costs that row and not the whole result.
 * On Linux a port leads to its owner in two steps: the socket table gives the inodes of the
 * listening sockets, then the fd links under /proc show which processes hold them. The small
 * splitting helpers return views into the caller's text, which must stay alive while they are
 * used.
 */
#include "core/port_owners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace tarvix::core {

namespace {

// Splits on runs of whitespace, so column padding does not matter: "  TCP   a:80 " gives "TCP" and
// "a:80".
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace leaves nothing between start and i, and no empty field is added for it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Splits at '\n' alone, so a '\r' stays on the line until trimmed or fieldsOf drops it. Text
// ending in a newline yields a final empty line, which the callers skip for lack of fields or a
// tab.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts a number only if it fills the whole text: "1F90" in base 16 gives 8080, while "12x", "
// 12", an empty text and a value too large for N give none.
template <class N>
std::optional<N> parseNumber(std::string_view s, int base = 10) {
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which parses to no rows.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string PortOwner::text() const { return fmt::format("pid={} exe={}", pid, path.value_or("?")); }

std::vector<std::int64_t> listeningPidsOnPort(std::string_view netstatText, int port) {
  std::vector<std::int64_t> pids;
  const std::string suffix = ":" + std::to_string(port);
  for (auto line : linesOf(netstatText)) {
    auto f = fieldsOf(trimmed(line));
    // The fields are protocol, local address, remote address, state and pid. UDP lines have no
    // state and so fall short of five.
    if (f.size() < 5) continue;
    if (!upper(f[0]).starts_with("TCP") || !f[1].ends_with(suffix) || upper(f[3]) != "LISTENING") continue;
    auto pid = parseNumber<std::int64_t>(f[4]);
    if (!pid || *pid <= 0) continue;
    // A process listening on both IPv4 and IPv6 has a line for each but is reported once.
    if (std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  }
  return pids;
}

std::map<std::int64_t, std::string> parsePidPaths(std::string_view text) {
  std::map<std::int64_t, std::string> out;
  for (auto line : linesOf(text)) {
    // The first tab ends the pid, so spaces within the path are kept. Lines with no path after the
    // tab are left out of the map.
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto pid = parseNumber<std::int64_t>(trimmed(line.substr(0, tab)));
    auto path = trimmed(line.substr(tab + 1));
    if (!pid || path.empty()) continue;
    out[*pid] = std::string(path);
  }
  return out;
}

// Doubled braces are literal braces to fmt, and `t is PowerShell's tab, the separator
// parsePidPaths looks for. Pids 12 and 34 become "-Id 12,34"; processes that have ended meanwhile
// are passed over silently.
std::string pidPathsCommand(const std::vector<std::int64_t>& pids) {
  return fmt::format(
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-Process -Id {} -ErrorAction SilentlyContinue "
      "| ForEach-Object {{ \"$($_.Id)`t$($_.Path)\" }}",
      fmt::join(pids, ","));
}

std::vector<TcpSocketRow> parseProcNetTcp(std::string_view text) {
  std::vector<TcpSocketRow> rows;
  auto lines = linesOf(text);
  for (std::size_t n = 1; n < lines.size(); ++n) {  // the first line names the columns
    auto f = fieldsOf(lines[n]);
    // Fields 1 and 2 are the endpoints, 3 the state, 7 the uid and 9 the inode, so a usable row
    // needs at least ten.
    if (f.size() < 10) continue;
    // Ports are hexadecimal and addresses stay as text: "0100007F:1F90" gives the address
    // "0100007F" and port 8080. IPv6 addresses here contain no colons, so the first one is the
    // separator.
    auto split = [](std::string_view endpoint, std::string& addr, int& port) {
      auto colon = endpoint.find(':');
      if (colon == std::string_view::npos) return false;
      addr = std::string(endpoint.substr(0, colon));
      auto p = parseNumber<int>(endpoint.substr(colon + 1), 16);
      if (!p) return false;
      port = *p;
      return true;
    };
    TcpSocketRow r;
    if (!split(f[1], r.localAddress, r.localPort) || !split(f[2], r.remoteAddress, r.remotePort)) continue;
    // The state is hexadecimal like the ports, whereas uid and inode are decimal.
    auto state = parseNumber<int>(f[3], 16);
    auto uid = parseNumber<std::int64_t>(f[7]);
    auto inode = parseNumber<std::uint64_t>(f[9]);
    if (!state || !uid || !inode) continue;
    r.state = *state;
    r.uid = *uid;
    r.inode = *inode;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<PortOwner> listPortOwnersFromProc(int port) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    for (const auto& r : parseProcNetTcp(readFile(table)))
      if (r.state == 0x0A && r.localPort == port && r.inode != 0) inodes.insert(r.inode);
  std::vector<PortOwner> owners;
  // With no listening socket found, the costly walk through every process is spared.
  if (inodes.empty()) return owners;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    // Only the directories named by a number are processes.
    auto pid = parseNumber<std::int64_t>(proc->path().filename().string());
    if (!pid) continue;
    bool holds = false;
    std::error_code fdEc;
    // Stops at the first matching link, so a process holding several of the sockets is listed
    // once. An fd folder that may not be read sets fdEc and ends the loop for that process alone.
    for (fs::directory_iterator fd(proc->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd && !holds;
         fd.increment(fdEc)) {
      std::error_code linkEc;
      auto target = fs::read_symlink(fd->path(), linkEc).string();
      if (linkEc || !target.starts_with("socket:[")) continue;
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, leaving "12345".
      auto inode = parseNumber<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
      holds = inode && inodes.count(*inode);
    }
    if (!holds) continue;
    PortOwner o{*pid, std::nullopt};
    std::error_code exeEc;
    auto exe = fs::read_symlink(proc->path() / "exe", exeEc);
    // An unreadable exe link leaves the path empty, but the owner is still listed by its pid.
    if (!exeEc && !exe.empty()) o.path = exe.string();
    owners.push_back(std::move(o));
  }
  // Directory order is unspecified; sorting by pid gives callers and logs a stable order.
  std::sort(owners.begin(), owners.end(), [](const PortOwner& a, const PortOwner& b) { return a.pid < b.pid; });
  return owners;
}

// Both ends of a loopback connection have a row in the same table. For a peer on 50000 and a
// server on 8080, the row with local port 50000 is the peer's; the one with the ports swapped
// carries the server's own uid.
std::optional<std::int64_t> loopbackPeerUid(std::string_view procNetTcp, int peerPort, int serverPort) {
  // 127.0.0.1 as the table writes it: the address bytes in host order.
  constexpr std::string_view kLoopback = "0100007F";
  for (const auto& r : parseProcNetTcp(procNetTcp))
    if (r.localPort == peerPort && r.remotePort == serverPort && r.localAddress == kLoopback &&
        r.remoteAddress == kLoopback)
      return r.uid;
  return std::nullopt;
}

std::optional<std::int64_t> loopbackPeerUid(int peerPort, int serverPort) {
  return loopbackPeerUid(readFile("/proc/net/tcp"), peerPort, serverPort);
}

}  // namespace tarvix::core
