// The runner of the Resources page's Qt Quick Test cases: a container, a
// home folder of the run's own and a scripted core (Tarvix.Testing/
// ResourcesProbe sets its answer and counts the requests).
#include "testing/quick_tests.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/resources/resources_qml.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_resources {

class ResourcesProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString answer MEMBER answer)
  Q_PROPERTY(int requests MEMBER requests)
 public:
  // Fills the hub that GeoDataModel reads its container from when QML creates it, so the probe has
  // to exist before the page does. The lambdas hold this, so it must also stay alive while the hub
  // is used.
  explicit ResourcesProbe(tarvix::state::Container& c) : c_(c) {
    auto& hub = tarvix::pages::resources::ResourcesHub::instance();
    hub.container = &c;
    hub.homeDir = [this] { return home.path().toStdString(); };
    // Finishes without waiting. An empty answer makes the model's sync succeed; a text such as "no
    // route" comes back as its failure.
    hub.updateGeoData = [this](tarvix::foundation::UpdateGeoDataParams) -> QCoro::Task<krav::Result<std::string>> {
      ++requests;
      co_return answer.toStdString();
    };
  }
  QString answer;
  int requests = 0;
  // Starts empty, so the rows show no file information until a file is put there.
  QTemporaryDir home;
  // Reads the container, not the model, so a case can check what edit() really stored. A key other
  // than the first three gives the asn location.
  Q_INVOKABLE QString storedUrl(const QString& key) const {
    const auto u = c_.read(tarvix::state::patchVortaConfigProvider).geoXUrl;
    if (key == "geoip") return QString::fromStdString(u.geoip);
    if (key == "geosite") return QString::fromStdString(u.geosite);
    if (key == "mmdb") return QString::fromStdString(u.mmdb);
    return QString::fromStdString(u.asn);
  }

 private:
  tarvix::state::Container& c_;
};

class ResourcesTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Static, because GlobalState is given only the raw pointer.
    static auto scheduler = tarvix::state::makeQtScheduler();
    static tarvix::state::Container container({}, scheduler);
    tarvix::widgets::GlobalState::instance(scheduler.get());
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Registered here, before the test files load, so that their import of Tarvix.Testing
    // resolves.
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "ResourcesProbe", new ResourcesProbe(container));
  }
};

}  // namespace tarvix_quick_resources

TARVIX_QUICK_TEST_SETUP(pages_resources, tarvix_quick_resources::ResourcesTestSetup)

#include "resources_quick.moc"
