// The corrected clock for the fuzz build: the system's (the NTP service and
// its dialing stay out of the fuzz build).
#include "component/ntp/ntp.hpp"

namespace krav::component::ntp {

SystemTime Now() { return std::chrono::system_clock::now(); }

}  // namespace krav::component::ntp
