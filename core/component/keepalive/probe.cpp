/*
 * Tries the options on one scratch socket, or takes the platform's version answer if that socket
 * cannot be opened. A separate pure function maps Windows version numbers to the same flags.
 */
#include "component/keepalive/probe.hpp"

namespace krav::component::keepalive {

Capabilities ProbeKeepAlive(ProbePlatform& platform) {
  auto fd = platform.OpenProbeSocket();
  if (!fd.ok()) return platform.ByVersion();
  Capabilities caps;
  caps.Idle = !platform.OptionUnsupported(*fd, KeepAliveOption::Idle);
  caps.Interval = !platform.OptionUnsupported(*fd, KeepAliveOption::Interval);
  caps.Count = !platform.OptionUnsupported(*fd, KeepAliveOption::Count);
  platform.CloseProbeSocket(*fd);
  return caps;
}

Capabilities CapabilitiesForWindowsVersion(uint32_t major, uint32_t build) {
  Capabilities caps;
  // Build 16000 of major 10, for example, gives Count but neither Idle nor Interval.
  caps.Idle = caps.Interval = major >= 10 && build >= 16299;
  caps.Count = major >= 10 && build >= 15063;
  return caps;
}

}  // namespace krav::component::keepalive
