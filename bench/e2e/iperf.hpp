// iperf3 as the whole-path comparisons run it: one client run, its JSON
// report read into the rate of received data.
#pragma once

#include "common/json.hpp"
#include "testing/http_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace krav::e2e {

using testsupport::RunCommand;

struct Rate {
  double bitsPerSecond = 0;
  double packetsPerSecond = 0;
  double lostPercent = 0;
  double sentBitsPerSecond = 0;  // UDP: what the client sent
  int64_t outOfOrder = -1;  // datagrams that came out of order; -1 when not reported
};

// One iperf3 client run against host:port; none when it failed. extra:
// further client options (" -R": the server sends); bitrate: UDP's offered
// rate ("0": as fast as the client can).
inline std::optional<Rate> Iperf(const std::string& host, uint16_t port, int seconds, bool udp, int length,
                                 const std::string& prefix = "", const std::string& extra = "",
                                 const std::string& bitrate = "0") {
  std::string cmd = fmt::format("{}iperf3 -J -c {} -p {} -t {}{}", prefix, host, port, seconds, extra);
  if (udp) cmd += fmt::format(" -u -b {} -l {}", bitrate, length);
  auto r = RunCommand(cmd, seconds + 30);
  if (std::getenv("E2E_VERBOSE")) std::fprintf(stderr, "%s: exit %d\n%s\n", cmd.c_str(), r.exitCode, r.out.c_str());
  auto v = json::Parse(r.out);
  if (r.exitCode != 0 || !v.ok() || !v->is_object()) return std::nullopt;
  const auto* end = v->as_object().if_contains("end");
  if (!end || !end->is_object()) return std::nullopt;
  Rate rate;
  if (udp) {
    const auto* sum = end->as_object().if_contains("sum");
    if (!sum) return std::nullopt;
    const auto& s = sum->as_object();
    double secs = s.at("seconds").to_number<double>();
    double packets = s.at("packets").to_number<double>() - s.at("lost_packets").to_number<double>();
    rate.packetsPerSecond = secs > 0 ? packets / secs : 0;
    rate.bitsPerSecond = s.at("bits_per_second").to_number<double>() * (1 - s.at("lost_percent").to_number<double>() / 100);
    rate.lostPercent = s.at("lost_percent").to_number<double>();
    // iperf3 3.10 on reports what was sent apart; before, the sum is the sender's.
    const auto* sent = end->as_object().if_contains("sum_sent");
    rate.sentBitsPerSecond =
        (sent && sent->is_object() ? sent->as_object() : s).at("bits_per_second").to_number<double>();
    // Counted per stream (the sum leaves it out).
    if (const auto* streams = end->as_object().if_contains("streams"); streams && streams->is_array()) {
      for (const auto& stream : streams->as_array()) {
        const auto* udpStream = stream.is_object() ? stream.as_object().if_contains("udp") : nullptr;
        const auto* ooo = udpStream && udpStream->is_object() ? udpStream->as_object().if_contains("out_of_order") : nullptr;
        if (ooo) rate.outOfOrder = std::max<int64_t>(rate.outOfOrder, 0) + ooo->to_number<int64_t>();
      }
    }
  } else {
    const auto* sum = end->as_object().if_contains("sum_received");
    if (!sum) return std::nullopt;
    rate.bitsPerSecond = sum->as_object().at("bits_per_second").to_number<double>();
  }
  return rate;
}

}  // namespace krav::e2e
