// The descriptor limits of the hostile-client tests: raised for the test's
// own many clients, lowered for a core it starts (a child inherits it).
#pragma once

#include <sys/resource.h>

#include <functional>

namespace krav::bridge::testing_limits {

// RLIMIT_NOFILE of this process at least n; false when the hard limit is lower.
inline bool RaiseDescriptorLimit(rlim_t n) {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_max < n) return false;
  if (fds.rlim_cur >= n) return true;
  fds.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &fds) == 0;
}

// Runs start (which starts a core) with RLIMIT_NOFILE lowered to n, then puts
// this process's limit back; false when the limit could not be changed.
inline bool WithDescriptorLimit(rlim_t n, const std::function<void()>& start) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
  rlimit low = saved;
  low.rlim_cur = n;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  start();
  return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

}  // namespace krav::bridge::testing_limits
