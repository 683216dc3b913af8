// The runner of the profiles pages' Qt Quick Test cases: the modules from
// their static plugins, the page's services over a profiles service with
// a scripted download (no database, no core), and Tarvix.Testing/
// ProfilesTesting to set the list and read what the page did.
#include "testing/quick_tests.hpp"
#include "core/tests/core_testing.hpp"
#include "pages/profiles/page_services.hpp"
#include "profiles/tests/profiles_testing.hpp"
#include "state/settings_notifiers.hpp"
#include "l10n/l10n_delegate.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_profiles {

namespace t = tarvix;
namespace f = tarvix::foundation;

class ProfilesTesting : public QObject {
  Q_OBJECT
 public:
  ProfilesTesting() {
    controller = std::make_unique<t::core::CoreController>(h.services, services, t::core::testing::realCoreOptions());
    codec = std::make_unique<t::profiles::DataCodec>([] { return std::optional<t::profiles::DataCodec::Key>(); });
    profiles = std::make_unique<t::profiles::Profiles>(t::profiles::ProfileServices{
        h.container, *controller, *codec, h.paths, h.logger, fetcher, nullptr, [] {}, [] {}});
    auto s = std::make_shared<t::pages::profiles::ProfilesPageServices>();
    s->profiles = profiles.get();
    s->core = controller.get();
    s->codec = codec.get();
    s->paths = &h.paths;
    s->controllerSafeRun = [](std::function<QCoro::Task<krav::Status>()> task,
                              std::optional<f::LoadingTag>) -> QCoro::Task<bool> {
      auto run = task();
      krav::Status st = co_await std::move(run);
      co_return bool(st);
    };
    s->notifyMessage = [this](const std::string& text) { messages.push_back(QString::fromStdString(text)); };
    t::pages::profiles::ProfilesPageHub::instance().setContainer(&h.container);
    t::pages::profiles::ProfilesPageHub::instance().install(s);
  }

  // [{ id, label, url }] as the stored list.
  Q_INVOKABLE void setProfiles(const QVariantList& list) {
    std::vector<f::Profile> out;
    for (const auto& v : list) {
      const auto m = v.toMap();
      f::Profile p;
      p.id = m.value("id").toString().toLongLong();
      p.label = m.value("label").toString().toStdString();
      p.url = m.value("url").toString().toStdString();
      p.autoUpdateDuration = std::chrono::hours(24);
      if (m.contains("minutesAgo"))
        p.lastUpdateDate = f::DateTime::fromMicros(f::DateTime::now().micros() - m.value("minutesAgo").toLongLong() * 60'000'000);
      out.push_back(p);
    }
    h.container.notifier(t::state::profilesProvider).setState(out);
  }
  // The profile also in the database, so the rules linked to it stay.
  Q_INVOKABLE bool storeProfile(const QString& id, const QString& label) {
    f::Profile p;
    p.id = id.toLongLong();
    p.label = label.toStdString();
    p.autoUpdateDuration = std::chrono::hours(24);
    return db->profilesDao().putProfile(p).get().ok();
  }
  // A rule added to the stored profile, written before the page reads it.
  Q_INVOKABLE bool storeAddedRule(const QString& profileId, const QString& ruleId, const QString& value) {
    f::Rule r;
    r.id = ruleId.toLongLong();
    r.value = value.toStdString();
    return db->rulesDao().putProfileAddedRule(profileId.toLongLong(), r).get().ok();
  }
  // The stored profile's mode and script ("standard|<id>").
  Q_INVOKABLE QString profileOverride(const QString& id) const {
    for (const auto& p : h.container.read(t::state::profilesProvider))
      if (QString::number(p.id) == id)
        return QString(p.overwriteType == f::OverwriteType::script ? "script" : "standard") + "|" +
               (p.scriptId ? QString::number(*p.scriptId) : QString());
    return {};
  }
  Q_INVOKABLE QStringList storedIds() const {
    QStringList out;
    for (const auto& p : h.container.read(t::state::profilesProvider)) out.push_back(QString::number(p.id));
    return out;
  }
  Q_INVOKABLE QString currentId() const {
    auto id = h.container.read(t::state::currentProfileIdProvider);
    return id ? QString::number(*id) : QString();
  }
  // The downloads answer with this failure; none: an empty success.
  Q_INVOKABLE void failDownloads(const QString& text) { fetcher.response = krav::Error::New(text.toStdString()); }
  Q_INVOKABLE int downloads() const { return static_cast<int>(fetcher.urls.size()); }
  Q_INVOKABLE QStringList messagesShown() const { return messages; }
  // A plain profile file (the codec passes unmarked bytes as they are).
  Q_INVOKABLE void writeProfileFile(const QString& id, const QString& text) {
    (void)t::profiles::writeFileAtomically(*h.paths.profilePath(id.toLongLong()), text.toStdString());
  }

  // The rules and scripts the pages read live in a database of the test's own.
  krav::testsupport::TempDir dbDir{"tarvix-profiles-qml-db"};
  std::unique_ptr<t::database::AppDatabase> db = std::make_unique<t::database::AppDatabase>(
      [p = (dbDir / "database.sqlite").string()] { return krav::Result<std::string>(p); });
  mutable t::core::testing::Harness h{false, {t::state::appDatabaseProvider.overrideWithValue(db.get())}};
  t::core::FixedServiceManager services;
  std::unique_ptr<t::core::CoreController> controller;
  std::unique_ptr<t::profiles::DataCodec> codec;
  t::profiles::testing::ScriptedFetcher fetcher;
  std::unique_ptr<t::profiles::Profiles> profiles;
  QStringList messages;
};

class ProfilesTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static t::state::ManualScheduler scheduler;
    t::widgets::GlobalState::instance(&scheduler);
    static ProfilesTesting testing;
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "ProfilesTesting", &testing);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The pages' texts looked up by key (L10n.message) need the table.
    t::l10n::load({"en", std::nullopt, std::nullopt});
  }
};

}  // namespace tarvix_quick_pages_profiles

TARVIX_QUICK_TEST_SETUP(pages_profiles, tarvix_quick_pages_profiles::ProfilesTestSetup)

#include "profiles_quick.moc"
