// The main of the core's test programs: gtest's, then out through _Exit as
// the core itself leaves. Tests leave sessions, lookups and timers to end on
// their own; at an ordinary exit those tasks still run on the runtime's
// threads while static destructors free what they use, and a program whose
// tests all passed could crash on its way out. Under ThreadSanitizer the
// program returns, so the sanitizer's exit code still tells of a race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_THREAD__)
  return rc;
#else
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(rc);
#endif
}
