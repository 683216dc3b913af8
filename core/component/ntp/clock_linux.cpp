/*
 * Sets the realtime clock of Linux from a time point split into seconds and leftover nanoseconds,
 * through one shared instance. A refusal by the kernel, such as EPERM without the needed
 * privilege, is returned as an error.
 */
#include "component/ntp/ntp.hpp"

#include "net/socket/socket_core.hpp"

#include <cerrno>
#include <ctime>

namespace krav::component::ntp {

namespace {

class LinuxSystemClock final : public SystemClock {
 public:
  Error SetSystemTime(SystemTime t) override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return net::socket::SysError(errno);
    return Error();
  }
};

}  // namespace

SystemClockPtr PlatformSystemClock() {
  static const SystemClockPtr clock = std::make_shared<LinuxSystemClock>();
  return clock;
}

}  // namespace krav::component::ntp
