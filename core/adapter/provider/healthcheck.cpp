/*
 * Tests proxies against URLs in coroutines and waits for the last test to end. Loop sleeps to each
 * tick and then checks; check and checkSoon both pass through CheckImpl, where singleDo_ joins
 * overlapping calls into one RunOnce. RunOnce copies the proxies and registered URLs under mu_,
 * and execute spawns a task per selected proxy, with a Run shared by all tasks as limiter and
 * counter. The static coroutines hold a shared_ptr to the object, so it must be owned by one
 * before any check starts. Cancelling ctx_ ends the loop and reaches each test through its
 * context.
 */
#include "adapter/provider/healthcheck.hpp"

#include "common/regexp.hpp"
#include "common/log/log.hpp"
#include "common/singleflight/singleflight.hpp"
#include "common/utils/uuid.hpp"

#include <boost/asio/steady_timer.hpp>

namespace krav::adapter::provider {

namespace {

// The result is a view into the argument and is valid only as long as that text.
std::string_view TrimSpaceView(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Raw clock ticks fit the atomic lastTouch_; untouchedFor turns them back with the same
// Clock::duration.
int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

// Waits until t; false when ctx ended first.
awaitable<bool> WaitUntil(ContextPtr ctx, TimePoint t) {
  if (ctx->Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the callback below, whose posted cancel may run after this coroutine has gone on.
  auto timer = std::make_shared<asio::steady_timer>(ex, t);
  // The context may end on another thread, and a timer must not be used from two threads at once,
  // so the cancel is posted to the timer's executor.
  auto id = ctx->OnDone([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  // as_tuple delivers a cancelled wait as a value, not an exception. The value is not needed, as
  // the context itself tells below why the wait ended.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // ctx outlives the wait, so without this each tick would leave one more callback on it.
  ctx->RemoveCallback(id);
  co_return !ctx->Done();
}

}  // namespace

std::vector<std::string> splitFilter(std::string_view filter) {
  std::vector<std::string> out;
  filter = TrimSpaceView(filter);
  if (filter.empty()) return out;
  for (;;) {
    // On the last part q is npos and substr takes all that remains. For example "HK` JP ``US"
    // gives "HK", "JP" and "US".
    const size_t q = filter.find('`');
    std::string_view part = TrimSpaceView(filter.substr(0, q));
    if (!part.empty()) out.emplace_back(part);
    if (q == std::string_view::npos) break;
    filter.remove_prefix(q + 1);
  }
  return out;
}

// The tests of one run: at most kMaxConcurrentTests in flight, and a latch
// that opens when the last one ends.
struct HealthCheck::Run {
  AsyncSemaphore slots{kMaxConcurrentTests};
  std::mutex mu;
  // Starting at 1 keeps the latch shut while tests are still being started: if the first test ends
  // before the second is added, the count goes 1, 2, 1 and not to 0.
  size_t pending = 1;  // the dispatcher's own share
  singleflight::detail::Latch done;

  void Add() {
    std::lock_guard l(mu);
    ++pending;
  }
  void Finish() {
    bool last;
    {
      std::lock_guard l(mu);
      last = --pending == 0;
    }
    // Just one caller sees the count reach zero, and it opens the latch after the mutex is
    // released.
    if (last) done.Release();
  }
};

// url_ is declared before interval_ and expectedStatus_ and so is initialised first; their
// initialisers read the member because the parameter has been moved from. Keep that order in the
// class.
HealthCheck::HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
                         std::chrono::nanoseconds interval, bool lazy, StatusRanges expected)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(url_.empty() ? std::chrono::nanoseconds::zero() : interval),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? StatusRanges() : std::move(expected)),
      timeout_(timeout.count() == 0 ? kDefaultTestTimeout : timeout) {
  std::tie(ctx_, ctxCancel_) = Context::WithCancel(Context::Background());
}

// A running loop owns a reference to the object, so this destructor cannot end it. Whoever started
// process must call close.
HealthCheck::~HealthCheck() { close(); }

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint32_t timeoutMs,
                              uint32_t intervalSec, bool lazy, StatusRanges expected) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), std::chrono::milliseconds(timeoutMs),
                                       std::chrono::seconds(intervalSec), lazy, std::move(expected));
}

bool HealthCheck::Auto() const { return interval().count() != 0; }

std::chrono::nanoseconds HealthCheck::interval() const {
  std::lock_guard l(mu_);
  return interval_;
}

std::map<std::string, extraOption> HealthCheck::extra() const {
  std::lock_guard l(mu_);
  return extra_;
}

// Relaxed order is enough because the time stamp stands alone and publishes no other data.
void HealthCheck::touch() { lastTouch_.store(NowTicks(), std::memory_order_relaxed); }

bool HealthCheck::untouchedFor(std::chrono::nanoseconds d) const {
  const int64_t last = lastTouch_.load(std::memory_order_relaxed);
  // Handled first, since subtracting INT64_MIN as a time would overflow.
  if (last == kNeverTouched) return true;
  return Clock::now() - TimePoint(Clock::duration(last)) >= d;
}

// A run in progress keeps the list it copied; the new one counts from the next run.
void HealthCheck::setProxies(std::vector<ProxyPtr> proxies) {
  std::lock_guard l(mu_);
  proxies_ = std::move(proxies);
}

void HealthCheck::close() {
  if (ctxCancel_) ctxCancel_(ErrCanceled());
}

void HealthCheck::registerHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                          uint32_t intervalSec) {
  const std::string trimmed(TrimSpaceView(url));
  // The provider's own URL is part of each run already, so registering it again would test it
  // twice.
  if (trimmed.empty() || trimmed == url_) {
    log::Debugln("ignore invalid health check url: {}", trimmed);
    return;
  }
  auto patterns = splitFilter(filter);
  std::lock_guard l(mu_);
  // The first non-zero interval stays. Loop reads the interval once at its start, so one adopted
  // here takes effect only if process is called afterwards.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(intervalSec);
  auto it = extra_.find(trimmed);
  // For a known URL the patterns are merged and the first registration's expected status is kept.
  // After "HK" and then an empty filter, testAll is set and the "HK" pattern no longer limits
  // anything.
  if (it != extra_.end()) {
    it->second.filters.insert(patterns.begin(), patterns.end());
    if (patterns.empty()) it->second.testAll = true;
    log::Debugln("health check url: {} exists", trimmed);
    return;
  }
  extraOption option;
  option.expectedStatus = std::move(expected);
  option.filters.insert(patterns.begin(), patterns.end());
  option.testAll = patterns.empty();
  extra_.emplace(trimmed, std::move(option));
}

awaitable<void> HealthCheck::process() { return Loop(shared_from_this()); }

// The first run ignores lazy_; only the ticks after it may be skipped.
awaitable<void> HealthCheck::Loop(std::shared_ptr<HealthCheck> self) {
  const auto interval = self->interval();
  if (interval.count() <= 0) co_return;
  self->checkSoon();
  const auto period = std::chrono::duration_cast<Clock::duration>(interval);
  TimePoint next = Clock::now() + period;
  for (;;) {
    if (!co_await WaitUntil(self->ctx_, next)) co_return;
    if (self->lazy_ && self->untouchedFor(interval)) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      co_await self->check();
    }
    // Ticks missed while the run went on are not made up.
    const TimePoint now = Clock::now();
    // Ticks stay on their original grid. With a period of 10, next at 100 and now at 125, next
    // becomes 110, then (15 / 10 + 1) * 10 = 20 is added, giving 130.
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

void HealthCheck::checkSoon() { Spawn(CheckOnTask(shared_from_this()), "health check"); }

awaitable<void> HealthCheck::CheckOnTask(std::shared_ptr<HealthCheck> self) { co_await CheckImpl(self); }

// The caller's health check may be released while the run goes on.
awaitable<void> HealthCheck::check() { return CheckImpl(shared_from_this()); }

awaitable<void> HealthCheck::CheckImpl(std::shared_ptr<HealthCheck> self) {
  {
    // The lock's scope closes before the co_await below, since a mutex must not stay locked across
    // a suspension.
    std::lock_guard l(self->mu_);
    if (self->proxies_.empty()) co_return;
  }
  singledo::Single<Empty>::Func fn = [self] { return RunForSingle(self); };
  (void)co_await self->singleDo_.Do(fn);
}

awaitable<krav::Result<HealthCheck::Empty>> HealthCheck::RunForSingle(std::shared_ptr<HealthCheck> self) {
  co_await RunOnce(self);
  co_return Empty{};
}

awaitable<void> HealthCheck::RunOnce(std::shared_ptr<HealthCheck> self) {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  std::vector<ProxyPtr> proxies;
  std::map<std::string, extraOption> extra;
  {
    // Copies let setProxies and registrations go on while the tests run.
    std::lock_guard l(self->mu_);
    proxies = self->proxies_;
    extra = self->extra_;
  }
  auto run = std::make_shared<Run>();
  // The provider's own URL takes the same path as the registered ones, with no name filter. When
  // url_ is empty, execute returns at once and only the registered URLs are tested.
  extraOption own;
  own.expectedStatus = self->expectedStatus_;
  own.testAll = true;
  // execute returns when its last test has started, not ended, so tests of different URLs overlap
  // and compete for the same slots.
  co_await self->execute(run, proxies, self->url_, id, own);
  for (const auto& [url, option] : extra) co_await self->execute(run, proxies, url, id, option);
  // Gives up the dispatcher's share. It must follow the last execute and precede the wait, which
  // would otherwise never end.
  run->Finish();
  co_await run->done.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
}

namespace {

// The job owns copies of what a test needs, because the spawned task can outlive execute's
// arguments.
struct TestJob {
  ContextPtr parent;
  std::chrono::milliseconds timeout;
  ProxyPtr proxy;
  std::string url;
  StatusRanges expected;
  std::string id;
};

// run is typed void because the Run type is private to HealthCheck. finish must be called once per
// job: without it the slot stays taken and RunOnce keeps waiting.
awaitable<void> TestOne(std::shared_ptr<void> run, TestJob job, std::function<void()> finish) {
  auto [ctx, cancel] = Context::WithTimeout(job.parent, std::chrono::duration_cast<Clock::duration>(job.timeout));
  const std::string name = job.proxy->Name();
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, job.url, job.id);
  try {
    (void)co_await job.proxy->URLTest(ctx, job.url, job.expected);
  } catch (...) {
    // One broken proxy must not keep the run from ending.
    log::Warnln("[Provider] health check of {} failed: {}", name,
                singleflight::CurrentPanicError("a URL test").Message());
  }
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, job.url,
               job.proxy->AliveForTestUrl(job.url), job.proxy->LastDelayForTestUrl(job.url), job.id);
  cancel(ErrCanceled());
  finish();
}

}  // namespace

awaitable<void> HealthCheck::execute(std::shared_ptr<Run> run, const std::vector<ProxyPtr>& proxies,
                                     std::string url, const std::string& id, const extraOption& option) {
  url = std::string(TrimSpaceView(url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  regexp::RegexpPtr filter;
  // The patterns are joined into one alternation, so "HK" and "JP" become "HK|JP" and a name needs
  // to match just one. If the joined text does not compile, filter stays null and every proxy is
  // tested.
  if (!option.testAll && !option.filters.empty()) {
    std::string joined;
    for (const auto& f : option.filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto re = regexp::Regexp::Compile(joined, {.owner = "Provider"});
    if (re.ok()) {
      filter = *re;
    } else {
      log::Warnln("[Provider] health check filter of {} ignored: {}", url, re.error().Message());
    }
  }
  for (const auto& proxy : proxies) {
    if (filter && !filter->MatchString(proxy->Name())) continue;
    // With all slots taken, the dispatcher is suspended here until a test ends.
    Status slot = co_await run->slots.Acquire();
    if (!slot.ok()) break;  // cancelled: start no more tests
    // Counted before the spawn, so that a test which ends quickly cannot finish a share not yet
    // added.
    run->Add();
    TestJob job{ctx_, timeout_, proxy, url, option.expectedStatus, id};
    std::function<void()> finish = [run] {
      run->slots.Release();
      run->Finish();
    };
    Spawn(TestOne(run, std::move(job), std::move(finish)), "health check test");
  }
}

}  // namespace krav::adapter::provider
