/*
 * Turns the configured sources into one API base URL. ensureBaseUrl shares a single run among its
 * callers; the run makes attempts with growing waits, and each attempt collects candidates from
 * the manifests, or from DNS when those give none, and probes them in parallel. The winner is set
 * on the ApiHelper as validated, while a run that fails sets the first candidate of its last
 * attempt as an unvalidated fallback. The generation counter ties the parts together: after each
 * wait a run compares it with its own and stops without touching the base URL when it has changed.
 */
#include "panel/discovery.hpp"

#include "panel/discovery_text.hpp"
#include "panel/envelope.hpp"

#include <QNetworkProxy>
#include <QUrl>
#include <QUrlQuery>

#include <boost/json/parse.hpp>

namespace tarvix::panel {

using foundation::AppLogLevel;

// The argument is the 1-based retry counter of attempts(), so three retries wait 2 + 3 + 5 = 10 s
// in all.
std::chrono::seconds retryDelay(int n) {
  if (n <= 1) return 2s;
  if (n == 2) return 3s;
  return 5s;
}

// ---- The direct clients ----

std::unique_ptr<core::HttpClient> makeDirectDiscoveryClient(core::HttpHeaders headers) {
  // HttpClient's manager has no proxy of its own (NoProxy): neither the
  // process's proxy rule nor the system's or https_proxy reach it.
  return std::make_unique<core::HttpClient>(
      core::HttpClientOptions{.headers = std::move(headers),
                              .bodyKind = core::HttpBodyKind::text,
                              .acceptStatus = [](int status) { return status > 0 && status < 600; },
                              .totalTimeout = 10s,
                              .idleTimeout = 5s},
      std::vector<core::HttpInterceptor>{});
}

DirectDiscoveryNet::DirectDiscoveryNet() : probe_(makeDirectDiscoveryClient({})) {}
DirectDiscoveryNet::~DirectDiscoveryNet() = default;

QCoro::Task<std::optional<DiscoveryAnswer>> DirectDiscoveryNet::get(DiscoveryClient which, std::string url,
                                                                    core::HttpHeaders headers) {
  // The prefix test is case-sensitive, and a refused URL looks to the caller like a failed
  // transfer.
  if (!url.starts_with("https://")) co_return std::nullopt;
  // Manifest and DoH requests get a client of their own, held in the coroutine frame so that it
  // outlives the awaited send; probes share probe_.
  std::unique_ptr<core::HttpClient> own;
  core::HttpClient* client = probe_.get();
  if (which != DiscoveryClient::probe) {
    own = makeDirectDiscoveryClient({});
    client = own.get();
  }
  core::HttpRequest request{.url = std::move(url), .headers = std::move(headers), .maxBodyBytes = kSmallAnswerCap};
  core::HttpOutcome outcome = co_await client->send(std::move(request));
  // Error statuses such as 404 or 503 are answers too, so callers test for 200 themselves.
  if (!outcome) co_return std::nullopt;
  co_return DiscoveryAnswer{.status = outcome.reply->status, .body = std::move(outcome.reply->body)};
}

// ---- Discovery ----

PanelDiscovery::PanelDiscovery(ApiHelper& api, DiscoveryNet& net, state::Scheduler& scheduler,
                               DiscoverySettings settings, core::PanelDirectHosts& hosts)
    : api_(api), net_(net), scheduler_(scheduler), settings_(std::move(settings)), hosts_(hosts) {}

namespace {
// A function-local static is built on first use, so it is ready for configureInstance and
// instance() whichever runs first.
DiscoverySettings& pendingSettings() {
  static DiscoverySettings settings;
  return settings;
}
}  // namespace

void PanelDiscovery::configureInstance(DiscoverySettings settings) {
  // Stored before instance() is called, because that call may construct the discovery from these
  // settings; setSettings then covers a discovery that already existed.
  pendingSettings() = settings;
  instance().setSettings(std::move(settings));
}

PanelDiscovery& PanelDiscovery::instance() {
  // Never destroyed: its clients would outlive the application object.
  static auto* scheduler = new std::shared_ptr<state::Scheduler>(state::makeQtScheduler());
  static auto* net = new DirectDiscoveryNet;
  // Keeps references to the scheduler and the net, so both statics above must be initialised
  // first.
  static auto* discovery = new PanelDiscovery(ApiHelper::instance(), *net, **scheduler, pendingSettings());
  return *discovery;
}

void PanelDiscovery::log(AppLogLevel level, std::string text) {
  if (logSink_) logSink_(DiscoveryLogLine{level, text});
  else foundation::AppLogger::instance().write(level, text);
}

void PanelDiscovery::collectCandidateHosts(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) hosts_.addAddress(c);
}

QCoro::Task<std::optional<std::string>> PanelDiscovery::ensureBaseUrl(int retries) {
  if (api_.baseUrl()) co_return api_.baseUrl();
  // A caller that joins a run gets that run's retry count; its own argument has no effect.
  if (inFlight_) co_return co_await core::Completion<std::optional<std::string>>(*inFlight_);
  core::Completion<std::optional<std::string>> done;
  // The slot is filled before the run starts: a QCoro task executes at once up to its first
  // suspension, and a second caller must find this run from then on.
  inFlight_ = done;
  // The lambda has no captures on purpose. Parameters are copied into the coroutine frame, while
  // captures would die with the temporary lambda at the first suspension.
  core::detach([](PanelDiscovery* self, int retries,
                  core::Completion<std::optional<std::string>> done) -> QCoro::Task<void> {
    auto result = co_await self->discoverApiHostWithRetry(retries);
    // Only the run that holds the slot clears it: a superseded run ending
    // late leaves the newer run in place for its callers.
    if (self->inFlight_ && self->inFlight_->sameAs(done)) self->inFlight_.reset();
    // Completed even when the run was superseded, or its waiters would hang. The slot is already
    // free here, so a woken caller that asks again does not join a finished run.
    done.complete(std::move(result));
  }(this, retries, done));
  co_return co_await done;
}

QCoro::Task<std::optional<std::string>> PanelDiscovery::discoverApiHostWithRetry(int retries) {
  // A build without its panel settings (no key, no sources) has nothing a
  // retry or the dialog could find: one attempt for its notices, no more.
  const bool unconfigured = !api_.key() && settings_.sources.empty();
  if (unconfigured) retries = 0;
  // Remembers the generation at the start; isReset compares it with the current one.
  auto run = std::make_shared<Run>(Run{generation_});
  auto result = co_await attempts(run, retries);
  // None at this level means reset, not failure: a newer run owns the base URL now, so it stays
  // untouched and the failure hook is not called.
  if (!result) {
    log(AppLogLevel::info, "[discovery] 本轮发现被重置打断，放弃");
    co_return std::nullopt;
  }
  if (result->url) {
    api_.setBaseUrl(result->url, true);
    co_return result->url;
  }
  // Marked as not validated, which is why rediscoverApiHost answers false even though a URL comes
  // back.
  api_.setBaseUrl(result->fallback, false);
  std::string line = "[discovery] 发现失败（首次 + " + std::to_string(retries) + " 次重试）";
  line += result->fallback ? "，回退首个候选: " + maskHost(*result->fallback) : std::string("，无候选");
  log(AppLogLevel::error, line);
  if (failureHook_ && !unconfigured) failureHook_();
  co_return result->fallback;
}

// The first attempt is not a retry: retries = 3 allows four attempts, and 0 still makes one. Only
// the last attempt's fallback survives, since each attempt overwrites the one before.
QCoro::Task<std::optional<PanelDiscovery::Attempt>> PanelDiscovery::attempts(std::shared_ptr<Run> run, int retries) {
  Attempt last;
  for (int j = 0; j <= retries; ++j) {
    if (j > 0) {
      const auto delay = retryDelay(j);
      log(AppLogLevel::warn, "[discovery] 第 " + std::to_string(j) + "/" + std::to_string(retries) + " 次自动重试，" +
                                 std::to_string(delay.count()) + "s 后开始");
      co_await core::sleepFor(scheduler_, delay);
      // Checked after each co_await, because rediscoverApiHost can raise the generation while this
      // coroutine is suspended.
      if (isReset(*run)) co_return std::nullopt;
    }
    last = co_await discoverOnce();
    if (isReset(*run)) co_return std::nullopt;
    if (last.url) break;
  }
  co_return last;
}

QCoro::Task<PanelDiscovery::Attempt> PanelDiscovery::discoverOnce() {
  auto list = co_await fetchManifestCandidates();
  std::string source = "HTTP";
  if (!list || list->empty()) {
    log(AppLogLevel::warn, "[discovery] HTTP manifest 无候选 → 尝试 DNS(DoH)");
    list = co_await fetchDohCandidates();
    source = "DNS";
  }
  if (!list || list->empty()) {
    log(AppLogLevel::error, "[discovery] 本次失败：HTTP 与 DNS 均无候选地址");
    co_return Attempt{};
  }
  log(AppLogLevel::info, "[discovery] 候选 " + std::to_string(list->size()) + " 个（来源：" + source + "）");
  // The whole list is registered before the first probe goes out, not just the later winner.
  collectCandidateHosts(*list);
  auto url = co_await validateCandidates(*list);
  if (!url) {
    log(AppLogLevel::warn, "[discovery] 本次失败：候选全部验证失败");
    // The list is known not to be empty here, so front() is valid.
    co_return Attempt{.fallback = list->front()};
  }
  log(AppLogLevel::info, "[discovery] 已选 baseURL: " + maskHost(*url));
  co_return Attempt{.url = url};
}

QCoro::Task<std::optional<std::vector<std::string>>> PanelDiscovery::fetchManifestCandidates() {
  if (!api_.key())
    foundation::appLog("[HOST_DISCOVERY] key not initialized (the build's env.json settings file was not supplied)",
                       foundation::LogLevel::warning);
  // Sources are tried one at a time in their configured order. A failed transfer, a status other
  // than 200, a blank body, a failed decryption or an empty list each just move on to the next.
  for (const auto& source : settings_.sources) {
    if (isDohSource(source)) continue;
    core::HttpHeaders headers;
    headers.emplace_back("User-Agent", api_.userAgent());
    auto answer = co_await net_.get(DiscoveryClient::manifest, source, std::move(headers));
    if (!answer || answer->status != 200) continue;
    // Whitespace around the body, such as a file's closing newline, is not part of the encrypted
    // text.
    QString trimmed = QString::fromStdString(answer->body).trimmed();
    if (trimmed.isEmpty()) continue;
    auto plain = api_.decryptWithApiKey(trimmed.toStdString());
    if (!plain) continue;
    auto list = parseCandidateList(*plain);
    if (list && !list->empty()) co_return list;
  }
  co_return std::nullopt;
}

// Names are asked one after another, while the resolvers for one name race inside queryDohTxt. The
// first name with a non-empty list ends the search.
QCoro::Task<std::optional<std::vector<std::string>>> PanelDiscovery::fetchDohCandidates() {
  for (const auto& name : dohNames(settings_.sources)) {
    auto txt = co_await queryDohTxt(name);
    if (!txt || txt->empty()) {
      log(AppLogLevel::warn, "[discovery] DoH 未取到 TXT: " + maskHost(name));
      continue;
    }
    auto plain = api_.decryptWithApiKey(*txt);
    if (!plain) {
      log(AppLogLevel::warn, "[discovery] DoH TXT 解密失败: " + maskHost(name));
      continue;
    }
    auto list = parseCandidateList(*plain);
    if (!list) {
      log(AppLogLevel::warn, "[discovery] DoH 解析异常: " + maskHost(name));
      continue;
    }
    if (list->empty()) continue;
    log(AppLogLevel::info, "[discovery] DoH 命中: " + maskHost(name) + " → " + std::to_string(list->size()) + " 候选");
    co_return list;
  }
  co_return std::nullopt;
}

namespace {

// A race: the first usable answer wins; none once every participant has
// finished without one. Late finishers only count.
template <class T>
struct Race {
  core::Completion<std::optional<T>> result;
  // Must be set before the first finish(). With three participants, two empty results leave the
  // race open and the third completes it with none.
  std::size_t participants = 0;
  std::size_t finished = 0;
  void finish(std::optional<T> value) {
    ++finished;
    // A Completion is settled once; later results must not reach it.
    if (result.isCompleted()) return;
    if (value) result.complete(std::move(value));
    else if (finished == participants) result.complete(std::nullopt);
  }
};

}  // namespace

QCoro::Task<std::optional<std::string>> PanelDiscovery::queryDohTxt(std::string name) {
  // A race without participants would never complete, since nobody calls finish().
  if (settings_.resolvers.empty()) co_return std::nullopt;
  auto race = std::make_shared<Race<std::string>>();
  race->participants = settings_.resolvers.size();
  core::HttpHeaders headers;
  headers.emplace_back("Accept", "application/dns-json");
  headers.emplace_back("User-Agent", api_.userAgent());
  for (const auto& resolver : settings_.resolvers) {
    QUrl url(QString::fromStdString(resolver));
    // Built from the URL, so query items already in the resolver's address are kept.
    QUrlQuery query(url);
    query.addQueryItem("name", QString::fromStdString(name));
    query.addQueryItem("type", "TXT");
    url.setQuery(query);
    // Each request holds the shared race, which therefore outlives this coroutine when slower
    // resolvers answer after the winner.
    core::detach([](DiscoveryNet* net, std::string url, core::HttpHeaders headers,
                    std::shared_ptr<Race<std::string>> race) -> QCoro::Task<void> {
      auto answer = co_await net->get(DiscoveryClient::doh, std::move(url), std::move(headers));
      // An answer without a usable TXT value counts as none, so a fast but useless resolver cannot
      // win.
      race->finish(answer ? readDohTxt(answer->status, answer->body) : std::nullopt);
    }(&net_, url.toString(QUrl::FullyEncoded).toStdString(), headers, race));
  }
  co_return co_await race->result;
}

QCoro::Task<bool> PanelDiscovery::probeCandidate(std::string candidate) {
  if (!api_.key()) co_return false;
  // The name carries fresh random text and a fresh IV, so each probe asks for a different path.
  auto name = encryptEndpointName("config", *api_.key());
  if (!name) co_return false;
  core::HttpHeaders headers;
  headers.emplace_back("User-Agent", api_.userAgent());
  auto answer = co_await net_.get(DiscoveryClient::probe, candidate + "/newapi/" + *name, std::move(headers));
  if (!answer || answer->status != 200) co_return false;
  boost::system::error_code ec;
  auto body = boost::json::parse(answer->body, ec);
  if (ec || !body.is_object()) co_return false;
  const auto& o = body.as_object();
  if (!o.contains("status") && !o.contains("data")) co_return false;
  // Only a host that holds the key is the panel: its "config" payload must
  // open with it (any host can answer {"status": ...}).
  const auto* data = o.if_contains("data");
  if (!data || !data->is_string()) co_return false;
  co_return decryptPayload(data->as_string(), *api_.key()).has_value();
}

QCoro::Task<std::optional<std::string>> PanelDiscovery::validateCandidates(std::vector<std::string> candidates) {
  if (candidates.empty()) co_return std::nullopt;
  auto race = std::make_shared<Race<std::string>>();
  race->participants = candidates.size();
  for (auto& c : candidates) {
    // Each probe works on its own copy of the candidate, since this list is gone once the race is
    // decided.
    core::detach([](PanelDiscovery* self, std::string candidate,
                    std::shared_ptr<Race<std::string>> race) -> QCoro::Task<void> {
      const bool ok = co_await self->probeCandidate(candidate);
      race->finish(ok ? std::optional(candidate) : std::nullopt);
    }(this, c, race));
  }
  co_return co_await race->result;
}

QCoro::Task<bool> PanelDiscovery::rediscoverApiHost() {
  // All three steps come before the new run. A base URL left in place would be returned at once, a
  // filled slot would be joined, and an unchanged generation would let the old run go on and
  // overwrite the result.
  api_.setBaseUrl(std::nullopt, false);
  inFlight_.reset();
  ++generation_;
  auto done = core::completionOf(ensureBaseUrl(0));
  // The bound limits the wait, not the run: after a timeout the detached run goes on and may still
  // set a base URL.
  auto r = co_await core::waitFor(done, scheduler_, kRediscoverBound);
  // The outer optional is empty on a timeout, the inner one when no URL was found. The last test
  // rules out an unvalidated fallback.
  co_return r && *r && api_.baseUrlValidated();
}

}  // namespace tarvix::panel
