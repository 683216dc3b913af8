// The REST controller's streams of a real KravCore (started by its caller)
// while 5,000 connections are open through its mixed port (the channel
// bench's holder, with its churn of new connections):
//
//   build/bench/e2e/krav_e2e_controller [connections, default 5000]
//
// /connections over WebSocket at 1000 and 100 ms: frame size, the p99 gap
// between frames against the interval, and the time to encode one snapshot
// (the core's gap over the interval) against a bare Boost.JSON serialize of
// the same records in this process and the app channel's getConnections
// round trip. Then /traffic with one client and with 1,000 clients: the
// p99 lateness of the messages against their one-second ticks.
//
// KRAV_CORE_UNDER_TEST runs another build of the core.
#include "caller/caller.hpp"
#include "../channel_load.hpp"
#include "controlled_core.hpp"
#include "testing/core_path.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace krav::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kSecret = "bench-secret";

double P(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * q))];
}

// A WebSocket client of path: the handshake done, frames read as they come.
struct WsClient {
  int fd = -1;
  std::string pending;

  bool Open(uint16_t port, const std::string& path) {
    fd = ConnectFrom(0, port);
    if (fd < 0) return false;
    std::string req = fmt::format(
        "GET {}{}token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        path, path.find('?') == std::string::npos ? "?" : "&", kSecret);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    char buf[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    bool ok = pending.rfind("HTTP/1.1 101", 0) == 0;
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    return ok;
  }
  // Appends what arrived; returns the payloads of the frames now complete.
  std::vector<std::string> Feed() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    for (;;) {
      if (pending.size() < 2) break;
      uint64_t len = static_cast<uint8_t>(pending[1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (pending.size() < 4) break;
        len = (uint64_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
        head = 4;
      } else if (len == 127) {
        if (pending.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(pending[2 + i]);
        head = 10;
      }
      if (pending.size() < head + len) break;
      out.push_back(pending.substr(head, len));
      pending.erase(0, head + len);
    }
    return out;
  }
  ~WsClient() {
    if (fd >= 0) ::close(fd);
  }
};

void ConnectionsStream(uint16_t api, int intervalMs, std::chrono::seconds span, krav::caller::Caller& core) {
  WsClient c;
  if (!c.Open(api, fmt::format("/connections?interval={}", intervalMs))) {
    std::printf("connections %d ms: handshake failed\n", intervalMs);
    return;
  }
  std::vector<double> gaps, sizes;
  std::string last;
  auto prev = Clock::time_point{};
  auto until = Clock::now() + span;
  while (Clock::now() < until) {
    pollfd p{c.fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    for (auto& f : c.Feed()) {
      auto now = Clock::now();
      if (prev != Clock::time_point{}) gaps.push_back(std::chrono::duration<double, std::milli>(now - prev).count());
      prev = now;
      sizes.push_back(static_cast<double>(f.size()));
      last = std::move(f);
    }
  }
  // The same records serialized here: what encoding alone costs.
  auto parsed = boost::json::parse(last);
  auto start = Clock::now();
  constexpr int kRounds = 20;
  size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) bytes += boost::json::serialize(parsed).size();
  double bareMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
  std::vector<double> channelMs;
  size_t channelBytes = 0;
  for (int i = 0; i < 10; ++i) {
    auto s = Clock::now();
    auto r = core.Call("getConnections", nullptr, std::chrono::seconds(30));
    channelMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    if (r.ok()) channelBytes = r->data.is_string() ? r->data.as_string().size() : 0;
  }
  size_t conns = parsed.as_object().at("connections").is_array() ? parsed.as_object().at("connections").as_array().size() : 0;
  std::printf(
      "/connections every %4d ms: %zu frames, %zu connections, frame %.0f bytes, gap p50 %.1f ms p99 %.1f ms "
      "(over the interval: p99 %.1f ms)\n"
      "    bare Boost.JSON serialize of the same records: %.2f ms (%zu bytes); channel getConnections p50 %.2f ms "
      "(%zu bytes)\n",
      intervalMs, sizes.size(), conns, P(sizes, 0.5), P(gaps, 0.5), P(gaps, 0.99), P(gaps, 0.99) - intervalMs, bareMs,
      bytes / kRounds, P(channelMs, 0.5), channelBytes);
}

// p99 of (gap between a client's messages - 1 s), over all clients.
void TrafficClients(uint16_t api, int clients, std::chrono::seconds span) {
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<WsClient>();
    if (!c->Open(api, "/traffic")) break;
    all.push_back(std::move(c));
  }
  std::vector<Clock::time_point> prev(all.size());
  std::vector<double> late;
  std::vector<pollfd> fds(all.size());
  for (size_t i = 0; i < all.size(); ++i) fds[i] = pollfd{all[i]->fd, POLLIN, 0};
  auto until = Clock::now() + span;
  while (Clock::now() < until) {
    ::poll(fds.data(), fds.size(), 50);
    auto now = Clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (auto& f : all[i]->Feed()) {
        (void)f;
        if (prev[i] != Clock::time_point{})
          late.push_back(std::chrono::duration<double, std::milli>(now - prev[i]).count() - 1000.0);
        prev[i] = now;
      }
    }
  }
  std::printf("/traffic with %4zu clients: %zu messages, lateness p50 %.1f ms p99 %.1f ms\n", all.size(), late.size(),
              P(late, 0.5), P(late, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = FitConnections(argc > 1 ? std::atoi(argv[1]) : 5000);
  std::string corePath = krav::testsupport::CoreUnderTest();
  std::string home = TempHome();
  ControlledCore started = StartControlledCore(corePath, home, kSecret);
  if (!started.core) return 1;
  auto& core = started.core;
  const uint16_t mixed = started.mixed, api = started.api;
  (void)core->Call("startListener", nullptr);
  core->SetEventListener([](const krav::caller::Event&) {});
  {
    ChannelLoad load(mixed, wanted);
    std::printf("%zu connections open through the mixed port (%.1f s)\n", load.OpenConnections(), load.OpenSeconds());
    ConnectionsStream(api, 1000, 12s, *core);
    ConnectionsStream(api, 100, 6s, *core);
    TrafficClients(api, 1, 8s);
    TrafficClients(api, 1000, 8s);
  }
  core->SetEventListener(nullptr);
  core->Stop(std::chrono::seconds(10));
  std::filesystem::remove_all(home);
  return 0;
}
