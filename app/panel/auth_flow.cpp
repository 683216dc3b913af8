/*
 * Runs sign-in, registration and password reset against the panel as coroutines on one object,
 * with a stack of pages above a login page that stays at the bottom. Public methods start a task
 * and drop it. The task checks its input and a busy flag, sends through send(), and reports by
 * toast and stateChanged. Since a page or the whole flow may go away during a co_await, a task
 * takes a page token or the shared Life record first and checks it after resuming, before it
 * touches members. Services come from process-wide defaults until setServices gives a flow its
 * own.
 */
#include "panel/auth_flow.hpp"

#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"
#include "foundation/qtext.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/answer_texts.hpp"
#include "panel/api_helper.hpp"
#include "panel/discovery.hpp"
#include "panel/session.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <QtCore/QFutureInterface>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <boost/json.hpp>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <regex>

namespace tarvix::panel {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using foundation::qs;
// The result ends up in a toast on screen, so the error message goes through redactSecrets first.
QString failure(const krav::Error& e) { return qs(foundation::redactSecrets(e.Message())); }

// A function-local static is built on first use, so a flow constructed before setDefaultServices
// simply copies an empty set of services.
AuthServices& defaults() {
  static AuthServices s;
  return s;
}

// Flows still on the defaults: the root's login page is made before
// start-up installs them, and must get them too.
std::vector<AuthFlow*>& onDefaults() {
  static std::vector<AuthFlow*> flows;
  return flows;
}
// Erasing a flow that is no longer listed does nothing, so the destructor may call this after
// setServices already did.
void leaveDefaults(AuthFlow* flow) { std::erase(onDefaults(), flow); }

// A wait on the scheduler (so tests move time by hand).
QCoro::Task<void> after(state::Scheduler& scheduler, std::chrono::milliseconds delay) {
  // Copies of a QFutureInterface share one state, so finishing the lambda's copy completes the
  // future awaited below.
  QFutureInterface<void> done;
  done.reportStarted();
  scheduler.startTimer(delay, [done]() mutable { done.reportFinished(); });
  co_await done.future();
}

// Built outside the coroutines (g++ 12 mishandles aggregate temporaries
// with string literals inside them).
PanelCall makeCall(const char* action, std::optional<json::object> params, const char* label = nullptr,
                   bool get = false, bool everyStatus = false) {
  PanelCall call;
  call.action = action;
  if (get) call.method = "GET";
  call.params = std::move(params);
  call.everyStatus = everyStatus;
  // A null label leaves call.label at its default, and the same holds for the method unless get is
  // set.
  if (label) call.label = std::string(label);
  return call;
}

json::object loginParams(const QString& email, const QString& password) {
  return json::object{{"email", email.toStdString()},
                      {"password", password.toStdString()},
                      {"safeVersion", std::string(kSafeVersion)}};
}
json::object emailParams(const QString& email) { return json::object{{"email", email.toStdString()}}; }
json::object registerParams(const QString& email, const QString& password, std::optional<QString> code,
                            const QString& invite) {
  json::object params{{"email", email.toStdString()}, {"password", password.toStdString()}};
  // Without a code the key is left out altogether rather than sent empty; an empty invite code is
  // treated the same way.
  if (code) params["email_code"] = code->toStdString();
  if (!invite.isEmpty()) params["invite_code"] = invite.toStdString();
  return params;
}
json::object resetParams(const QString& email, const QString& code, const QString& password,
                         const QString& confirmation) {
  return json::object{{"email", email.toStdString()},
                      {"email_code", code.toStdString()},
                      {"password", password.toStdString()},
                      {"password_confirmation", confirmation.toStdString()}};
}

// The panel's "msg", else the fallback. (Kept out of the coroutines: g++ 12
// mishandles a conditional's class temporaries there.)
QString messageOr(const json::object& answer, const QString& fallback) {
  auto msg = answerMessage(answer);
  return msg ? qs(*msg) : fallback;
}
QString statusText(const json::object& answer) {
  auto st = answer.find("status");
  // Serialized as JSON for the log, so a number gives 1, a string keeps its quotes, and a missing
  // status reads null.
  return st == answer.end() ? QStringLiteral("null") : qs(json::serialize(st->value()));
}
json::object configOf(const json::object& answer) {
  auto data = answer.find("data");
  // Accepts both answer shapes: the config wrapped in a "data" object, or its keys directly at the
  // top level.
  return data != answer.end() && data->value().is_object() ? data->value().as_object() : answer;
}
// Trimming makes a link of blanks count as empty, which supportChatTask reports as not configured.
QString chatLinkOf(const std::optional<std::string>& chat) { return chat ? qs(*chat).trimmed() : QString(); }

}  // namespace

bool isValidEmail(const QString& email) {
  static const std::regex pattern(R"(^[\w.+-]+@[\w-]+\.[\w.]+$)");
  return std::regex_match(email.trimmed().toStdString(), pattern);
}

int passwordStrength(const QString& text) {
  const qsizetype n = text.size();
  static const QRegularExpression digit(QString::fromUtf8("\\d"));
  static const QRegularExpression letter(QString::fromUtf8("[a-zA-Z]"));
  // Length alone does not reach 5: "abcdefgh12" gives 5, while "abcdefghij" has no digit and falls
  // through to 3.
  if (n >= 10 && text.contains(digit) && text.contains(letter)) return 5;
  if (n >= 8) return 3;
  if (n >= 4) return 2;
  if (n >= 1) return 1;
  return 0;
}

std::optional<QString> normalizeLink(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  QString link;
  static const QRegularExpression scheme(QString::fromUtf8("^([a-zA-Z][a-zA-Z0-9+.-]*):(.*)$"));
  if (text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
    link = QString::fromUtf8("https://") + text.mid(8);
  } else if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
    link = QString::fromUtf8("https://") + text.mid(7);
  } else if (text.startsWith(QLatin1String("tg://"), Qt::CaseInsensitive)) {
    link = QString::fromUtf8("tg://") + text.mid(5);
  } else if (auto m = scheme.match(text); m.hasMatch() && !(m.captured(2).size() > 0 && m.captured(2)[0].isDigit())) {
    // Another scheme (javascript:, file:, …) never reaches the launcher;
    // "host:443/path" is a host with a port.
    return std::nullopt;
  } else {
    link = QString::fromUtf8("https://") + text;
  }
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded);
}

QString pageForRoute(const QString& route) {
  if (route == QLatin1String("/auth/register")) return QString::fromUtf8("register");
  if (route == QLatin1String("/auth/forgot")) return QString::fromUtf8("forgot");
  return QString::fromUtf8("login");
}

// ---- The flow ----

struct AuthFlow::Life {
  // Held by shared_ptr from both the flow and its pending tasks and timers, so the flag can still
  // be read after the flow is destroyed.
  bool alive = true;
};

AuthFlow::AuthFlow(QObject* parent) : QObject(parent), s_(defaults()), life_(std::make_shared<Life>()) {
  onDefaults().push_back(this);
}

// Leaving the list keeps setDefaultServices from writing to a dead flow. Clearing alive makes
// tasks that resume later return before they use a member.
AuthFlow::~AuthFlow() {
  leaveDefaults(this);
  life_->alive = false;
  stopCountdown();
}

void AuthFlow::setDefaultServices(AuthServices services) {
  defaults() = std::move(services);
  // Flows stay on the list after this, so a second call updates them again; only setServices or
  // destruction takes them off.
  for (AuthFlow* flow : onDefaults()) flow->s_ = defaults();
}
void AuthFlow::setServices(AuthServices services) {
  leaveDefaults(this);
  s_ = std::move(services);
}

// Without an injected scheduler the flow creates a Qt one on first need and keeps it, so that a
// timer id is cancelled on the same scheduler that issued it.
state::Scheduler& AuthFlow::scheduler() {
  if (s_.scheduler) return *s_.scheduler;
  if (!ownScheduler_) ownScheduler_ = state::makeQtScheduler();
  return *ownScheduler_;
}

ApiHelper& AuthFlow::api() { return s_.api ? *s_.api : ApiHelper::instance(); }

// Pairs the flow's life with the id of the top page. Ids come from a counter that only grows, so
// closing "register" and opening it again gives a new id, and an answer meant for the old page is
// not applied to the new one.
std::pair<std::shared_ptr<AuthFlow::Life>, int> AuthFlow::pageToken() const { return {life_, pageIds_.back()}; }

bool AuthFlow::shown(const std::pair<std::shared_ptr<Life>, int>& token) const {
  // Checked before `this` is touched: the flow may be gone.
  if (!token.first->alive) return false;
  // Searches the entire stack, not just its top: a page covered by another still counts. Tasks
  // that close their page therefore compare page() as well before calling back().
  return std::find(pageIds_.begin(), pageIds_.end(), token.second) != pageIds_.end();
}

void AuthFlow::openRoute(const QString& route) {
  const QString next = pageForRoute(route);
  // Unknown routes also map to "login" in pageForRoute, so they change nothing here.
  if (next == QLatin1String("login")) return;  // the login screen is always at the bottom
  // pages_ and pageIds_ are parallel lists and must grow and shrink together; back() pops both.
  pages_.push_back(next);
  pageIds_.push_back(nextPageId_++);
  // A page opens with its own flags.
  stopCountdown();
  sending_ = submitting_ = false;
  countdown_ = 0;
  emit pagesChanged();
  emit stateChanged();
  if (next == QLatin1String("register")) refreshRegisterConfigTask();
}

bool AuthFlow::back() {
  // The login page with id 0 is not popped, which keeps pages_.back() and pageIds_.back() valid.
  if (pages_.size() < 2) return false;
  pages_.pop_back();
  pageIds_.pop_back();
  stopCountdown();
  // A task of the closed page finds shown() false and returns without clearing its flag, so the
  // flags must be reset here or the next page would start blocked.
  sending_ = submitting_ = false;
  countdown_ = 0;
  emit pagesChanged();
  emit stateChanged();
  return true;
}

QString AuthFlow::sendLabel() const {
  if (countdown_ < 1) return texts().panelSendCode();
  return QString::number(countdown_) + QLatin1Char('s');
}

// Cancels a pending tick first, since two running chains would count down at double speed.
void AuthFlow::startCountdown() {
  stopCountdown();
  countdown_ = kCodeCountdownSeconds;
  emit stateChanged();
  scheduleTick();
}

// Each tick is a one-shot timer that arms the next one, so from 60 the chain runs 60 ticks and
// ends at 0.
void AuthFlow::scheduleTick() {
  auto life = life_;
  tick_ = scheduler().startTimer(1s, [this, life] {
    if (!life->alive) return;
    // This id has fired, so it is forgotten before anything else can try to cancel it.
    tick_.reset();
    countdown_ = std::max(0, countdown_ - 1);
    emit stateChanged();
    // Reads countdown_ again after the signal: a slot may have called back(), which sets it to 0,
    // and then no further tick is armed.
    if (countdown_ > 0) scheduleTick();
  });
}

void AuthFlow::stopCountdown() {
  if (tick_) scheduler().cancelTimer(*tick_);
  tick_.reset();
}

// ---- Panel calls ----

QCoro::Task<krav::Result<json::object>> AuthFlow::send(PanelCall call, bool ownClient) {
  // The frame keeps the client and the counter: a flow closed while its
  // request runs (a login replaces it) leaves both alive until the end.
  struct Count {
    // The count has its own share of the integer, so the decrement in the destructor works even
    // when the flow is already gone.
    std::shared_ptr<int> n;
    explicit Count(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
    ~Count() { --*n; }
  } count(inFlight_);
  std::shared_ptr<core::HttpClient> own;
  if (ownClient) {
    // Created on the first call that asks for it, then reused for the flow's later calls.
    if (!panelClient_) {
      // The screen's own client: never through a proxy (HttpClient has
      // none of its own), every status below 600 handed back as an answer.
      ApiHelper* helper = &api();
      panelClient_ = std::make_shared<core::HttpClient>(
          core::HttpClientOptions{.userAgent = [helper] { return helper->userAgent(); },
                                  .bodyKind = core::HttpBodyKind::json,
                                  .acceptStatus = [](int status) { return status > 0 && status < 600; },
                                  .totalTimeout = 10s,
                                  .idleTimeout = 10s},
          std::vector<core::HttpInterceptor>{});
    }
    // This local copy, and not the member, is what keeps the client alive across the co_await.
    own = panelClient_;
  }
  // Copied into the frame so the request does not depend on the helper object while it is
  // suspended. Members are read only up to the co_await; nothing after it uses the flow.
  const ApiHelper apiCopy = api();
  if (own) co_return co_await callPanel(*own, apiCopy, std::move(call));
  if (s_.defaultClient) co_return co_await callPanel(*s_.defaultClient, apiCopy, std::move(call));
  co_return co_await callPanel(std::move(call));
}

void AuthFlow::login(const QString& email, const QString& password) { loginTask(email, password); }

// The parameters are taken by value because the frame must own them: the caller's strings may be
// gone once the task suspends.
QCoro::Task<void> AuthFlow::loginTask(QString email, QString password) {
  email = email.trimmed();
  password = password.trimmed();
  if (email.isEmpty() || password.isEmpty()) {
    error(texts().panelEmailPasswordEmpty());
    co_return;
  }
  // Checked after the input, so an empty field is reported even while another sign-in is running.
  // busy_ is set before the first co_await, which makes a second tap return here.
  if (busy_) co_return;
  auto token = pageToken();
  busy_ = true;
  emit stateChanged();
  PanelCall loginCall = makeCall("login", loginParams(email, password));
  auto answer = co_await send(std::move(loginCall), true);
  // Checks the life only, not shown(): busy_ belongs to the whole flow and must be cleared even if
  // the page stack has changed meanwhile.
  if (!token.first->alive) co_return;
  std::optional<std::string> signedIn;
  if (answer) signedIn = acceptedLoginToken(*answer);
  if (!answer) {
    error(QString::fromUtf8("网络请求失败: ") + failure(answer.error()));
  } else if (signedIn) {
    if (s_.prefs && s_.secrets) {
      // A failed cache write is only logged here and the sign-in goes on; registerTask treats the
      // same failure as not signed in.
      if (auto st = cacheUserInfo(*s_.prefs, *s_.secrets, *answer); !st)
        foundation::appLog("[Login] user info not cached: " + st.error().Message(), foundation::LogLevel::warning);
    }
    success(QString::fromUtf8("登录成功，欢迎回来 👋"));
    if (s_.onLoginSuccess) {
      // busy_ stays set during the completion. The completion may lead to this flow being
      // replaced, hence the second life check.
      auto done = co_await s_.onLoginSuccess(std::move(*signedIn));
      if (!token.first->alive) co_return;
      if (!done) error(QString::fromUtf8("网络请求失败: ") + failure(done.error()));
    }
  } else {
    auto msg = answerMessage(*answer);
    // "Success" without an accepted token would be a misleading error text, so it is replaced by
    // the message for a missing token.
    if (!msg || *msg == "Success") error(texts().panelNoAuthToken());
    else error(qs(*msg));
  }
  busy_ = false;
  emit stateChanged();
}

void AuthFlow::start() { loadConfigTask(); }

QCoro::Task<void> AuthFlow::loadConfigTask() {
  // Only the life is kept, since the description belongs to the flow and not to a page.
  auto life = life_;
  if (s_.prefs) {
    if (auto stored = s_.prefs->getString(kAppDescriptionKey); stored && !stored->empty()) {
      description_ = qs(*stored);
      emit stateChanged();
    }
  }
  if (!api().baseUrl()) {
    foundation::appLog("[LoginScreen] baseURL not ready, retrying discovery...");
    if (s_.ensureBaseUrl) {
      // At most 6 s: whichever comes first, the discovery or the time.
      QFutureInterface<void> done;
      done.reportStarted();
      // Both the timer and the discovery call this. The isFinished check turns the later call into
      // a no-op, and the shared state of the copies lets it come even after this task has ended.
      auto finish = [done]() mutable {
        if (!done.isFinished()) done.reportFinished();
      };
      auto timer = scheduler().startTimer(6s, finish);
      // The function and finish are parameters, not captures: the lambda object dies at the end of
      // this statement, while parameters are copied into the coroutine frame and last until the
      // discovery ends.
      [](std::function<QCoro::Task<std::optional<std::string>>()> ensure,
         std::function<void()> finish) -> QCoro::Task<void> {
        co_await ensure();
        finish();
      }(s_.ensureBaseUrl, finish);
      co_await done.future();
      if (!life->alive) co_return;
      // Needed when the discovery wins, so the 6 s timer does not linger.
      scheduler().cancelTimer(timer);
    }
  }
  // The result of the wait does not say who won, so the base URL itself is asked again.
  if (!api().baseUrl()) {
    foundation::appLog("[LoginScreen] discovery still failed, skip config fetch");
    co_return;
  }
  PanelCall call1 = makeCall("config", std::nullopt, nullptr, true);
  auto answer = co_await send(std::move(call1), true);
  if (!life->alive) co_return;
  if (!answer) {
    foundation::appLog("[_loadConfig] Failed: " + answer.error().Message(), foundation::LogLevel::warning);
    co_return;
  }
  std::string keys;
  for (const auto& kv : *answer) keys += (keys.empty() ? "" : ", ") + std::string(kv.key());
  foundation::appLog("[LoginScreen] config result keys: (" + keys + ")");
  if (!answerSucceeded(*answer)) {
    foundation::appLog("[LoginScreen] config status=" + statusText(*answer).toStdString());
    co_return;
  }
  const json::object config = configOf(*answer);
  if (s_.prefs) (void)writeApiCache(*s_.prefs, kAppConfigKey, config);
  std::string text;
  // The config object is searched before the whole answer. The first string found ends the search
  // even when empty, so an empty appDescription in "data" hides one at the top level.
  const json::object* sources[] = {&config, &*answer};
  for (const json::object* from : sources) {
    auto it = from->find("appDescription");
    if (it != from->end() && it->value().is_string()) {
      text = std::string(it->value().as_string());
      break;
    }
  }
  foundation::appLog("[LoginScreen] appDescription: " + text);
  // An empty text leaves the stored description both on screen and in the preferences.
  if (!text.empty()) {
    if (s_.prefs) (void)s_.prefs->setString(kAppDescriptionKey, text);
    description_ = qs(text);
    emit stateChanged();
  }
}

void AuthFlow::applyConfig(const json::object& o) {
  auto c = appConfigFromJson(o);
  if (!c) return;
  // The two settings treat a missing value differently. A missing isEmailVerify keeps the earlier
  // one, and with none at all emailVerifyOn() is true; a missing isInviteForce clears the earlier
  // one, so a cached 1 followed by a config without it makes the invite code optional.
  if (c->isEmailVerify) isEmailVerify_ = c->isEmailVerify;
  isInviteForce_ = c->isInviteForce;
  emit stateChanged();
}

// Applies the cached rules first, so the form has them before the panel replies, then replaces
// them with the fresh ones. A failed refresh shows no message and leaves the cached rules in
// force.
QCoro::Task<void> AuthFlow::refreshRegisterConfigTask() {
  auto token = pageToken();
  if (s_.prefs) {
    if (auto cached = readApiCache(*s_.prefs, kAppConfigKey)) applyConfig(*cached);
  }
  PanelCall call2 = makeCall("config", std::nullopt, nullptr, true, true);
  auto answer = co_await send(std::move(call2), false);
  if (!shown(token) || !answer || !answerSucceeded(*answer)) co_return;
  auto data = answer->find("data");
  if (data == answer->end() || !data->value().is_object()) co_return;
  if (s_.prefs) (void)writeApiCache(*s_.prefs, kAppConfigKey, data->value().as_object());
  applyConfig(data->value().as_object());
}

void AuthFlow::sendCode(const QString& email) { sendCodeTask(email); }

QCoro::Task<void> AuthFlow::sendCodeTask(QString email) {

  email = email.trimmed();
  if (email.isEmpty()) {
    error(texts().panelEnterEmail());
    co_return;
  }
  if (!isValidEmail(email)) {
    error(texts().panelInvalidEmail());
    co_return;
  }
  // The depth test refuses the call on the bare login page, and a running countdown blocks a
  // resend until it reaches 0.
  if (sending_ || countdown_ > 0 || depth() < 2) co_return;
  const bool reset = page() == QLatin1String("forgot");
  auto token = pageToken();
  sending_ = true;
  emit stateChanged();
  // Both pages call the same action; only the label tells registration and reset apart.
  PanelCall codeCall =
      makeCall("sendEmailVerify", emailParams(email), reset ? "sendEmailVerify_Forgot" : "sendEmailVerify_Register");
  auto answer = co_await send(std::move(codeCall), false);
  // If the page was closed, its late answer must not start a countdown or clear flags on whatever
  // page is open now.
  if (!shown(token)) co_return;
  if (!answer) {
    QString prefix = QString::fromUtf8("网络错误: ");
    if (reset) prefix = QString::fromUtf8("网络请求失败: ");
    error(prefix + failure(answer.error()));
  } else if (answerSucceeded(*answer)) {
    success(QString::fromUtf8("验证码已发送，请查收邮件"));
    // The countdown starts while sending_ is still true, so at no point between the two are both
    // guards of a second send open.
    startCountdown();
  } else {
    error(messageOr(*answer, texts().panelSendFailed()));
  }
  sending_ = false;
  emit stateChanged();
}

void AuthFlow::registerAccount(const QString& email, const QString& code, const QString& password,
                               const QString& confirmation, const QString& inviteCode) {
  registerTask(email, code, password, confirmation, inviteCode);
}

// Registration and reset alike: the two fields agree and the password is
// long enough; the first failure is shown.
bool AuthFlow::newPasswordOk(const QString& password, const QString& confirmation) {
  if (password != confirmation) {
    error(texts().panelPasswordMismatch());
    return false;
  }
  // size() counts UTF-16 units: 7 ASCII characters fail and 8 pass. A mismatch is reported before
  // a short length.
  if (password.size() < 8) {
    error(QString::fromUtf8("密码长度至少为 8 位"));
    return false;
  }
  return true;
}

QCoro::Task<void> AuthFlow::registerTask(QString email, QString code, QString password, QString confirmation,
                                         QString inviteCode) {

  email = email.trimmed();
  code = code.trimmed();
  password = password.trimmed();
  confirmation = confirmation.trimmed();
  inviteCode = inviteCode.trimmed();
  // Read once, so the check for an empty code and the decision to send it follow the same rule.
  const bool verify = emailVerifyOn();
  if (email.isEmpty() || password.isEmpty() || confirmation.isEmpty() || (verify && code.isEmpty())) {
    error(texts().panelFillRequired());
    co_return;
  }
  if (inviteRequired() && inviteCode.isEmpty()) {
    error(texts().panelEnterInviteCode());
    co_return;
  }
  if (!isValidEmail(email)) {
    error(texts().panelInvalidEmail());
    co_return;
  }
  if (!newPasswordOk(password, confirmation)) co_return;
  if (submitting_) co_return;
  auto token = pageToken();
  submitting_ = true;
  emit stateChanged();
  // Built in plain statements: g++ 12 destroys a conditional's temporary
  // inside a co_await expression twice.
  std::optional<QString> sentCode;
  if (verify) sentCode = code;
  PanelCall registerCall = makeCall("register", registerParams(email, password, sentCode, inviteCode), "register");
  auto answer = co_await send(std::move(registerCall), false);
  if (!shown(token)) co_return;
  if (!answer) {
    error(QString::fromUtf8("注册失败: ") + failure(answer.error()));
  } else if (answerSucceeded(*answer)) {
    // Registration yields no token that is used here, so the new account signs in with a normal
    // login call using the same e-mail and password.
    PanelCall call3 = makeCall("login", loginParams(email, password), "login");
    auto login = co_await send(std::move(call3), false);
    if (!shown(token)) co_return;
    std::optional<std::string> signedIn;
    if (login) signedIn = acceptedLoginToken(*login);
    // Without cached user info the sign-in is dropped. The account exists all the same, so the
    // branch below still reports success and asks the user to log in.
    if (signedIn && s_.prefs && s_.secrets && !cacheUserInfo(*s_.prefs, *s_.secrets, *login)) signedIn.reset();
    if (signedIn) {
      success(QString::fromUtf8("注册成功，正在登录…"));
      if (s_.onLoginSuccess) {
        auto done = co_await s_.onLoginSuccess(std::move(*signedIn));
        // Only the life is checked here, so an error from the completion is shown even if the page
        // was closed; the flags are guarded by the shown() check further down.
        if (!token.first->alive) co_return;
        if (!done) error(QString::fromUtf8("注册失败: ") + failure(done.error()));
      }
    } else {
      success(QString::fromUtf8("注册成功，请登录"));
      // submitting_ stays set during the 1200 ms, so the form cannot be sent again while the
      // message stands.
      co_await after(scheduler(), 1200ms);
      if (!shown(token)) co_return;
      // Cleared here and not left to back(), which is skipped when another page lies on top.
      submitting_ = false;
      emit stateChanged();
      if (page() == QLatin1String("register")) back();
      co_return;
    }
  } else {
    error(messageOr(*answer, texts().panelRegisterFailed()));
  }
  if (!shown(token)) co_return;
  submitting_ = false;
  emit stateChanged();
}

void AuthFlow::resetPassword(const QString& email, const QString& code, const QString& password,
                             const QString& confirmation) {
  resetTask(email, code, password, confirmation);
}

QCoro::Task<void> AuthFlow::resetTask(QString email, QString code, QString password, QString confirmation) {

  email = email.trimmed();
  code = code.trimmed();
  if (email.isEmpty() || code.isEmpty() || password.isEmpty() || confirmation.isEmpty()) {
    error(texts().panelFillAllFields());
    co_return;
  }
  if (!newPasswordOk(password, confirmation)) co_return;
  if (submitting_) co_return;
  auto token = pageToken();
  submitting_ = true;
  emit stateChanged();
  PanelCall call4 = makeCall("forgetPassword", resetParams(email, code, password, confirmation), "forgetPassword");
  auto answer = co_await send(std::move(call4), false);
  if (!shown(token)) co_return;
  if (!answer) {
    error(QString::fromUtf8("网络请求失败: ") + failure(answer.error()));
  } else if (answerSucceeded(*answer)) {
    success(QString::fromUtf8("密码重置成功，请重新登录"));
    co_await after(scheduler(), 1200ms);
    // The user may have gone back during the wait; without this check the task could close a page
    // opened since.
    if (!shown(token)) co_return;
    submitting_ = false;
    emit stateChanged();
    if (page() == QLatin1String("forgot")) back();
    co_return;
  } else {
    error(messageOr(*answer, texts().panelResetFailed()));
  }
  // No shown() check is needed at this point, since nothing has suspended after the one that
  // follows the request.
  submitting_ = false;
  emit stateChanged();
}

void AuthFlow::openSupportChat() { supportChatTask(); }

QVariantList AuthFlow::languages() const {
  const std::optional<std::string> stored = s_.locale ? s_.locale() : std::nullopt;
  // No stored language and an empty one both mark the "auto" row as current. A stored code outside
  // the table marks no row.
  const std::string current = stored && !stored->empty() ? *stored : "auto";
  QVariantList rows;
  for (const LanguageOption& o : kLanguageOptions)
    rows.push_back(QVariantMap{{QStringLiteral("code"), QString::fromUtf8(o.code)},
                               {QStringLiteral("flag"), QString::fromUtf8(o.flag)},
                               {QStringLiteral("name"), QString::fromUtf8(o.name)},
                               {QStringLiteral("current"), current == o.code}});
  return rows;
}

void AuthFlow::chooseLanguage(const QString& code) {
  if (!s_.setLocale) return;
  const std::string c = code.toStdString();
  const bool known = std::any_of(std::begin(kLanguageOptions), std::end(kLanguageOptions),
                                 [&](const LanguageOption& o) { return c == o.code; });
  // Only codes in kLanguageOptions get through: "ja" is stored, "auto" is passed on as no
  // language, and "fr" is ignored.
  if (!known) return;
  s_.setLocale(c == "auto" ? std::nullopt : std::optional<std::string>(c));
}

QCoro::Task<void> AuthFlow::supportChatTask() {
  auto life = life_;
  std::optional<std::string> chat;
  if (s_.prefs) {
    // Uses the cached config and makes no panel call. The read can fail or find nothing, so both
    // layers are tested before chatLink is used.
    if (auto config = readCachedAppConfig(*s_.prefs); config && *config) chat = (*config)->chatLink;
  }
  const QString link = chatLinkOf(chat);
  if (link.isEmpty()) {
    error(texts().panelContactSupportNotConfigured());
    co_return;
  }
  auto target = normalizeLink(link);
  if (!target) {
    error(texts().panelCannotOpenLink());
    co_return;
  }
  QFuture<bool> opened;
  if (s_.launch) opened = s_.launch(*target);
  else opened = foundation::launchExternal(*target);
  const bool ok = co_await opened;
  // Opening the link may outlast the flow, and the error toast below would then be emitted on a
  // destroyed object.
  if (!life->alive) co_return;
  if (!ok) error(texts().panelCannotOpenBrowser());
}

}  // namespace tarvix::panel
