// The runner of the landing pages' Qt Quick Test cases: the modules from
// their static plugins and `LandingTesting` (Tarvix.Testing.Landing): the
// landing settings over a memory store whose writes can be made to fail,
// whether the proxy runs, and the profile applications asked for.
#include "testing/quick_tests.hpp"
#include "foundation/json.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/landing/landing_qml.hpp"
#include "state/secret_store.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QObject>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_landing {

namespace st = tarvix::state;
namespace lp = tarvix::pages::landing;

// Only writes can be made to fail; reads and removals still reach the inner store. A refused write
// returns before touching it, so the value stored earlier stays readable.
class FlakyStore final : public st::SecretStore {
 public:
  bool failWrites = false;
  // Public so that the fixture can seed and inspect the stored value directly, whatever failWrites
  // says.
  st::MemorySecretStore inner;
  krav::Result<std::optional<tarvix::foundation::Secret>> read(std::string_view key) override { return inner.read(key); }
  krav::Status write(std::string_view key, const tarvix::foundation::Secret& value) override {
    if (failWrites) return krav::Error::New("keyring locked");
    return inner.write(key, value);
  }
  krav::Status remove(std::string_view key) override { return inner.remove(key); }
};

class LandingTesting : public QObject {
  Q_OBJECT
  Q_PROPERTY(int applies READ applies NOTIFY changed)
 public:
  LandingTesting() { install(); }
  int applies() const { return applies_; }
  // Forgets the record (as a new process) and stores the JSON given.
  Q_INVOKABLE void reset(const QString& stored) {
    // Assigned in place: the installed services point at this very object, so its address must not
    // change between cases.
    settings_ = {};
    store_.failWrites = false;
    started_ = false;
    applies_ = 0;
    if (!stored.isEmpty())
      (void)store_.inner.write(tarvix::profiles::kLandingSettingsKey, tarvix::foundation::Secret(stored.toStdString()));
    else
      (void)store_.inner.remove(tarvix::profiles::kLandingSettingsKey);
    // The counter went back to 0, so QML bindings on applies have to be told.
    emit changed();
  }
  Q_INVOKABLE void setStarted(bool on) { started_ = on; }
  Q_INVOKABLE void failWrites(bool on) { store_.failWrites = on; }
  // An empty string stands both for nothing stored and for a failed read.
  Q_INVOKABLE QString stored() {
    auto v = store_.inner.read(tarvix::profiles::kLandingSettingsKey);
    return v && *v ? QString::fromStdString((*v)->reveal()) : QString();
  }

 signals:
  void changed();

 private:
  void install() {
    lp::setLandingServices(lp::LandingServices{
        .settings = &settings_,
        .store = &store_,
        .isStarted = [this] { return started_; },
        .forceApply = [this]() -> QCoro::Task<void> {
          // Requests made while stopped are not counted, but changed is emitted either way, so a
          // test cannot take the signal alone as proof of an application.
          if (started_) ++applies_;
          emit changed();
          co_return;
        },
    });
  }
  tarvix::profiles::LandingSettings settings_;
  FlakyStore store_;
  bool started_ = false;
  int applies_ = 0;
};

class LandingTestSetup : public QObject {
  Q_OBJECT

 public slots:
  // Qt Quick Test calls this once per QML test file. The statics make all calls share one
  // scheduler and one fixture, so state left by one file is still there in the next until reset is
  // called.
  void qmlEngineAvailable(QQmlEngine* engine) {
    static st::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    // Constructing it installs the landing services, so they are in place before the file's QML
    // creates a page. It is never deleted and therefore outlives the engines that refer to it.
    static LandingTesting* testing = new LandingTesting;
    qmlRegisterSingletonInstance("Tarvix.Testing.Landing", 1, 0, "LandingTesting", testing);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_pages_landing

TARVIX_QUICK_TEST_SETUP(pages_landing, tarvix_quick_pages_landing::LandingTestSetup)

#include "landing_quick.moc"
