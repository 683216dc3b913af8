// Shared bits of the localisation tests: readable QStrings in failures, one
// QCoreApplication, and a fixture that starts from the state at launch.
#pragma once

#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tarvix::l10n::testing {

inline QString u8(const char* text) { return QString::fromUtf8(text); }

inline Locale loc(const char* language, const char* country = nullptr) {
  Locale l{language, std::nullopt, std::nullopt};
  if (country) l.country = country;
  return l;
}

inline void ensureApp() {
  static int argc = 1;
  static char name[] = "tarvix_l10n_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Every test begins as the process does: no locale loaded, no lookup.
class FreshLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    resetLoading();
  }
  void TearDown() override { resetLoading(); }
};

}  // namespace tarvix::l10n::testing
