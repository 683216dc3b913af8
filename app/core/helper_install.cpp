/*
 * Installs or repairs the helper service by running an installer program, elevated if configured,
 * and then waits until the helper answers as the expected one. `registerHelperService` drives the
 * sequence: query, find who holds the port, run the installer, settle, poll. Its verdict needs
 * both the installer's exit code and a running status. On failure it gathers a fresh status and
 * the end of the helper's log, with readable times, for one diagnosis in the app's log.
 */
#include "core/helper_install.hpp"

#include "foundation/enums.hpp"

#include <QCoreApplication>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tarvix::core {

namespace f = foundation;
namespace fs = std::filesystem;

// Rewrites a leading millisecond stamp as local time: "1700000000123 ready" splits into second
// 1700000000 and fraction .123, followed by "ready". Lines without at least ten digits and a space
// come back unchanged, so "404 not found" isn't taken for a time.
std::string formatHelperLogTime(std::string_view line) {
  static const std::regex stamped(R"(^(\d{10,}) ([\s\S]*)$)");
  std::string text(line);
  std::smatch m;
  if (!std::regex_match(text, m, stamped)) return text;
  long long ms = 0;
  try {
    // A digit run too long for long long throws, and the line is then kept as it was.
    ms = std::stoll(m[1].str());
  } catch (...) {
    return text;
  }
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!::localtime_r(&secs, &local)) return text;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms % 1000, m[2].str());
}

std::vector<std::string> helperLogFileTail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // Blank lines are dropped before counting, so they don't use up places in the tail.
    if (!line.empty()) lines.push_back(line);
  }
  // Of 30 lines the first 18 go. Stamps are converted afterwards, so the regex runs on 12 lines at
  // most.
  if (lines.size() > 12) lines.erase(lines.begin(), lines.end() - 12);
  for (auto& l : lines) l = formatHelperLogTime(l);
  return lines;
}

namespace {

std::string appFolder() { return QCoreApplication::applicationDirPath().toStdString(); }

std::string statusName(f::WindowsHelperServiceStatus s) {
  return "WindowsHelperServiceStatus." + std::string(f::enumName(s));
}

}  // namespace

HelperInstaller::HelperInstaller(CoreServices& services, HelperClient& helper, PortOwners owners,
                                 HelperInstallOptions options)
    : services_(services), helper_(helper), owners_(std::move(owners)), options_(std::move(options)) {}

std::string HelperInstaller::helperPath() const { return (fs::path(options_.installFolder) / "helper").string(); }

QCoro::Task<bool> HelperInstaller::runElevated(std::string program, std::vector<std::string> args) {
  std::vector<std::string> argv = std::move(args);
  // With an elevator E, program P and arguments a b, the command becomes E P a b; without one, P
  // runs directly.
  if (!options_.elevator.empty()) {
    argv.insert(argv.begin(), program);
    program = options_.elevator;
  }
  // program and argv are passed as copies because the log line below still prints them.
  auto out = co_await runCommand(services_.scheduler(), program, argv, options_.installLimit);
  std::string shown = program;
  for (const auto& a : argv) shown += " " + a;
  f::appLog(fmt::format("runas: {} resultCode:{}", shown, out.failure.empty() ? std::to_string(out.exitCode)
                                                                               : out.failure),
            f::LogLevel::warning);
  if (!out.err.empty()) services_.logger.warn("[helper] installer: " + out.err);
  co_return out.failure.empty() && out.exitCode == 0;
}

// True means that the helper runs and answered the ping with the expected digest. A helper already
// in that state returns at once, without starting the installer.
QCoro::Task<bool> HelperInstaller::registerHelperService() {
  auto& scheduler = services_.scheduler();
  const auto status = co_await helper_.queryHelperService();
  services_.logger.info(
      fmt::format("[helper] registerService start: initialStatus={} helperPath={}", statusName(status), helperPath()));
  if (status == f::WindowsHelperServiceStatus::running) co_return true;

  const std::string source = options_.sourceFolder.empty() ? appFolder() : options_.sourceFolder;
  // Our helper may be running from the installed copy or from the source folder, so a port owner
  // is compared with both.
  const std::vector<fs::path> ourHelpers{fs::path(helperPath()), fs::path(source) / "helper"};
  std::vector<std::string> args{"--source", source};
  std::vector<std::string> ours;
  // Only our own helper is ended to free the port; a stranger holding it
  // is named in the log and left alone (the start will then fail).
  const int port = helper_.options().port;
  // Without an owners function the port is not examined and no process is named to the installer.
  for (const auto& owner : owners_ ? owners_(port) : std::vector<PortOwner>{}) {
    bool mine = false;
    for (const auto& p : ourHelpers) {
      std::error_code ec;
      // Compares the files themselves, so a symbolic link to our helper matches. A missing file
      // sets ec instead of throwing and counts as no match, as does an owner without a path.
      if (owner.path && fs::equivalent(*owner.path, p, ec)) mine = true;
    }
    if (mine) {
      ours.push_back(std::to_string(owner.pid));
      // Nothing is ended here: each pid is handed to the installer as its own pair, so pids 41 and
      // 57 give --end-pid 41 --end-pid 57.
      args.push_back("--end-pid");
      args.push_back(std::to_string(owner.pid));
    } else {
      services_.logger.warn(
          fmt::format("[helper] port {} is held by another program ({}); left alone", port, owner.text()));
    }
  }
  if (!ours.empty()) {
    std::string ids;
    for (const auto& id : ours) ids += (ids.empty() ? "" : ",") + id;
    services_.logger.warn(fmt::format("[helper] 端口 {} 被 pid={} 占用，启动前 kill", port, ids));
  }
  for (const auto& a : options_.extraArgs) args.push_back(a);

  const std::string installer =
      options_.installer.empty() ? (fs::path(appFolder()) / "helper-install").string() : options_.installer;
  // A failed installer doesn't end the sequence: polling still runs, so the warning below can
  // report the service's state as well.
  const bool accepted = co_await runElevated(installer, args);

  co_await sleepFor(scheduler, options_.settle);
  auto final = f::WindowsHelperServiceStatus::none;
  for (int i = 0; i < options_.pollTries; ++i) {
    // The gap lies between polls only. Three tries run as settle, query, gap, query, gap, query;
    // with zero tries the status stays none and the result is false.
    if (i > 0) co_await sleepFor(scheduler, options_.pollGap);
    final = co_await helper_.queryHelperService();
    if (final == f::WindowsHelperServiceStatus::running) break;
  }
  // A running helper isn't enough if the installer failed or timed out.
  if (accepted && final == f::WindowsHelperServiceStatus::running) {
    services_.logger.info("[helper] service running OK");
    co_return true;
  }

  // This second look only feeds the warning; the result stays false whatever it finds. Here
  // running means any status but none, and the separate ping shows whether the helper answers.
  auto query = helper_.queryHelperService();
  const auto now = co_await std::move(query);
  const bool running = now != f::WindowsHelperServiceStatus::none;
  bool ping = false;
  if (running) ping = co_await helper_.ping();
  services_.logger.warn(fmt::format("[helper] start FAILED: runas={} running={} ping={} helperPath={}", accepted,
                                    running, ping, helperPath()));
  auto tail = helperLogFileTail((fs::path(options_.installFolder) / "helper.log").string());
  if (!tail.empty()) {
    std::string text = fmt::format("[helper] helper.log tail ({} lines)", tail.size());
    for (const auto& l : tail) text += "\n    " + l;
    services_.logger.warn(text);
  }
  co_return false;
}

}  // namespace tarvix::core
