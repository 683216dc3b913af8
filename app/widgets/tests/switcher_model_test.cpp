// The switchers' child list under Qt's model checker: rows come in as
// children are shown and leave one at a time as their exit ends, while the
// checker verifies every signal against the rows it sees.
#include "widgets/switcher_qml.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

struct SwitcherModelCase {
  const char* kind;
};

class SwitcherModel : public ::testing::TestWithParam<SwitcherModelCase> {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "switcher_model_test";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
    FrameClock::instance()->useManualTime();
  }
};

TEST_P(SwitcherModel, RowsFollowTheChildrenUnderTheModelChecker) {
  SwitcherStack stack;
  stack.setKind(QString::fromLatin1(GetParam().kind));
  QAbstractItemModelTester tester(&stack, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QObject first, second, third;

  stack.show(&first, QStringLiteral("a"));
  EXPECT_EQ(stack.rowCount(), 1);
  stack.show(&first, QStringLiteral("a"));  // the same child: nothing
  EXPECT_EQ(stack.rowCount(), 1);

  // Two replacements inside one transition: both leaving children stay
  // until their exits end, then leave one by one.
  stack.show(&second, QStringLiteral("b"));
  FrameClock::instance()->advance(100);
  stack.show(&third, QStringLiteral("c"));
  EXPECT_GE(stack.rowCount(), 2);
  EXPECT_TRUE(stack.running());
  for (int i = 0; i < 10 && stack.running(); ++i) FrameClock::instance()->advance(100);
  EXPECT_FALSE(stack.running());
  EXPECT_EQ(stack.rowCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SwitcherModel,
                         ::testing::Values(SwitcherModelCase{"fadeThrough"}, SwitcherModelCase{"pop"},
                                           SwitcherModelCase{"end"}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace tarvix::widgets
