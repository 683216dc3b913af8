// The fuzz build has no system sources: ShadowsocksR's plug-ins draw from
// this fixed source, so a crash replays.
#include "transport/ssr/tools.hpp"

#include <memory>

namespace krav::transport::ssr::tools {

namespace {

class fixedRandom final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = uint8_t(n_++);
  }
  uint64_t Uint64() override { return ++k_ * 0x9E3779B97F4A7C15ULL; }
  int64_t Now() override { return 1700000000; }

 private:
  uint64_t n_ = 0, k_ = 0;
};

}  // namespace

RandomPtr SystemRandom() { return std::make_shared<fixedRandom>(); }

}  // namespace krav::transport::ssr::tools
