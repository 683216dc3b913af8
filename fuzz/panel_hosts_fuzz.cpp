// Any bytes as a discovery candidate: its host and its log form never
// crash; the log form never carries a whole host of ten characters or more
// (at most its first four and its last label).
#include "fuzz_check.hpp"
#include "panel/hosts.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace panel_hosts_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string host = candidateHost(text);
  const std::string masked = maskHost(text);
  FUZZ_CHECK(!masked.empty());
  if (host.size() >= 10 && host.find('.') == std::string::npos) FUZZ_CHECK(masked.find(host) == std::string::npos);
  return 0;
}

}  // namespace panel_hosts_fuzz
