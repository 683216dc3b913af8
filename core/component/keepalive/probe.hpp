// The one-time probe of which keep-alive options the TCP stack takes.
//
// Windows added TCP_KEEPIDLE/TCP_KEEPINTVL and TCP_KEEPCNT in later
// builds of version 10, so the probe tries them on a scratch socket and,
// when no socket can be made, goes by the version. The system side sits
// behind ProbePlatform; Linux has all three options.
#pragma once

#include "common/result.hpp"

#include <cstdint>

namespace krav::component::keepalive {

struct Capabilities {
  bool Idle = false;
  bool Interval = false;
  bool Count = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

enum class KeepAliveOption { Idle, Interval, Count };

class ProbePlatform {
 public:
  virtual ~ProbePlatform() = default;
  // An IPv4 TCP socket that child processes do not inherit.
  virtual Result<int> OpenProbeSocket() = 0;
  // Sets the option to 1 at level TCP; true only when the system says it
  // does not know the option (any other failure counts as supported).
  virtual bool OptionUnsupported(int fd, KeepAliveOption option) = 0;
  virtual void CloseProbeSocket(int fd) = 0;
  // What the system's version promises, for when no socket can be made.
  virtual Capabilities ByVersion() = 0;
};

Capabilities ProbeKeepAlive(ProbePlatform& platform);

// Idle and interval from 10.0 build 16299, count from build 15063.
Capabilities CapabilitiesForWindowsVersion(uint32_t major, uint32_t build);

// The platform of this build.
ProbePlatform& SystemProbePlatform();

}  // namespace krav::component::keepalive
