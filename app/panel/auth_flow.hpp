// The sign-in area: the login screen, registration and password reset as
// one flow with a page stack ("login" at the bottom, "register" or
// "forgot" over it), their panel calls, checks, busy flags, the code
// countdown, and the support link. The QML pages (LoginPage.qml) bind to
// it; messages leave as toast(message, type).
#pragma once

#include "common/result.hpp"
#include "core/http_service.hpp"

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::state {
class PreferencesStore;
class SecretStore;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::panel {

class ApiHelper;
struct PanelCall;

inline constexpr std::string_view kAppDescriptionKey = "app_description";
inline constexpr int kCodeCountdownSeconds = 60;

// The e-mail pattern of the sign-in area, on the trimmed text.
bool isValidEmail(const QString& email);
// 0..5 (4 does not occur): 5 from 10 characters with a digit and an ASCII
// letter, else 3 from 8, 2 from 4, 1 from 1.
int passwordStrength(const QString& text);
// The link to open for a configured address, or none when it may not be
// opened: https kept, http made https, tg kept (schemes in any case), no
// scheme gets https; any other scheme, or no host, is none.
std::optional<QString> normalizeLink(const QString& text);
// The page a route name shows: "/auth/register", "/auth/forgot", else login.
QString pageForRoute(const QString& route);

struct AuthServices {
  ApiHelper* api = nullptr;
  state::PreferencesStore* prefs = nullptr;
  state::SecretStore* secrets = nullptr;
  state::Scheduler* scheduler = nullptr;
  // The sign-in completion (profile set-up, token stored and held).
  std::function<QCoro::Task<krav::Status>(std::string token)> onLoginSuccess;
  // The panel base URL, found by discovery when not yet known.
  std::function<QCoro::Task<std::optional<std::string>>()> ensureBaseUrl;
  // Registration and reset calls; none: the app's default client.
  core::HttpClient* defaultClient = nullptr;
  std::function<QFuture<bool>(const QString&)> launch;
  // The app's language setting: none follows the system.
  std::function<std::optional<std::string>()> locale;
  std::function<void(std::optional<std::string>)> setLocale;
};

// The login screen's language menu, in its order.
struct LanguageOption {
  const char* code;  // "auto": no stored language
  const char* flag;
  const char* name;
};
inline constexpr LanguageOption kLanguageOptions[] = {
    {"auto", "\U0001F310", "Auto"},
    {"en", "\U0001F1FA\U0001F1F8", "English"},
    {"zh_CN", "\U0001F1E8\U0001F1F3", "简体中文"},
    {"ja", "\U0001F1EF\U0001F1F5", "日本語"},
    {"ru", "\U0001F1F7\U0001F1FA", "Русский"},
};

class AuthFlow : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString page READ page NOTIFY pagesChanged)
  Q_PROPERTY(int depth READ depth NOTIFY pagesChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(QString description READ description NOTIFY stateChanged)
  Q_PROPERTY(bool emailVerifyOn READ emailVerifyOn NOTIFY stateChanged)
  Q_PROPERTY(bool inviteRequired READ inviteRequired NOTIFY stateChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY stateChanged)
  Q_PROPERTY(bool submitting READ submitting NOTIFY stateChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY stateChanged)

 public:
  explicit AuthFlow(QObject* parent = nullptr);
  ~AuthFlow() override;

  // What a flow made by QML starts with (the app sets it at start-up).
  static void setDefaultServices(AuthServices services);
  void setServices(AuthServices services);

  QString page() const { return pages_.back(); }
  int depth() const { return static_cast<int>(pages_.size()); }
  bool busy() const { return busy_; }
  QString description() const { return description_; }
  bool emailVerifyOn() const { return !isEmailVerify_ || *isEmailVerify_ != 0; }
  bool inviteRequired() const { return isInviteForce_ && *isInviteForce_ == 1; }
  // The register or reset page's flags (one of them is open at a time).
  bool sending() const { return sending_; }
  bool submitting() const { return submitting_; }
  int countdown() const { return countdown_; }

  // The login screen's start: the stored description, then the panel's.
  Q_INVOKABLE void start();
  Q_INVOKABLE void openRoute(const QString& route);
  Q_INVOKABLE void openRegister() { openRoute(QStringLiteral("/auth/register")); }
  Q_INVOKABLE void openReset() { openRoute(QStringLiteral("/auth/forgot")); }
  // The back request: closes the top page when one lies below it.
  Q_INVOKABLE bool back();

  Q_INVOKABLE void login(const QString& email, const QString& password);
  Q_INVOKABLE void sendCode(const QString& email);
  Q_INVOKABLE void registerAccount(const QString& email, const QString& code, const QString& password,
                                   const QString& confirmation, const QString& inviteCode);
  Q_INVOKABLE void resetPassword(const QString& email, const QString& code, const QString& password,
                                 const QString& confirmation);
  Q_INVOKABLE void openSupportChat();
  // The language menu's rows ({code, flag, name, current}) and a choice:
  // "auto" clears the stored language, any other code is stored as it is.
  Q_INVOKABLE QVariantList languages() const;
  Q_INVOKABLE void chooseLanguage(const QString& code);
  Q_INVOKABLE int strength(const QString& text) const { return passwordStrength(text); }
  // "Send", or the seconds left and "s".
  Q_INVOKABLE QString sendLabel() const;

  // Panel requests still running (they outlive the flow safely).
  int requestsInFlight() const { return *inFlight_; }

  // The running work, awaitable by tests.
  QCoro::Task<void> loginTask(QString email, QString password);
  QCoro::Task<void> loadConfigTask();
  QCoro::Task<void> refreshRegisterConfigTask();
  QCoro::Task<void> sendCodeTask(QString email);
  QCoro::Task<void> registerTask(QString email, QString code, QString password, QString confirmation,
                                 QString inviteCode);
  QCoro::Task<void> resetTask(QString email, QString code, QString password, QString confirmation);
  QCoro::Task<void> supportChatTask();

 signals:
  void pagesChanged();
  void stateChanged();
  // type: "error" or "success".
  void toast(const QString& message, const QString& type);

 private:
  struct Life;
  QCoro::Task<krav::Result<boost::json::object>> send(PanelCall call, bool ownClient);
  void error(const QString& m) { emit toast(m, QStringLiteral("error")); }
  bool newPasswordOk(const QString& password, const QString& confirmation);
  void success(const QString& m) { emit toast(m, QStringLiteral("success")); }
  // A token for the top page: alive while that very page is shown.
  std::pair<std::shared_ptr<Life>, int> pageToken() const;
  bool shown(const std::pair<std::shared_ptr<Life>, int>& token) const;
  void startCountdown();
  void stopCountdown();
  void scheduleTick();
  void applyConfig(const boost::json::object& config);
  state::Scheduler& scheduler();
  ApiHelper& api();

  AuthServices s_;
  std::shared_ptr<state::Scheduler> ownScheduler_;
  std::shared_ptr<core::HttpClient> panelClient_;
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  std::shared_ptr<Life> life_;
  QStringList pages_{QStringLiteral("login")};
  std::vector<int> pageIds_{0};
  int nextPageId_ = 1;
  bool busy_ = false;
  QString description_;
  std::optional<std::int64_t> isEmailVerify_, isInviteForce_;
  bool sending_ = false;
  bool submitting_ = false;
  int countdown_ = 0;
  std::optional<std::uint64_t> tick_;
};

}  // namespace tarvix::panel
