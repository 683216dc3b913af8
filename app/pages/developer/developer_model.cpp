/*
 * Backs the developer page with a list of tools, each row a key with a translated title, and runs
 * the tool whose key is passed in. Simple tools act directly on the container or show a message;
 * the others start coroutines that the shell has put into the shared hub. Those run detached, so
 * starting one says nothing about its outcome. The hub's container is read once, when the model is
 * built, so it must be set before that. The developer-mode switch is stored in the app settings,
 * and its change signal comes back through a subscription to them.
 */
#include "core/coro.hpp"
#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/developer/developer_qml.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

namespace tarvix::pages::developer {

namespace f = foundation;

namespace {

// Encodes one code point in one to three bytes, so cp must not exceed U+FFFF. For example U+4E00
// becomes E4 B8 80: the top four bits go into the first byte and six bits into each of the others.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

QString message(const std::string& key) { return l10n::appL10n().message(QString::fromStdString(key)); }

}  // namespace

DeveloperHub& DeveloperHub::instance() {
  static DeveloperHub hub;
  return hub;
}

std::string randomTestText(std::mt19937_64& rng) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<int> extra(0, 180);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
  std::uniform_int_distribution<char32_t> ideograph(0x4E00, 0x9FA5);
  // The length counts characters, not bytes. A letter takes one byte and an ideograph three, so
  // the text is between 20 and 600 bytes long.
  const int length = 20 + extra(rng);
  std::string out;
  for (int i = 0; i < length; ++i) {
    if (coin(rng) == 0) out += kLetters[letter(rng)];
    else appendUtf8(out, ideograph(rng));
  }
  return out;
}

void fillTestLogs(state::Container& c) {
  // Seeded once per flood, so the texts differ from run to run; the running number in front shows
  // the order and any entries that are gone.
  std::mt19937_64 rng{std::random_device{}()};
  auto& logs = c.notifier(state::logsProvider);
  for (int n = 0; n < 1000; ++n) {
    f::Log entry;
    entry.logLevel = f::LogLevel::info;
    entry.payload = "[" + std::to_string(n) + "]" + randomTestText(rng);
    entry.dateTime = f::nowText();
    logs.appendBounded(std::move(entry));
  }
}

DeveloperToolsModel::DeveloperToolsModel(QObject* parent)
    : QAbstractListModel(parent), c_(DeveloperHub::instance().container) {
  const auto& hub = DeveloperHub::instance();
  // The hub's answer takes precedence, and the global flag is used when the shell installed none.
  // It is asked once, so the rows stay fixed for the model's lifetime.
  const bool preRelease = hub.isPreRelease ? hub.isPreRelease() : widgets::GlobalState::instance().isPreRelease;
  keys_ = {"messageTest", "logsTest"};
  if (preRelease) keys_.push_back("crashTest");
  keys_.insert(keys_.end(), {"clearData", "pruneCache"});
  attach();
}

// Takes the container and the flag directly instead of from the hub. The container must outlive
// the model, and run still looks up its hooks in the hub.
DeveloperToolsModel::DeveloperToolsModel(state::Container& c, bool preRelease, QObject* parent)
    : QAbstractListModel(parent), c_(&c) {
  keys_ = {"messageTest", "logsTest"};
  if (preRelease) keys_.push_back("crashTest");
  keys_.insert(keys_.end(), {"clearData", "pruneCache"});
  attach();
}

// Tells a cache pruning still under way that the model is gone, so it skips its final signal.
DeveloperToolsModel::~DeveloperToolsModel() { *alive_ = false; }

void DeveloperToolsModel::attach() {
  if (!c_) return;
  // Selecting the one field keeps changes to other settings from raising the signal. The
  // subscription is held in a member, tying the listener to the model's life.
  sub_ = c_->listen(state::appSettingProvider.select([](const f::AppSettingProps& a) { return a.developerMode; }),
                    state::Listener<bool>([this](const auto&, bool) { emit developerModeChanged(); }));
}

int DeveloperToolsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(keys_.size()); }

QVariant DeveloperToolsModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid, foreign and out-of-range indexes, which makes the unchecked access to keys_
  // below valid.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& key = keys_[std::size_t(index.row())];
  if (role == KeyRole) return QString::fromStdString(key);
  if (role == TitleRole || role == Qt::DisplayRole) return message(key);
  return {};
}

QHash<int, QByteArray> DeveloperToolsModel::roleNames() const { return {{KeyRole, "key"}, {TitleRole, "title"}}; }

bool DeveloperToolsModel::developerMode() const { return c_ && c_->read(state::appSettingProvider).developerMode; }

// Emits nothing itself: the listener set up in attach reports the change once the setting has
// really changed.
void DeveloperToolsModel::setDeveloperMode(bool on) {
  if (!c_) return;
  c_->notifier(state::appSettingProvider).updateState([on](const f::AppSettingProps& a) {
    return a.with(&f::AppSettingProps::developerMode, on);
  });
}

// Two keys have a question; the others, pruneCache included, give an empty string.
QString DeveloperToolsModel::confirmationOf(const QString& key) const {
  if (key == QLatin1String("crashTest")) return message("confirmForceCrashCore");
  if (key == QLatin1String("clearData")) return message("confirmClearAllData");
  return {};
}

// Returns whether the tool was started, not whether it succeeded. It is false for a key that is
// not in the list, so crashTest cannot run without the pre-release row, and also when the needed
// hook or container is absent.
bool DeveloperToolsModel::run(const QString& text) {
  const std::string key = text.toStdString();
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return false;
  auto& hub = DeveloperHub::instance();
  auto alive = alive_;
  if (key == "messageTest") {
    widgets::GlobalState::instance().notifyMessage(message("messageTestTip").toStdString());
    return true;
  }
  if (key == "logsTest") {
    if (!c_) return false;
    fillTestLogs(*c_);
    return true;
  }
  if (key == "crashTest") {
    if (!hub.crashCore) return false;
    // The lambda captures nothing on purpose. The closure is gone after this statement while the
    // coroutine may still be suspended, whereas parameters are kept in the coroutine's own frame.
    core::detach([](QCoro::Task<krav::Result<bool>> crashing) -> QCoro::Task<void> {
      auto answer = co_await std::move(crashing);
      if (!answer) f::appLog("[developer] crash: " + answer.error().Message(), f::LogLevel::warning);
    }(hub.crashCore()));
    return true;
  }
  if (key == "clearData") {
    if (!hub.clearData) return false;
    core::detach(hub.clearData());
    return true;
  }
  // Prune cache: a failure is logged, nothing is shown on the page.
  if (!hub.pruneCache) return false;
  // The model may be destroyed while this waits, so the coroutine shares ownership of the flag and
  // looks at it before using self. The log line needs no model and is written either way.
  core::detach([](QCoro::Task<krav::Status> pruning, DeveloperToolsModel* self,
                  std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    auto st = co_await std::move(pruning);
    QString failure;
    if (!st) {
      failure = QString::fromStdString(st.error().Message());
      f::appLog("[developer] prune cache: " + st.error().Message(), f::LogLevel::warning);
    }
    if (*alive) emit self->toolEnded(QStringLiteral("pruneCache"), failure);
  }(hub.pruneCache(), this, alive));
  return true;
}

}  // namespace tarvix::pages::developer
