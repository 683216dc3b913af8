// krav-caller: drives KravCore the way the app does, from a terminal. It
// starts the core, initialises it with a home folder, writes the given
// configuration as config.yaml there, applies it, opens the listeners and
// prints the core's events until interrupted; then it shuts the core down.
#include "caller/caller.hpp"

#include "common/json.hpp"
#include "component/resource/vehicle.hpp"

#include <boost/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifndef KRAV_CORE_DEFAULT
// Start spawns by path without searching PATH, so this bare name is looked up in the current
// directory unless the build defines another or --core is given.
#define KRAV_CORE_DEFAULT "KravCore"
#endif

namespace {

constexpr const char* kDefaultConfig =
    "mixed-port: 26800\n"
    "allow-lan: false\n"
    "mode: rule\n"
    "log-level: info\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

void Usage() { std::fputs("usage: krav-caller [--core PATH] [--home DIR] [--config FILE]\n", stderr); }

// Leaves out untouched when the file cannot be opened. On success the file replaces the previous
// text entirely, so a given configuration is not merged with the default one.
bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// The mixed-port of a configuration text, for the start-up line; 0 when it
// has none at the top level.
std::string MixedPort(const std::string& config) {
  size_t pos = 0;
  while ((pos = config.find("mixed-port:", pos)) != std::string::npos) {
    // Accepts the key only at the start of a line, which skips indented and commented-out ones.
    // For "mixed-port: 26800\n" at position 0, start is 11 and end is 17, so the value " 26800" is
    // trimmed to "26800".
    if (pos == 0 || config[pos - 1] == '\n') {
      size_t start = pos + std::strlen("mixed-port:");
      size_t end = config.find('\n', start);
      std::string value = config.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // For a value of only blanks or quotes the search gives npos and everything is erased. The
      // next search then also gives npos, and npos + 1 wraps to 0, so the result is an empty
      // string.
      value.erase(0, value.find_first_not_of(" \t\"'"));
      value.erase(value.find_last_not_of(" \t\r\"'") + 1);
      return value;
    }
    ++pos;
  }
  return "0";
}

// A log event with a string LogLevel and a string Payload becomes "[log] info text"; one of
// another shape falls through to the general form, its data written as JSON.
std::string DescribeEvent(const krav::caller::Event& e) {
  if (e.type == "log") {
    if (auto* o = e.data.if_object()) {
      auto level = o->if_contains("LogLevel");
      auto payload = o->if_contains("Payload");
      if (level && payload && level->is_string() && payload->is_string())
        return fmt::format("[log] {} {}", std::string_view(level->as_string()),
                           std::string_view(payload->as_string()));
    }
  }
  return fmt::format("[{}] {}", e.type, krav::json::Write(e.data));
}

}  // namespace

int main(int argc, char** argv) {
  std::string core = KRAV_CORE_DEFAULT;
  std::string home;
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without a value, fails the i + 1 check and ends in the usage message
    // with exit code 2.
    if ((arg == "--core" || arg == "--home" || arg == "--config") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--core") core = value;
      else if (arg == "--home") home = value;
      else configFile = value;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }

  std::string config = kDefaultConfig;
  if (!configFile.empty() && !ReadWhole(configFile, config)) {
    std::fprintf(stderr, "krav-caller: cannot read %s\n", configFile.c_str());
    return 2;
  }
  // Remembered because home is filled in below, and only a folder created here may be deleted at
  // the end.
  bool ownHome = home.empty();
  if (ownHome) {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "krav-caller-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("krav-caller: mkdtemp");
      return 2;
    }
    home = tmpl;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  home = std::filesystem::absolute(home, ec).string();

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  krav::caller::Options options;
  options.corePath = core;
  auto started = krav::caller::Caller::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "krav-caller: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& caller = **started;
  // Set before the first request so that events sent during initialisation are printed too. It
  // runs on the reader thread; each line goes out in one fwrite, which keeps it from mixing with
  // output of the main thread, and is flushed so that it shows at once through a pipe.
  caller.SetEventListener([](const krav::caller::Event& e) {
    std::string line = DescribeEvent(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });

  auto step = [&](const char* method, boost::json::value data) -> bool {
    auto reply = caller.Call(method, data);
    if (!reply.ok()) {
      std::fprintf(stderr, "krav-caller: %s: %s\n", method, reply.error().Message().c_str());
      return false;
    }
    // A non-zero code, a non-empty string or false is reported. Only the code and false stop the
    // sequence: code 0 with the text "x" is printed and still counts as success, while code 0 with
    // false does not.
    if (reply->code != 0 || (reply->data.is_string() && !reply->data.as_string().empty()) ||
        (reply->data.is_bool() && !reply->data.as_bool())) {
      std::fprintf(stderr, "krav-caller: %s replied %s\n", method, krav::json::Write(reply->data).c_str());
      return reply->code == 0 && !reply->data.is_bool();
    }
    return true;
  };

  boost::json::object init;
  init["home-dir"] = home;
  init["version"] = 1;
  init["key"] = "";
  // The object is serialised first, so data travels as a string holding JSON text and not as a
  // nested object; setupConfig gets its "{}" the same way.
  bool ok = step("initVorta", boost::json::value(krav::json::Write(init)));
  if (ok) {
    // Through a temporary file: a failed write leaves the old config.yaml whole.
    auto written = krav::component::resource::SafeWrite((std::filesystem::path(home) / "config.yaml").string(), config);
    ok = written.ok();
    if (!ok)
      std::fprintf(stderr, "krav-caller: cannot write config.yaml in %s: %s\n", home.c_str(),
                   written.error().Message().c_str());
  }
  // Runs after config.yaml has been written, and each step is skipped once an earlier one has
  // failed.
  if (ok) ok = step("setupConfig", boost::json::value("{}"));
  if (ok) ok = step("startListener", nullptr);
  if (ok) ok = step("startLog", nullptr);

  int rc = 0;
  if (ok) {
    std::printf("krav-caller: core %d running, home %s, mixed proxy on 127.0.0.1:%s; Ctrl-C stops it\n",
                static_cast<int>(caller.Pid()), home.c_str(), MixedPort(config).c_str());
    std::fflush(stdout);
    // Waits for a stop signal, or for the core to go away on its own.
    timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
      // Returns -1 when the 200 ms tick passes without a signal, so a lost connection is noticed
      // within about that time.
      int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (!caller.Connected()) {
        std::fputs("krav-caller: the core closed the connection\n", stderr);
        rc = 1;
        break;
      }
    }
  } else {
    rc = 1;
  }
  // From here on events are queued instead of printed, so those sent during the shutdown do not
  // appear on the terminal.
  caller.SetEventListener(nullptr);
  int code = caller.Stop(std::chrono::seconds(5));
  std::printf("krav-caller: core stopped (exit code %d)\n", code);
  // Comes after Stop, when the core process no longer runs and cannot be using the folder.
  if (ownHome) std::filesystem::remove_all(home, ec);
  return rc;
}
