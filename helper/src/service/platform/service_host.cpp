#include "service/platform/service_host.hpp"

#include <cstdio>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#include <thread>
#endif

namespace krav::helper::platform {

StatusReport status_report(ServiceState state, uint32_t exit_code) {
  using std::chrono::milliseconds;
  switch (state) {
    case ServiceState::StartPending:
      return {state, 0, 0, 1, milliseconds(10000)};
    case ServiceState::Running:
      return {state, SERVICE_ACCEPT_STOP, 0, 0, milliseconds(0)};
    case ServiceState::StopPending:
      return {state, 0, 0, 1, milliseconds(11500)};
    case ServiceState::Stopped:
      break;
  }
  return {ServiceState::Stopped, 0, exit_code, 0, milliseconds(0)};
}

uint32_t control_handler(uint32_t control, ShutdownFlag& flag) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      flag.set();
      return kNoError;
    case SERVICE_CONTROL_INTERROGATE:
      return kNoError;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

#ifdef _WIN32

int run_service(const ServiceMain&) {
  std::fputs("Error: the Windows service host is not available in this build\n", stderr);
  return 1;
}

#else

namespace {

// A foreground service: its status goes nowhere but the exit code.
class ForegroundHost final : public ServiceHost {
 public:
  ::krav::Status report(const StatusReport&) override { return {}; }
};

}  // namespace

int run_service(const ServiceMain& service_main) {
  // Blocked before any other thread exists, so every thread inherits the
  // mask and only the waiter below ever takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Never destroyed: the signal waiter may outlive service_main.
  auto* flag = new ShutdownFlag;
  std::thread([flag, stop_signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) == 0) control_handler(SERVICE_CONTROL_STOP, *flag);
    }
  }).detach();

  ForegroundHost host;
  return service_main(host, *flag);
}

#endif

}  // namespace krav::helper::platform
