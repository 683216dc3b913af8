// Test support: the KravCore executable the tests start. KRAV_CORE_UNDER_TEST
// points them at another build, so a regression test can be seen failing on
// an older core.
#pragma once

#include <cstdlib>
#include <string>

namespace krav::testsupport {

#ifdef KRAV_CORE_PATH
inline std::string CoreUnderTest() {
  const char* other = std::getenv("KRAV_CORE_UNDER_TEST");
  return other && *other ? other : KRAV_CORE_PATH;
}
#endif

}  // namespace krav::testsupport
