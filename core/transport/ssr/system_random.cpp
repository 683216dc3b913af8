// The system's sources for the plug-ins: the cryptographic random source,
// a per-thread ordinary generator and the corrected clock.
#include "component/ntp/ntp.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/ssr/tools.hpp"

#include <chrono>
#include <random>
#include <stdexcept>

namespace krav::transport::ssr::tools {

namespace {

class systemRandom final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    if (!shadowsocks::RandomFill(out)) throw std::runtime_error("random source failed");
  }
  uint64_t Uint64() override {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
  }
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(component::ntp::Now().time_since_epoch()).count();
  }
};

}  // namespace

RandomPtr SystemRandom() {
  static const RandomPtr r = std::make_shared<systemRandom>();
  return r;
}

}  // namespace krav::transport::ssr::tools
