// The runner of the providers page's Qt Quick Test cases: the modules from
// their static plugins, and a Fixture holding the providers and recording
// the actions the page starts.
#include "testing/quick_tests.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/connections/page_services.hpp"
#include "state/families.hpp"
#include "state/runtime.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_providers {

namespace f = tarvix::foundation;
namespace pc = tarvix::pages::connections;

// Stands in for the app behind the page: it owns the container the model reads and installs
// services that only note their calls, which QML reads back through the calls property.
class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls READ calls NOTIFY changed)
 public:
  explicit Fixture(tarvix::state::ManualScheduler& s)
      : container_({}, std::shared_ptr<tarvix::state::Scheduler>(&s, [](auto*) {})) {
    auto svc = std::make_shared<pc::ConnectionsPageServices>();
    svc->container = &container_;
    svc->scheduler = &s;
    svc->syncProvider = [this](f::ExternalProvider p) -> QCoro::Task<void> {
      record("sync " + p.name);
      co_return;
    };
    svc->uploadProvider = [this](f::ExternalProvider p) -> QCoro::Task<void> {
      record("upload " + p.name);
      co_return;
    };
    svc->updateAllProviders = [this]() -> QCoro::Task<void> {
      record("update all");
      // Reports one failure through the hub, so a single updateAll call also exercises the way to
      // the failures signal.
      pc::PagesHub::instance().showFailures({{"rules-b", "404 Not Found"}});
      co_return;
    };
    pc::PagesHub::instance().install(svc);
  }
  QStringList calls() const { return calls_; }

  // [{ name, type, vehicleType, count, updatedSecondsAgo }]
  Q_INVOKABLE void setProviders(const QVariantList& list) {
    std::vector<f::ExternalProvider> out;
    for (const auto& v : list) {
      // A key missing from the map gives an empty string or 0.
      const auto m = v.toMap();
      f::ExternalProvider p;
      p.name = m.value("name").toString().toStdString();
      p.type = m.value("type").toString().toStdString();
      p.vehicleType = m.value("vehicleType").toString().toStdString();
      p.count = m.value("count").toLongLong();
      // Without this key updateAt keeps its default. A value of 300 puts the update 300'000'000
      // micros, five minutes, before now.
      if (m.contains("updatedSecondsAgo"))
        p.updateAt = f::DateTime::fromMicros(f::DateTime::now().micros() - m.value("updatedSecondsAgo").toLongLong() * 1'000'000);
      p.path = "providers/" + p.name;
      out.push_back(std::move(p));
    }
    container_.notifier(tarvix::state::providersProvider).setState(std::move(out));
  }
  // The key must be built as the model builds it, prefix included, or the row's flag won't change.
  Q_INVOKABLE void setUpdating(const QString& name, bool on) {
    container_.notifier(tarvix::state::isUpdatingProvider("provider_" + name.toStdString())).setState(on);
  }

 signals:
  void changed();

 private:
  void record(const std::string& call) {
    calls_ << QString::fromStdString(call);
    // Without the signal, QML bindings on calls would keep the old list.
    emit changed();
  }
  tarvix::state::Container container_;
  QStringList calls_;
};

class ProvidersTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Static and declared before the fixture: the fixture holds a pointer to it, and statics are
    // destroyed in reverse order.
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    tarvix::l10n::load({"en", std::nullopt, std::nullopt});
    static Fixture fixture(scheduler);
    engine->rootContext()->setContextProperty(QStringLiteral("Fixture"), &fixture);
  }
};

}  // namespace tarvix_quick_pages_providers

TARVIX_QUICK_TEST_SETUP(pages_providers, tarvix_quick_pages_providers::ProvidersTestSetup)

#include "providers_quick.moc"
