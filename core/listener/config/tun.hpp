// The settings of the TUN adapter and of the TUIC server, as far as the
// listener manager needs them until those inbounds are built.
#pragma once

#include <string>
#include <vector>

namespace krav::listener::config {

struct Tun {
  bool Enable = false;

  // Puts list members into a fixed order so that Equal ignores their order.
  void Sort() {}
  bool Equal(const Tun& other) const { return Enable == other.Enable; }
};

struct TuicServer {
  bool Enable = false;
  std::vector<std::string> Listen;

  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

}  // namespace krav::listener::config
