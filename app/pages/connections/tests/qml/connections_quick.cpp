// The runner of the connections and requests pages' Qt Quick Test cases:
// the modules from their static plugins, and a Fixture standing in for the
// core (its connections, the request events, the test clock).
#include "testing/quick_tests.hpp"
#include "core/timing.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/connections/page_services.hpp"
#include "state/runtime.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_connections {

namespace f = tarvix::foundation;
namespace pc = tarvix::pages::connections;
namespace actions = tarvix::pages::actions;

// The services' lambdas and the QML test cases work on the same object: the cases fill core_, move
// the time and set failing, then read back asks and closed. One changed signal serves all three
// properties, so a binding may be evaluated again although its own value stayed the same.
class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(int asks READ asks NOTIFY changed)
  Q_PROPERTY(QStringList closed READ closed NOTIFY changed)
  Q_PROPERTY(bool failing MEMBER failing_ NOTIFY changed)
 public:
  // The scheduler is only referred to and must outlive the fixture. The container and the
  // throttler run on the same one, so a single advance() moves both.
  explicit Fixture(tarvix::state::ManualScheduler& s) : s_(s), container_({}, shared(s)), throttler_(s) {
    auto svc = std::make_shared<pc::ConnectionsPageServices>();
    svc->container = &container_;
    svc->scheduler = &s_;
    svc->throttler = &throttler_;
    svc->refresh = [this](actions::ConnectionsPage page) -> QCoro::Task<krav::Status> {
      // Counted and announced before the failure check, so a case sees failed asks too.
      ++asks_;
      emit changed();
      if (failing_) co_return krav::Error::New("core not connected");
      publish(page);
      co_return krav::Status{};
    };
    svc->close = [this](actions::ConnectionsPage page, std::string id) -> QCoro::Task<krav::Status> {
      closed_ << QString::fromStdString(id);
      std::erase_if(core_, [&](const auto& t) { return t.id == id; });
      emit changed();
      publish(page);
      co_return krav::Status{};
    };
    svc->closeAll = [this](actions::ConnectionsPage page) -> QCoro::Task<krav::Status> {
      // The ids are noted before the list is cleared, one entry per connection.
      for (const auto& t : core_) closed_ << QString::fromStdString(t.id);
      core_.clear();
      emit changed();
      publish(page);
      co_return krav::Status{};
    };
    pc::PagesHub::instance().install(svc);
  }
  int asks() const { return asks_; }
  QStringList closed() const { return closed_; }

  Q_INVOKABLE void addConnection(const QString& id, const QString& host, const QString& ip, const QString& process,
                                 const QStringList& chains) {
    // Changes only the core's list; the page shows the record after its next refresh.
    core_.push_back(make(id, host, ip, process, chains));
  }
  Q_INVOKABLE void addRequest(const QString& id, const QString& host) {
    // Goes straight into the container's request buffer, so the page gets it through the throttle
    // and no refresh is asked for.
    container_.notifier(tarvix::state::requestsProvider).appendBounded(make(id, host, "10.0.0.1", "", {"DIRECT"}));
  }
  Q_INVOKABLE void advance(int ms) { s_.advance(std::chrono::milliseconds(ms)); }

 signals:
  void changed();

 private:
  static std::shared_ptr<tarvix::state::Scheduler> shared(tarvix::state::ManualScheduler& s) {
    // The container wants a shared pointer, but the scheduler is a static object of the setup
    // below. The empty deleter keeps the last owner from deleting it.
    return std::shared_ptr<tarvix::state::Scheduler>(&s, [](auto*) {});
  }
  static f::TrackerInfo make(const QString& id, const QString& host, const QString& ip, const QString& process,
                             const QStringList& chains) {
    f::TrackerInfo t;
    t.id = id.toStdString();
    t.start = f::DateTime::now();
    t.metadata.network = "tcp";
    t.metadata.host = host.toStdString();
    t.metadata.destinationIP = ip.toStdString();
    t.metadata.destinationPort = "443";
    t.metadata.process = process.toStdString();
    for (const auto& c : chains) t.chains.push_back(c.toStdString());
    return t;
  }
  void publish(actions::ConnectionsPage& page) {
    // The page's own query and auto-scroll switch are kept; only the records are replaced.
    auto v = page.current();
    v.trackerInfos = core_;
    page.publish(std::move(v));
  }
  tarvix::state::ManualScheduler& s_;
  tarvix::state::Container container_;
  tarvix::core::Throttler throttler_;
  std::vector<f::TrackerInfo> core_;
  QStringList closed_;
  int asks_ = 0;
  bool failing_ = false;
};

class ConnectionsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The statics are made on the first call and kept for later ones, so connections and counts
    // carry over if another engine arrives.
    static tarvix::state::ManualScheduler scheduler;
    // The global state is given the manual scheduler before the fixture exists, so both follow the
    // same test time.
    tarvix::widgets::GlobalState::instance(&scheduler);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    tarvix::l10n::load({"en", std::nullopt, std::nullopt});
    // Made after the scheduler and therefore destroyed before it, as its reference requires.
    static Fixture fixture(scheduler);
    engine->rootContext()->setContextProperty(QStringLiteral("Fixture"), &fixture);
  }
};

}  // namespace tarvix_quick_pages_connections

TARVIX_QUICK_TEST_SETUP(pages_connections, tarvix_quick_pages_connections::ConnectionsTestSetup)

#include "connections_quick.moc"
