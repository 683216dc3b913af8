// The resident memory of a real KravCore (started by its caller) while
// clients without the controller's secret each push a large PUT /configs
// body at it:
//
//   build/bench/e2e/krav_e2e_controller_bodies [clients, default 48] [MiB per body, default 60]
//
// Every client sends its head, then its body as fast as the core takes it,
// until the core ends the connection or the body is through. Prints the
// core's RSS before, at its peak and after, how many clients got their 401,
// the time until the last one did, and how much of the bodies the clients
// got to send. The goal: the peak (VmHWM) stays under 150 MiB for 48
// clients of 60 MiB.
//
// KRAV_CORE_UNDER_TEST runs another build of the core.
#include "caller/caller.hpp"
#include "../channel_load.hpp"
#include "controlled_core.hpp"
#include "testing/core_path.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace krav::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long RssKiB(pid_t pid) { return ProcStatusKiB(pid, "VmRSS"); }

struct Client {
  int fd = -1;
  size_t sent = 0;
  std::string answer;
  bool done = false;
  Clock::time_point answeredAt{};
};

struct Outcome {
  long peakKiB = 0;
  int answered401 = 0;
  double lastAnswerSeconds = 0;
  double seconds = 0;
  size_t bodyBytesTaken = 0;
};

Outcome Push(uint16_t api, pid_t core, int clients, size_t bodyBytes) {
  Outcome out;
  std::vector<Client> all(static_cast<size_t>(clients));
  const std::string head =
      fmt::format("PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", bodyBytes);
  const std::string chunk(1 << 20, 'x');
  const auto start = Clock::now();
  for (auto& c : all) {
    c.fd = ConnectFrom(0, api);
    if (c.fd < 0 || ::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      c.done = true;
      continue;
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  const auto until = start + 120s;
  while (Clock::now() < until) {
    std::vector<pollfd> ps;
    for (auto& c : all) ps.push_back({c.fd, short(c.done ? 0 : POLLIN | POLLOUT), 0});
    if (std::none_of(all.begin(), all.end(), [](const Client& c) { return !c.done; })) break;
    ::poll(ps.data(), ps.size(), 20);
    for (size_t i = 0; i < all.size(); ++i) {
      Client& c = all[i];
      if (c.done) continue;
      char buf[4096];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        if (c.answer.empty()) c.answeredAt = Clock::now();
        c.answer.append(buf, static_cast<size_t>(r));
      }
      // Ended, or answered with the whole body through (a kept connection).
      if (r == 0 || (r < 0 && errno != EAGAIN) || (!c.answer.empty() && c.sent == bodyBytes)) c.done = true;
      if (c.done || !(ps[i].revents & POLLOUT) || c.sent == bodyBytes) continue;
      ssize_t n = ::send(c.fd, chunk.data(), std::min(chunk.size(), bodyBytes - c.sent), MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) c.done = true;
    }
    out.peakKiB = std::max(out.peakKiB, RssKiB(core));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : all) {
    if (c.answer.rfind("HTTP/1.1 401", 0) == 0) {
      ++out.answered401;
      out.lastAnswerSeconds =
          std::max(out.lastAnswerSeconds, std::chrono::duration<double>(c.answeredAt - start).count());
    }
    out.bodyBytesTaken += c.sent;
    if (c.fd >= 0) ::close(c.fd);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 48;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
  std::string home = TempHome();
  const std::string corePath = krav::testsupport::CoreUnderTest();
  ControlledCore started = StartControlledCore(corePath, home, "bench-secret");
  if (!started.core) return 1;
  auto& core = started.core;
  const uint16_t api = started.api;
  for (int i = 0; i < 500; ++i) {
    int fd = ConnectFrom(0, api);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // One refused request first, so lazily made parts are in the baseline.
  (void)Push(api, core->Pid(), 1, 1024);
  std::this_thread::sleep_for(500ms);  // allocator settling, not a state
  const long before = RssKiB(core->Pid());
  Outcome o = Push(api, core->Pid(), clients, mib << 20);
  std::this_thread::sleep_for(1s);
  const long after = RssKiB(core->Pid());
  const long hwm = ProcStatusKiB(core->Pid(), "VmHWM");
  std::printf("core %s\n", corePath.c_str());
  std::printf("%d clients without the secret, %zu MiB PUT /configs bodies each:\n", clients, mib);
  std::printf("  core RSS %.1f MiB before, peak %.1f MiB (sampled; VmHWM %.1f MiB), %.1f MiB after\n",
              before / 1024.0, o.peakKiB / 1024.0, hwm / 1024.0, after / 1024.0);
  std::printf("  %d of %d answered 401, the last after %.3f s; %.1f MiB of the bodies sent in %.2f s\n",
              o.answered401, clients, o.lastAnswerSeconds, static_cast<double>(o.bodyBytesTaken) / (1 << 20),
              o.seconds);
  std::printf("  goal (48 x 60 MiB): peak under 150 MiB: %s\n", std::max(o.peakKiB, hwm) < 150 * 1024 ? "met" : "missed");
  core->Stop(std::chrono::seconds(10));
  std::filesystem::remove_all(home);
  return 0;
}
