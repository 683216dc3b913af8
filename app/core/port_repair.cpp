/*
 * Makes sure the configured port can be used before the core starts, or picks a replacement for
 * this run. A leftover core is recognised by its executable path, asked to end and then killed if
 * it stays, with a wait for the port after each step. Processes with another or an unknown path
 * are never signalled; for those the next free port is stored in an override provider. Running out
 * of ports is logged and does not stop the caller.
 */
#include "core/port_repair.hpp"

#include "state/profile_providers.hpp"
#include "state/settings_notifiers.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace tarvix::core {

namespace {

// The port and address fields of a sockaddr_in are in network byte order, hence htons and htonl.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Tests the IPv4 loopback address in two ways: nobody may answer a connection, and a socket of our
// own must be able to bind and listen. Failing to create a socket counts as not free.
bool isPortFree(int port) {
  if (port <= 0 || port > 65535) return false;
  sockaddr_in a = loopback(port);
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(probe);
  if (answered) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections on the port linger in TIME_WAIT, which would
  // otherwise make a port just given up look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// For 7890 it tries 7891 to 7920; for 65530 it ends at 65535 after five tries. The port is not
// reserved, since isPortFree closes its socket again.
std::optional<int> findFreePortAfter(int port) {
  for (int p = port + 1; p <= port + 30 && p <= 65535; ++p)
    if (isPortFree(p)) return p;
  return std::nullopt;
}

// Symbolic links are resolved on both sides, so two routes to one file match. An unknown path or a
// failed lookup gives false, which keeps such a process from being signalled.
bool isCoreExecutablePath(const std::optional<std::string>& path, const std::string& corePath) {
  if (!path || path->empty()) return false;
  std::error_code a, b;
  auto mine = std::filesystem::weakly_canonical(*path, a);
  auto core = std::filesystem::weakly_canonical(corePath, b);
  return !a && !b && mine == core;
}

// The check on pid matters because kill() treats 0 and negative values as process groups or as
// every process. True means the signal was sent, not that the process has ended.
bool terminatePid(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }
bool killPid(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

PortRepair::PortRepair(CoreServices& services, HelperClient& helper, std::function<std::string()> corePath)
    : services_(services), helper_(helper), corePath_(std::move(corePath)) {}

std::vector<PortOwner> PortRepair::listPortOwners(int port) {
#ifdef _WIN32
  // The Windows layer reads `netstat -ano` and a PowerShell listing
  // (listeningPidsOnPort, pidPathsCommand, parsePidPaths).
  return {};
#else
  return listPortOwnersFromProc(port);
#endif
}

QCoro::Task<bool> PortRepair::waitPortFree(int port) {
  auto& scheduler = services_.scheduler();
  const auto deadline = scheduler.now() + kFreeWait;
  for (;;) {
    // Tested before the deadline, so a port that comes free during the last sleep still counts.
    if (isPortFree(port)) co_return true;
    if (scheduler.now() > deadline) co_return false;
    co_await sleepFor(scheduler, kPoll);
  }
}

QCoro::Task<void> PortRepair::resolveMixedPortConflict() {
  auto st = co_await resolve();
  if (!st) services_.logger.warn("[core] mixed port check failed, continuing: " + st.error().Message() + "\n");
}

QCoro::Task<krav::Status> PortRepair::resolve() {
  auto& container = services_.container;
  // Cleared first, so an override from an earlier start does not remain when the configured port
  // turns out to be free.
  container.notifier(state::mixedPortOverrideProvider).setState(std::nullopt);
  // A core run by the helper may be what holds the port, so it is stopped before the port is
  // tested.
  if (co_await helper_.canUseHelper()) co_await helper_.stop();
  const int port = static_cast<int>(container.read(state::patchVortaConfigProvider).mixedPort);
  if (isPortFree(port)) co_return krav::Status{};

  auto owners = listPortOwners(port);
  std::vector<PortOwner> cores;
  const std::string corePath = corePath_();
  for (const auto& o : owners)
    if (isCoreExecutablePath(o.path, corePath)) cores.push_back(o);
  auto& log = services_.logger;
  // A leftover core may already be closing, and an unknown owner may be a socket about to go, so
  // both get one wait. A known foreign owner is not waited for.
  if (!cores.empty() || owners.empty()) {
    if (co_await waitPortFree(port)) co_return krav::Status{};
  }
  if (!cores.empty()) {
    for (const auto& o : cores)
      log.warn(fmt::format("[E-PORT-01] mixed port {} held by a leftover core ({}), terminate {}", port, o.text(),
                           terminatePid(o.pid) ? "sent" : "failed"));
    // SIGTERM gives the core the chance to close by itself; SIGKILL follows only if the port is
    // still taken after the wait.
    if (co_await waitPortFree(port)) co_return krav::Status{};
    for (const auto& o : cores)
      log.warn(fmt::format("[E-PORT-01] leftover core ({}) still holds mixed port {}, kill {}", o.text(), port,
                           killPid(o.pid) ? "sent" : "failed"));
    if (co_await waitPortFree(port)) co_return krav::Status{};
  }
  std::string ownerText = "owner unknown";
  if (!owners.empty()) {
    ownerText.clear();
    // Joins the owners for the log, as in "pid=12 exe=/a, pid=34 exe=?".
    for (const auto& o : owners) ownerText += (ownerText.empty() ? "" : ", ") + o.text();
  }
  auto free = findFreePortAfter(port);
  // The override stays cleared here, so the configured port remains in force, and the OK status
  // lets the start go on.
  if (!free) {
    log.error(fmt::format("[E-PORT-01] mixed port {} in use ({}) and no free port found after it", port, ownerText));
    co_return krav::Status{};
  }
  log.warn(fmt::format("[E-PORT-01] mixed port {} in use ({}), using {} for this session (setting stays {})", port,
                       ownerText, *free, port));
  container.notifier(state::mixedPortOverrideProvider).setState(static_cast<std::int64_t>(*free));
  co_return krav::Status{};
}

}  // namespace tarvix::core
