/*
 * Gives the app typed calls to the core and puts what the core pushes back into the app's state. A
 * call becomes an action sent through the connector's invokeCore, and replyAs checks the kind of
 * the answer. In most calls a missing or null reply then becomes false, empty text or an empty
 * record, while an answer of the wrong kind is an error. Start-up has an order: connectCore
 * settles the port and launches the core, and initCore puts the geo files and the device key in
 * place before it sends the init request. Events come in through StateListener, which the
 * constructor registers on the connector's bus and the destructor takes off again.
 */
#include "core/controller.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/runtime.hpp"

#include <QCoreApplication>

#include <fmt/format.h>
#include <sys/random.h>

#include <filesystem>
#include <fstream>

namespace tarvix::core {

namespace f = foundation;
namespace fs = std::filesystem;
using f::ActionMethod;

// ---- Reading replies ----

namespace {

f::Json text(std::string_view s) { return f::Json(boost::json::value(boost::json::string(s))); }

// The record travels as a JSON string that itself holds JSON text, not as a nested object. Secrets
// are written out in it, since the core needs values such as the init key, so the result does not
// belong in a log.
template <class R>
f::Json jsonTextOf(const R& record) {
  return text(f::toJsonText(record, f::kWithSecrets));
}

}  // namespace

// `expected` is only wording for the message and nothing is compared with it here: the caller has
// already found the mismatch. The kind that was found is named twice in the text.
krav::Error unexpectedReplyType(ActionMethod method, const f::Json& data, std::string_view expected) {
  std::string type(f::json::kindName(data.value()));
  return krav::Error::New(fmt::format("[E-CORE-05] unexpected response type for {}: {} (type '{}' is not a subtype of "
                                      "type '{}')",
                                      f::wireName(method), type, type, expected));
}

// Three outcomes: no reply or null data is a success holding an empty optional, a boolean is a
// success holding its value, and any other kind is an error. Nothing is converted, so the number 1
// or the string "true" is an error too. The reply's code is not looked at; a caller that needs it
// must read it from the reply.
template <>
krav::Result<std::optional<bool>> replyAs<bool>(ActionMethod m, const std::optional<CoreReply>& r) {
  if (!r) return std::optional<bool>();
  if (r->data.isNull()) return std::optional<bool>();
  if (!r->data.value().is_bool()) return unexpectedReplyType(m, r->data, "bool?");
  return std::optional<bool>(r->data.value().get_bool());
}

// The same three outcomes for text. An empty string and an empty optional are still distinct here;
// it is the callers' value_or that makes them one.
template <>
krav::Result<std::optional<std::string>> replyAs<std::string>(ActionMethod m, const std::optional<CoreReply>& r) {
  if (!r) return std::optional<std::string>();
  if (r->data.isNull()) return std::optional<std::string>();
  if (!r->data.value().is_string()) return unexpectedReplyType(m, r->data, "String?");
  return std::optional<std::string>(std::string(r->data.value().get_string()));
}

// ---- The core-state listener ----

// What pushed events do to the app's state: logs, delays, requests and
// provider loads land in their providers; a crash goes to the crash seam.
class CoreController::StateListener final : public CoreEventListener {
 public:
  explicit StateListener(CoreController& c) : c_(c) {}

  krav::Status onLog(const f::Log& log) override {
    c_.services_.container.notifier(state::logsProvider).appendBounded(log);
    // An error is also shown to the user, but only when it has text, as an empty payload would
    // give a blank notice.
    if (log.logLevel == f::LogLevel::error && !log.payload.empty()) c_.services_.notices.notifyMessage(log.payload);
    return {};
  }
  krav::Status onDelay(const f::Delay& delay) override {
    c_.services_.container.notifier(state::delayDataSourceProvider).setDelay(delay);
    // The delay itself is stored at once and only the group refresh waits, so a burst of results
    // does not refresh the groups for each one. The callback goes through scheduleUpdateGroups,
    // which debounces again under a tag shared with onLoaded, so that both sources can end in one
    // refresh.
    c_.debouncer_.debounce(f::FunctionTag::updateDelay, [this] { c_.scheduleUpdateGroups(); }, 5s);
    return {};
  }
  krav::Status onRequest(const f::TrackerInfo& info) override {
    c_.services_.container.notifier(state::requestsProvider).appendBounded(info);
    return {};
  }
  krav::Status onLoaded(const std::string& name) override {
    // The provider's details have to be asked from the core, and this method must return its
    // status without waiting, so the work runs detached. It gets alive_ as a weak pointer, because
    // the controller may be gone when the answer comes.
    detach(loaded(name, c_.alive_));
    c_.debouncer_.debounce(f::FunctionTag::loadedProvider, [this] { c_.scheduleUpdateGroups(); }, 5s);
    return {};
  }
  krav::Status onCrash(const std::string& message) override {
    // Empty until setCrashHandler is called; a crash event before that has no effect here.
    if (crashHandler) crashHandler(message);
    return {};
  }

  std::function<void(const std::string&)> crashHandler;

 private:
  // Both arguments are taken by value: the coroutine goes on after onLoaded has returned, when the
  // caller's string may no longer exist.
  QCoro::Task<void> loaded(std::string name, std::weak_ptr<bool> alive) {
    auto provider = co_await c_.getExternalProvider(name);
    // This check must come before any use of c_ after the wait. `alive` lives in the coroutine's
    // own frame, so it can be read even when the listener and the controller have been destroyed.
    if (alive.expired()) co_return;
    if (!provider) {
      c_.services_.logger.error("[core] dispatch loaded event failed", provider.error().Message());
      co_return;
    }
    // What is passed on is itself an optional, empty when the core answered with empty text.
    c_.services_.container.notifier(state::providersProvider).replaceProvider(*provider);
  }

  CoreController& c_;
};

// ---- The controller ----

CoreController::CoreController(CoreServices& services, ServiceManager& serviceManager, CoreControllerOptions options)
    : services_(services),
      options_(std::move(options)),
      debouncer_(services.scheduler()),
      throttler_(services.scheduler()) {
  // The order matters: the launcher takes references to the connector and the helper, so both must
  // exist first. The helper in turn gets a lambda that reads launcher_, which is still empty at
  // that point; it must not be called before the launcher has been made.
  connector_ = std::make_unique<CoreConnector>(services_);
  helper_ = std::make_unique<HelperClient>(
      services_, serviceManager, [this] { return launcher_->coreExecutablePath(); }, options_.helper);
  launcher_ = std::make_unique<CoreLauncher>(services_, *connector_, *helper_);
  if (!options_.coreFolder.empty()) launcher_->setCoreFolder(options_.coreFolder);
  portRepair_ =
      std::make_unique<PortRepair>(services_, *helper_, [this] { return launcher_->coreExecutablePath(); });
  listener_ = std::make_unique<StateListener>(*this);
  // Done last, when the parts that an event handler reaches through the controller are in place.
  connector_->bus().addListener(listener_.get());
}

// Resetting alive_ tells a detached loaded() that is still waiting to stop without touching the
// controller. The bus holds a plain pointer to the listener, so it has to be removed before the
// listener is destroyed.
CoreController::~CoreController() {
  alive_.reset();
  connector_->bus().removeListener(listener_.get());
}

// The one path by which delay and provider events reach the group refresh. groupRefresh_ is tested
// when the wait is over and not when it starts, so a callback set in between is still used.
void CoreController::scheduleUpdateGroups() {
  debouncer_.debounce(f::FunctionTag::updateGroups, [this] {
    if (groupRefresh_) groupRefresh_();
  });
}

void CoreController::setCrashHandler(std::function<void(const std::string&)> handler) {
  listener_->crashHandler = std::move(handler);
}

// The status goes from connecting to either connected or disconnected. connectToCore reports
// success with an empty string; a failure's text is shown as a notice and is not returned, so a
// caller learns the outcome from the core status.
QCoro::Task<void> CoreController::connectCore() {
  auto& status = services_.container.notifier(state::coreStatusProvider);
  status.setState(f::CoreStatus::connecting);
  // Awaited before the launch, so that the attempt to settle the port is over by the time the core
  // is started.
  co_await portRepair_->resolveMixedPortConflict();
  std::string error = co_await launcher_->connectToCore();
  if (!error.empty()) {
    status.setState(f::CoreStatus::disconnected);
    services_.notices.showMessage(error);
  } else {
    status.setState(f::CoreStatus::connected);
  }
}

// ---- Initialisation ----

std::string CoreController::homeDir() {
  // An empty string stands for "no home folder"; copyGeoData tests for it before it builds any
  // path.
  auto home = services_.paths.homeDirPath();
  return home ? *home : std::string();
}

// With the option set to "/opt/x" the result is "/opt/x/data"; without it, "/assets/data" below
// the folder of the executable.
std::string CoreController::assetsDataFolder() const {
  std::string folder =
      options_.assetsFolder.empty() ? QCoreApplication::applicationDirPath().toStdString() + "/assets"
                                    : options_.assetsFolder;
  return folder + "/data";
}

// A success status does not mean that the core is initialised: a refusal or a missing reply is
// only logged, and a home folder that cannot be filled is reported to the user instead. The errors
// returned are those of replies of the wrong kind. A core that does not answer getIsInit counts as
// not initialised, so the init request is still tried.
QCoro::Task<krav::Status> CoreController::initCore() {
  auto initialised = co_await getIsInit();
  if (!initialised) co_return initialised.error();
  const std::int64_t version = services_.container.read(state::versionProvider);
  // A core that is already initialised gets no second init request; only the groups are read
  // again.
  if (*initialised) {
    if (groupRefresh_) groupRefresh_();
    co_return krav::Status{};
  }
  // Cleared so that the test below speaks of this attempt alone. The flag is what tells a failed
  // geo copy from an error in the core's reply, as sendInitParams returns both as errors.
  geoCopyFailed_ = false;
  auto ok = co_await sendInitParams(version);
  if (ok && *ok) co_return krav::Status{};
  if (!ok && geoCopyFailed_) {
    // The home folder cannot be written: the core cannot work.
    if (!dataDirUnwritable_) {
      // Remembers that the dialog was shown, so that further attempts, for instance after a
      // reconnect, do not open it again.
      dataDirUnwritable_ = true;
      auto& l10n = l10n::appL10n();
      services_.notices.showMessageDialog(l10n.tip().toStdString(),
                                          l10n.dataDirWriteFailed().toStdString() + "\n\n" + homeDir());
    }
    co_return krav::Status{};
  }
  // With the geo copy ruled out, what is left is a reply of the wrong kind.
  if (!ok) co_return ok.error();
  services_.logger.error(fmt::format("[E-CORE-04] core init failed (false or no response) coreStatus={}",
                                     f::enumName(services_.container.read(state::coreStatusProvider))));
  co_return krav::Status{};
}

// Puts each geo file that the home folder lacks there from the app's assets. A file that exists is
// kept whatever its content, so a newer asset does not replace it. Every failure leaves through
// `fail`, which logs it and sets geoCopyFailed_ for initCore; an early return that bypassed it
// would be taken for an error of the core.
krav::Status CoreController::copyGeoData() {
  const std::string home = homeDir();
  auto fail = [&](const std::string& error) -> krav::Status {
    services_.logger.error("[E-INIT-01] geo data write failed dir=" + home, error);
    geoCopyFailed_ = true;
    return krav::Error::New("DataDirWriteException: " + home + ": " + error);
  };
  if (home.empty()) return fail("no home folder");
  // The error_code forms of the filesystem calls report failures as values and do not throw. A
  // folder that already exists is no error for create_directories.
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail(ec.message());
  for (const char* name : kGeoFiles) {
    fs::path target = fs::path(home) / name;
    if (fs::exists(target, ec)) continue;
    std::ifstream in(fs::path(assetsDataFolder()) / name, std::ios::binary);
    if (!in) return fail(std::string("cannot read the asset ") + name);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A half-written database would pass the "exists" test next time.
    fs::path temp = fs::path(home) / (std::string(".") + name + "." + f::uniqueId() + ".tmp");
    {
      // The inner block closes the stream before the file is renamed.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Pushes the buffered bytes out while the result can still be tested. Left to the
      // destructor, a full disk would go unnoticed and a short file would be renamed into place.
      out.flush();
      if (!out) {
        fs::remove(temp, ec);
        return fail(std::string("cannot write ") + name);
      }
    }
    // The temporary file is in the same folder as the target, so the rename stays within one file
    // system and the final name appears only with the whole content behind it.
    fs::rename(temp, target, ec);
    if (ec) {
      // A second error_code, so that the clean-up does not overwrite the reason that `fail` is
      // about to report.
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fail(ec.message());
    }
  }
  return {};
}

// One call may deliver fewer bytes than asked, so `got` counts what has arrived: if 20 of 32 bytes
// came, the next call asks for 12 and writes them from offset 20.
DeviceKeyHolder::Key randomKeyBytes() {
  DeviceKeyHolder::Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return key;
}

// Two lower-case digits per byte, high half first: 0xA7 gives 10 and 7, written "a7". `bytes` must
// point to at least n readable bytes.
std::string bytesToHex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// The reverse of bytesToHex, taking capitals as well. "1F" gives 1 and 15, and 1 << 4 | 15 is 31.
// An odd length or any other character gives none, while empty text gives an empty vector, so a
// caller that needs a fixed size must check it.
std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The first call settles the key for the life of the controller and later calls return loadedKey_.
// A well-formed stored key is used as it is; if none is stored, or it is malformed, a new one is
// made and written; after a failed read a new one is made but not written.
DeviceKeyHolder::Key CoreController::loadDeviceDataKey() {
  // Held across the store's calls: a second first load must not make (and
  // write) a key of its own.
  std::lock_guard lock(keyMu_);
  if (loadedKey_) return *loadedKey_;
  auto stored = services_.secrets.read(kDeviceKeyName);
  if (!stored) {
    // The stored key (if any) is what decrypts the profiles: a failed read
    // must not overwrite it. This run uses a key of its own.
    services_.logger.error("[E-CORE-04] device key read failed; using a key for this run only",
                           stored.error().Message());
    loadedKey_ = randomKeyBytes();
    return *loadedKey_;
  }
  // `stored` is a result around an optional: the read can succeed and find nothing. 32 bytes are
  // 64 hex digits; a value of another length, or with a character that is not a hex digit, falls
  // through to the new key below.
  if (*stored && (*stored)->reveal().size() == 64) {
    if (auto bytes = hexToBytes((*stored)->reveal()); bytes && bytes->size() == 32) {
      DeviceKeyHolder::Key key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      loadedKey_ = key;
      return key;
    }
  }
  DeviceKeyHolder::Key key = randomKeyBytes();
  (void)services_.secrets.write(kDeviceKeyName, f::Secret(bytesToHex(key.data(), key.size())));
  loadedKey_ = key;
  return key;
}

// The geo files come first, because the request names the home folder that the core will work in.
// The same key is set in the app's holder and sent as hex, so both sides work with one key. A
// false result covers both a refusal and no reply; an error is either a failed geo copy or a reply
// of the wrong kind.
QCoro::Task<krav::Result<bool>> CoreController::sendInitParams(std::int64_t version) {
  if (auto st = copyGeoData(); !st) co_return st.error();
  DeviceKeyHolder::Key key = loadDeviceDataKey();
  services_.deviceKey.set(key);
  f::InitParams params;
  params.homeDir = homeDir();
  params.version = version;
  params.key = f::Secret(bytesToHex(key.data(), key.size()));
  auto reply = co_await connector_->invokeCore(ActionMethod::initVorta, jsonTextOf(params), kInitTimeout);
  auto ok = replyAs<bool>(ActionMethod::initVorta, reply);
  if (!ok) co_return ok.error();
  co_return ok->value_or(false);
}

// ---- Wrappers ----

QCoro::Task<krav::Result<bool>> CoreController::boolAction(ActionMethod method, f::Json data,
                                                           std::chrono::microseconds timeout) {
  auto reply = co_await connector_->invokeCore(method, std::move(data), timeout);
  auto v = replyAs<bool>(method, reply);
  if (!v) co_return v.error();
  // No reply, null and a plain false all end as false here. A caller that must tell them apart has
  // to call invokeCore itself.
  co_return v->value_or(false);
}

// No reply and null become empty text, the same as an empty answer. setupConfig and validateConfig
// do not go through here because they report a missing reply separately.
QCoro::Task<krav::Result<std::string>> CoreController::textAction(ActionMethod method, f::Json data,
                                                                  std::chrono::microseconds timeout) {
  auto reply = co_await connector_->invokeCore(method, std::move(data), timeout);
  auto v = replyAs<std::string>(method, reply);
  if (!v) co_return v.error();
  co_return v->value_or(std::string());
}

QCoro::Task<krav::Result<bool>> CoreController::getIsInit() {
  return boolAction(ActionMethod::getIsInit, {}, kInitTimeout);
}
QCoro::Task<krav::Result<bool>> CoreController::startListener() { return boolAction(ActionMethod::startListener); }
QCoro::Task<krav::Result<bool>> CoreController::stopListener() { return boolAction(ActionMethod::stopListener); }
QCoro::Task<krav::Result<bool>> CoreController::resetConnections() {
  return boolAction(ActionMethod::resetConnections);
}
QCoro::Task<krav::Result<bool>> CoreController::closeConnections() {
  return boolAction(ActionMethod::closeConnections);
}
QCoro::Task<krav::Result<bool>> CoreController::closeConnection(std::string id) {
  return boolAction(ActionMethod::closeConnection, text(id));
}
QCoro::Task<krav::Result<bool>> CoreController::forceGc() { return boolAction(ActionMethod::forceGc); }

QCoro::Task<krav::Result<std::string>> CoreController::getMemory() { return textAction(ActionMethod::getMemory); }
QCoro::Task<krav::Result<bool>> CoreController::startLog() { return boolAction(ActionMethod::startLog); }
QCoro::Task<krav::Result<bool>> CoreController::stopLog() { return boolAction(ActionMethod::stopLog); }

// Sent without waiting: neither a refusal nor a time-out reaches the caller.
void CoreController::resetTraffic() { detach(connector_->invokeCore(ActionMethod::resetTraffic)); }

// The core answers with text that holds JSON, so it is parsed a second time here. A missing or
// null "connections" member means no connections, but one entry that cannot be decoded fails the
// whole call and the entries read so far are dropped.
QCoro::Task<krav::Result<std::vector<f::TrackerInfo>>> CoreController::getConnections() {
  auto t = co_await textAction(ActionMethod::getConnections);
  if (!t) co_return t.error();
  auto v = f::parseJson(*t);
  if (!v) co_return v.error();
  if (!v->is_object()) co_return krav::Error::New("the connections snapshot is not an object");
  std::vector<f::TrackerInfo> out;
  const auto* list = v->get_object().if_contains("connections");
  if (!list || list->is_null()) co_return out;
  if (!list->is_array()) co_return krav::Error::New("the snapshot's connections are not a list");
  for (const auto& e : list->get_array()) {
    auto info = f::fromJson<f::TrackerInfo>(e);
    if (!info) co_return info.error();
    out.push_back(std::move(*info));
  }
  co_return out;
}

QCoro::Task<krav::Result<std::string>> CoreController::changeProxy(f::ChangeProxyParams params) {
  return textAction(ActionMethod::changeProxy, jsonTextOf(params));
}

QCoro::Task<krav::Result<f::Delay>> CoreController::testDelay(std::string proxyName, std::string testUrl) {
  boost::json::object data{{"proxy-name", proxyName}, {"timeout", 5000}, {"test-url", testUrl}};
  auto t = co_await textAction(ActionMethod::asyncTestDelay, text(f::jsonText(data)), 6s);
  if (!t) co_return t.error();
  std::string body = *t;
  // Empty text, which is also what a missing reply becomes, is replaced by a record with the value
  // -1 for the same proxy and URL. The caller thus gets a delay it can store under that proxy
  // instead of a parse error.
  if (body.empty()) {
    boost::json::object failed{{"name", proxyName}, {"url", testUrl}, {"value", -1}};
    body = f::jsonText(failed);
  }
  co_return f::fromJsonText<f::Delay>(body);
}

QCoro::Task<krav::Result<std::string>> CoreController::getProxyExitCountry(std::string proxyName) {
  boost::json::object data{{"proxy-name", proxyName}, {"timeout", 5000}};
  return textAction(ActionMethod::getProxyExitCountry, text(f::jsonText(data)), 8s);
}

QCoro::Task<krav::Result<std::string>> CoreController::updateExternalProvider(std::string providerName) {
  return textAction(ActionMethod::updateExternalProvider, text(providerName));
}

QCoro::Task<krav::Result<std::string>> CoreController::sideLoadExternalProvider(std::string providerName,
                                                                                std::string content) {
  boost::json::object data{{"providerName", providerName}, {"data", content}};
  return textAction(ActionMethod::sideLoadExternalProvider, text(f::jsonText(data)));
}

// Empty text means no providers and is tested before parsing. As with the connections, one bad
// entry fails the whole list.
QCoro::Task<krav::Result<std::vector<f::ExternalProvider>>> CoreController::getExternalProviders() {
  auto t = co_await textAction(ActionMethod::getExternalProviders);
  if (!t) co_return t.error();
  std::vector<f::ExternalProvider> out;
  if (t->empty()) co_return out;
  auto v = f::parseJson(*t);
  if (!v) co_return v.error();
  if (!v->is_array()) co_return krav::Error::New("the external providers are not a list");
  for (const auto& e : v->get_array()) {
    auto p = f::fromJson<f::ExternalProvider>(e);
    if (!p) co_return p.error();
    out.push_back(std::move(*p));
  }
  co_return out;
}

// Success with an empty optional means that the core gave empty text or no reply; an error means a
// reply that could not be read.
QCoro::Task<krav::Result<std::optional<f::ExternalProvider>>> CoreController::getExternalProvider(std::string name) {
  auto t = co_await textAction(ActionMethod::getExternalProvider, text(name));
  if (!t) co_return t.error();
  if (t->empty()) co_return std::optional<f::ExternalProvider>();
  auto p = f::fromJsonText<f::ExternalProvider>(*t);
  if (!p) co_return p.error();
  co_return std::optional<f::ExternalProvider>(std::move(*p));
}

// This answer is a JSON object and not text around one, so it does not go through textAction.
QCoro::Task<krav::Result<f::ProxiesData>> CoreController::getProxies() {
  auto reply = co_await connector_->invokeCore(ActionMethod::getProxies);
  if (!reply || reply->data.isNull()) co_return f::ProxiesData{};
  if (!reply->data.value().is_object())
    co_return unexpectedReplyType(ActionMethod::getProxies, reply->data, "Map?");
  co_return f::fromJson<f::ProxiesData>(reply->data.value());
}

QCoro::Task<krav::Result<std::string>> CoreController::setupConfig(f::SetupParams params,
                                                                   std::function<void()> onSetupSent) {
  // A QCoro task starts running when it is called, so the request is under way before onSetupSent
  // runs, and the callback runs before the reply is awaited. Awaiting the call directly would
  // delay the callback until the core had finished.
  auto request = connector_->invokeCore(ActionMethod::setupConfig, jsonTextOf(params), 30s);
  if (onSetupSent) onSetupSent();
  auto reply = co_await std::move(request);
  // Returned as a successful result whose text is the message, not as an error; a caller that
  // looks only for errors would miss it.
  if (!reply) co_return std::string("[E-CORE-05] core no response: setupConfig");
  auto v = replyAs<std::string>(ActionMethod::setupConfig, reply);
  if (!v) co_return v.error();
  co_return v->value_or(std::string());
}

QCoro::Task<krav::Result<CoreController::SetupReply>> CoreController::setupConfigWithProxies(
    f::SetupParams params, std::function<void()> onSetupSent) {
  auto body = f::toJson(params, f::kWithSecrets);
  // Added to the finished JSON because the flag is not set through SetupParams. It asks the core
  // to send the proxies along with the outcome of the set-up.
  if (body.is_object()) body.as_object()["with-proxies"] = true;
  auto request = connector_->invokeCore(ActionMethod::setupConfig, text(f::jsonText(body)), 30s);
  if (onSetupSent) onSetupSent();
  auto reply = co_await std::move(request);
  SetupReply out;
  if (!reply) {
    out.message = "[E-CORE-05] core no response: setupConfig";
    co_return out;
  }
  if (reply->data.isNull()) co_return out;
  const auto& data = reply->data.value();
  // A core that does not know the request's flag answers with the text alone.
  if (data.is_string()) {
    out.message = std::string(data.get_string());
    co_return out;
  }
  if (!data.is_object()) co_return unexpectedReplyType(ActionMethod::setupConfig, reply->data, "Map?");
  const auto& o = data.get_object();
  if (const auto* m = o.if_contains("message"); m && m->is_string()) out.message = std::string(m->get_string());
  // The whole answer is kept and not just the member; decodeProxies takes a member's name to find
  // its way into such an answer.
  if (o.contains("proxies")) out.withProxies = reply->data;
  co_return out;
}

// With an empty `member` the answer itself is the proxies object; otherwise it is looked up one
// level down. For {"proxies": {"proxies": {"A": {}}, "all": ["A"]}} and the member "proxies", the
// result maps "A" to its object and lists "A" in `all`. An answer that is null, or lacks the
// member, gives empty data and no error.
krav::Result<f::ProxiesData> CoreController::decodeProxies(const f::Json& answer, std::string_view member) {
  if (answer.isNull()) return f::ProxiesData{};
  const boost::json::value* v = &answer.value();
  if (!member.empty()) {
    v = v->is_object() ? v->as_object().if_contains(member) : nullptr;
    if (!v || v->is_null()) return f::ProxiesData{};
  }
  if (!v->is_object()) return unexpectedReplyType(ActionMethod::getProxies, answer, "Map?");
  // Each proxy's object stays where it is in the answer: 10,000 proxies
  // decode without a copy of their JSON.
  const auto* proxies = v->as_object().if_contains("proxies");
  const auto* all = v->as_object().if_contains("all");
  // An object without the two expected parts goes to the general decoder, which decides between a
  // result and an error.
  if (!proxies || !all || !proxies->is_object() || !all->is_array()) return f::fromJson<f::ProxiesData>(*v);
  f::ProxiesData out;
  for (const auto& kv : proxies->get_object())
    out.proxies.set(std::string(kv.key()), f::Json::within(answer, kv.value()));
  out.all.reserve(all->get_array().size());
  for (const auto& name : all->get_array()) {
    if (!name.is_string()) return f::fromJson<f::ProxiesData>(*v);  // its error
    out.all.emplace_back(name.get_string());
  }
  return out;
}

QCoro::Task<krav::Result<f::Json>> CoreController::getProxiesJson() {
  auto reply = co_await connector_->invokeCore(ActionMethod::getProxies);
  if (!reply) co_return f::Json();
  co_return std::move(reply->data);
}

namespace {

// The whole file, or none when it cannot be read.
std::optional<std::string> profileBytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// Asks the core to read a profile, or repeats the last answer when the path, the file's bytes and
// the connection are all the same as then. The bytes are compared in full, so an edit that keeps
// the size is noticed too. Only one reading is kept, so switching between two paths asks the core
// each time.
QCoro::Task<f::Result<f::Json>> CoreController::getProfileConfig(std::string path) {
  // 0 stands for "no connection" and cannot clash with a real one, since the connector counts its
  // ids from 1. A restarted core comes in on a new connection with another id, which makes the
  // kept answer invalid.
  auto connectionId = [this]() -> std::uint64_t {
    auto connection = connector_->connection();
    const ConnectionRef* c = connection.value();
    return c ? (*c)->id : 0;
  };
  std::optional<std::string> before = profileBytesOf(path);
  const std::uint64_t asked = connectionId();
  if (before && asked != 0 && lastProfileReading_ && lastProfileReading_->connection == asked &&
      lastProfileReading_->path == path && lastProfileReading_->bytes == *before)
    co_return f::Result<f::Json>::success(lastProfileReading_->answer);
  // Dropped before the request, so that a time-out or an error leaves nothing behind to be reused.
  lastProfileReading_.reset();
  auto reply = co_await connector_->invokeCore(ActionMethod::getConfig, text(path), 10s);
  if (!reply) co_return f::Result<f::Json>::error("[E-CORE-05] core no response: getConfig");
  f::ActionResult r;
  r.method = ActionMethod::getConfig;
  r.data = reply->data;
  r.code = reply->code;
  // Unlike the replyAs wrappers, this call takes the reply's code into account: toResult makes a
  // success or an error from the code and the data.
  f::Result<f::Json> result = r.toResult();
  // Kept only when the file read the same before and after the core read
  // it, on the same connection: the answer is then that of these bytes.
  if (result.isSuccess() && result.data && before && asked != 0 && connectionId() == asked) {
    if (std::optional<std::string> after = profileBytesOf(path); after && *after == *before)
      lastProfileReading_ = ProfileReading{std::move(path), std::move(*before), asked, *result.data};
  }
  co_return result;
}

QCoro::Task<krav::Result<std::string>> CoreController::updateConfig(f::UpdateParams params) {
  return textAction(ActionMethod::updateConfig, jsonTextOf(params));
}

// Does not use textAction, where a missing reply would look the same as an empty answer from the
// core. A reply with null data does still give empty text.
QCoro::Task<krav::Result<std::string>> CoreController::validateConfig(std::string path) {
  auto reply = co_await connector_->invokeCore(ActionMethod::validateConfig, text(path), 10s);
  // Without an answer nothing was checked: the document is not taken.
  if (!reply) co_return krav::Error::New("[E-CORE-05] core no response: validateConfig");
  auto v = replyAs<std::string>(ActionMethod::validateConfig, reply);
  if (!v) co_return v.error();
  co_return v->value_or(std::string());
}

QCoro::Task<krav::Result<std::string>> CoreController::deleteFile(std::string path) {
  auto reply = co_await connector_->invokeCore(ActionMethod::deleteFile, text(path));
  auto v = replyAs<std::string>(ActionMethod::deleteFile, reply);
  if (!v) co_return v.error();
  co_return v->value_or(std::string());
}

QCoro::Task<krav::Result<std::string>> CoreController::updateGeoData(f::UpdateGeoDataParams params) {
  return textAction(ActionMethod::updateGeoData, jsonTextOf(params));
}

QCoro::Task<krav::Result<bool>> CoreController::crash() { return boolAction(ActionMethod::crash); }

// The flag goes out as a plain JSON boolean, while the answer comes back as text holding JSON.
// Empty text, also the outcome of no reply, gives a default Traffic, so polling goes on without an
// error while the core is silent.
QCoro::Task<krav::Result<f::Traffic>> CoreController::trafficAction(ActionMethod method, bool onlyProxy) {
  auto t = co_await textAction(method, f::Json(boost::json::value(onlyProxy)));
  if (!t) co_return t.error();
  if (t->empty()) co_return f::Traffic{};
  co_return f::fromJsonText<f::Traffic>(*t);
}
QCoro::Task<krav::Result<f::Traffic>> CoreController::getTraffic(bool onlyProxy) {
  return trafficAction(ActionMethod::getTraffic, onlyProxy);
}
QCoro::Task<krav::Result<f::Traffic>> CoreController::getTotalTraffic(bool onlyProxy) {
  return trafficAction(ActionMethod::getTotalTraffic, onlyProxy);
}

}  // namespace tarvix::core
