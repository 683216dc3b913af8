// Test support for the helper: stand-in cores, a helper served in-process
// and a small HTTP client.
#pragma once

#include "service/hub/log.hpp"
#include "service/hub/server.hpp"
#include "service/hub/supervisor.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>

namespace krav::helper::testing {

using namespace std::chrono_literals;
namespace ts = krav::testsupport;

// Writes an executable shell script as the core. A new file is renamed over
// the old one: a core started from the old script may not have read it yet
// (its shell opens the script after the exec), and a rewrite in place could
// hand it an empty or half-written one.
inline void WriteScript(const std::filesystem::path& p, const std::string& body) {
  auto next = p;
  next += ".next";
  ts::WriteFile(next, "#!/bin/sh\n" + body);
  ::chmod(next.c_str(), 0755);
  std::filesystem::rename(next, p);
}

// Polls cond every 10 ms for at most ts::kWait.
inline bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + ts::kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The in-memory lines without their stamps.
inline std::vector<std::string> Messages(const HelperLog& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines()) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The pid in the last "core started pid=" line; 0 when none.
inline pid_t StartedPid(const HelperLog& log) {
  pid_t pid = 0;
  for (auto& m : Messages(log))
    if (m.rfind("[helper] core started pid=", 0) == 0) pid = std::stoi(m.substr(26));
  return pid;
}

// Whether pid is a live (not zombie) process.
inline bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  if (s.empty()) return false;
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// The NUL-separated command line of pid.
inline std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw = ts::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') out.push_back(raw.substr(start, i - start)), start = i + 1;
  return out;
}

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One request on a connection of its own.
inline Reply Request(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "") {
  ts::RawClient c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string head = c.Head();
  Reply r;
  if (head.size() > 12) r.status = std::stoi(head.substr(9, 3));
  r.content_type = ts::HeaderValue(head, "Content-Type");
  r.body = c.Body(head);
  return r;
}

inline Reply Start(uint16_t port, const std::string& arg) {
  return Request(port, "POST", "/start", "{\"arg\":\"" + arg + "\"}", "Content-Type: application/json\r\n");
}

// A service host that records the reported states.
class RecordingHost : public platform::ServiceHost {
 public:
  ::krav::Status report(const platform::StatusReport& s) override {
    std::lock_guard l(mu_);
    states_.push_back(s.state);
    cv_.notify_all();
    return {};
  }
  bool WaitFor(platform::ServiceState state) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, ts::kWait, [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }
  std::vector<platform::ServiceState> States() {
    std::lock_guard l(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::ServiceState> states_;
};

// A helper served in-process on a free port, with its core and helper.log
// in a temporary folder.
class InProcessHelper {
 public:
  // core_script: a script written as the core and trusted; none leaves the
  // folder without a core.
  explicit InProcessHelper(ServerOptions options = {}, const std::string& core_script = "",
                           SupervisorOptions supervision = {}) {
    log = std::make_shared<HelperLog>(dir / "helper.log");
    if (supervision.core_file.empty()) supervision.core_file = dir / "KravCore";
    if (!core_script.empty()) {
      WriteScript(supervision.core_file, core_script);
      supervision.expected_digest = sha256_file(supervision.core_file);
    }
    if (supervision.expected_digest.empty()) supervision.expected_digest = std::string(64, 'a');
    supervisor = std::make_unique<CoreSupervisor>(std::move(supervision), log);
    if (options.port == HELPER_PORT) options.port = ts::FreeLoopbackPort();
    if (options.threads == 0) options.threads = 2;
    port = options.port;
    thread = std::thread([this, options] { exit_code = service_main({host, flag, *supervisor, *log}, options); });
  }
  ~InProcessHelper() { Stop(); }

  std::string FileLog() { return ts::ReadFile(dir / "helper.log"); }
  bool WaitRunning() { return host.WaitFor(platform::ServiceState::Running); }
  // Stop, as the service manager sends it; the service's exit code.
  int Stop() {
    platform::control_handler(platform::SERVICE_CONTROL_STOP, flag);
    return Join();
  }
  // Waits for the service to end by itself.
  int Join() {
    if (thread.joinable()) thread.join();
    return exit_code;
  }

  ts::TempDir dir{"krav-helper"};
  std::shared_ptr<HelperLog> log;
  std::unique_ptr<CoreSupervisor> supervisor;
  RecordingHost host;
  platform::ShutdownFlag flag;
  uint16_t port = 0;
  int exit_code = -1;
  std::thread thread;
};

}  // namespace krav::helper::testing
