// Forced into every test program of a KRAV_STRESS_ONLY tree (the
// ThreadSanitizer stage, which runs only the tests matching "*Stress*").
// The test files there still hold their other tests; with this, a test is
// registered only when its suite's or its own name contains "Stress", and
// the class of every test has internal linkage, so the bodies nothing
// registers are dropped before code generation (they are still parsed and
// checked). The test programs' objects then take a quarter less compiler
// time under ThreadSanitizer. The Stress tests themselves are gtest's own:
// the same fixture, body and registration.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace krav::stress_only {

constexpr bool Runs(std::string_view suite, std::string_view name) {
  return suite.find("Stress") != std::string_view::npos || name.find("Stress") != std::string_view::npos;
}

// What TEST and TEST_F register (gtest's GTEST_TEST_), for tests that run.
template <class Test, class Fixture, bool Run>
::testing::TestInfo* Register(const char* suite, const char* name, const char* file, int line,
                              ::testing::internal::TypeId fixture_id) {
  if constexpr (Run) {
    return ::testing::internal::MakeAndRegisterTestInfo(
        suite, name, nullptr, nullptr, ::testing::internal::CodeLocation(file, line), fixture_id,
        ::testing::internal::SuiteApiResolver<Fixture>::GetSetUpCaseOrSuite(file, line),
        ::testing::internal::SuiteApiResolver<Fixture>::GetTearDownCaseOrSuite(file, line),
        new ::testing::internal::TestFactoryImpl<Test>);
  } else {
    return nullptr;
  }
}

// What TEST_P registers, for tests that run. A suite left without tests is
// marked so that its INSTANTIATE_TEST_SUITE_P is no failure.
template <class Test, class Fixture, bool Run>
int AddPattern(const char* suite, const char* name, const char* file, int line) {
  if constexpr (Run) {
    ::testing::UnitTest::GetInstance()
        ->parameterized_test_registry()
        .GetTestSuitePatternHolder<Fixture>(suite, ::testing::internal::CodeLocation(file, line))
        ->AddTestPattern(suite, name, new ::testing::internal::TestMetaFactory<Test>(),
                         ::testing::internal::CodeLocation(file, line));
  } else {
    ::testing::internal::MarkAsIgnored ignored(suite);
  }
  return 0;
}

}  // namespace krav::stress_only

#undef GTEST_TEST_
#define GTEST_TEST_(test_suite_name, test_name, parent_class, parent_id)                              \
  namespace {                                                                                         \
  class GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) : public parent_class {                    \
   public:                                                                                            \
    [[maybe_unused]] void TestBody() override;                                                        \
  };                                                                                                  \
  [[maybe_unused]] ::testing::TestInfo* const GTEST_CONCAT_TOKEN_(                                    \
      krav_stress_only_, GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)) =                        \
      ::krav::stress_only::Register<GTEST_TEST_CLASS_NAME_(test_suite_name, test_name), parent_class, \
                                    ::krav::stress_only::Runs(#test_suite_name, #test_name)>(         \
          #test_suite_name, #test_name, __FILE__, __LINE__, (parent_id));                             \
  }                                                                                                   \
  void GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)::TestBody()

#undef TEST_P
#define TEST_P(test_suite_name, test_name)                                                             \
  namespace {                                                                                          \
  class GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) : public test_suite_name {                  \
   public:                                                                                             \
    [[maybe_unused]] void TestBody() override;                                                         \
  };                                                                                                   \
  [[maybe_unused]] const int GTEST_CONCAT_TOKEN_(krav_stress_only_,                                    \
                                                 GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)) = \
      ::krav::stress_only::AddPattern<GTEST_TEST_CLASS_NAME_(test_suite_name, test_name),              \
                                      test_suite_name,                                                 \
                                      ::krav::stress_only::Runs(#test_suite_name, #test_name)>(        \
          #test_suite_name, #test_name, __FILE__, __LINE__);                                           \
  }                                                                                                    \
  void GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)::TestBody()
