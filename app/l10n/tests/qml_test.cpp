// The QML module: a headless engine binds to the L10n singleton and sees
// the texts change on a switch of language.
#include "l10n/l10n_delegate.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <memory>

namespace tarvix::l10n {
namespace {

using testing::u8;

class L10nQml : public testing::FreshLocale {};

// The object is created once, under English, and never rebuilt. The second half can therefore pass
// only if the load makes the existing bindings run again.
TEST_F(L10nQml, BindingsFollowALanguageSwitch) {
  load(Locale{"en", std::nullopt, std::nullopt});

  QQmlEngine engine;
  // The module is looked up among the resources built into the program.
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The bindings cover the kinds of access: plain properties, and method calls with a number, two
  // numbers and a name. "delete" is allowed after a dot in QML, so the property keeps its key as
  // its name.
  component.setData(R"(
    import QtQml
    import Tarvix.L10n
    QtObject {
      property string store: L10n.panelOnlineStore
      property string ago: L10n.daysAgo(21)
      property string found: L10n.panelSearchResults(3, 40)
      property string tun: L10n.hotActionLabel("view")
      property string del: L10n.delete
    }
  )", QUrl(QStringLiteral("qrc:/l10n_test.qml")));
  // The caller owns the created object. Being declared after the engine, it is destroyed before
  // it.
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  EXPECT_EQ(root->property("store").toString(), QStringLiteral("Online Store"));
  EXPECT_EQ(root->property("ago").toString(), QStringLiteral("21 days ago"));
  EXPECT_EQ(root->property("found").toString(), QStringLiteral("Found 3 / 40 records"));
  EXPECT_EQ(root->property("tun").toString(), QStringLiteral("Show/Hide"));
  EXPECT_EQ(root->property("del").toString(), QStringLiteral("Delete"));

  load(Locale{"ru", std::nullopt, std::nullopt});
  EXPECT_EQ(root->property("store").toString(), u8("Интернет-магазин"));
  // The method calls must be evaluated again too: 21 moves from the English form for other to the
  // Russian form for one.
  EXPECT_EQ(root->property("ago").toString(), u8("21 день назад"));
  EXPECT_EQ(root->property("found").toString(), u8("Найдено 3 / 40 записей"));
  EXPECT_EQ(root->property("tun").toString(), u8("Показать/Скрыть"));
  EXPECT_EQ(root->property("del").toString(), u8("Удалить"));
}

}  // namespace
}  // namespace tarvix::l10n
