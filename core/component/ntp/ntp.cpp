/*
 * Keeps the process-wide clock offset and runs the background service that measures it.
 * ReCreateNTPService stops the old service and starts a new one, whose task repeats update until
 * its context is cancelled; update queries the server, stores the offset and may write the system
 * clock. The offset is an atomic that Now reads without a lock, while one mutex guards the current
 * service and another the replaceable clock.
 */
#include "component/ntp/ntp.hpp"

#include "common/async.hpp"
#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/ntp/client.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace krav::component::ntp {

namespace {

using namespace std::chrono;

constexpr int kAttempts = 3;
// This limit is per attempt, so an update against a silent server gives up after about 15 s.
constexpr auto kExchangeTimeout = 5s;

std::atomic<int64_t> gOffset{0};

std::mutex gClockMu;
SystemClockPtr gClock;

SystemClockPtr CurrentClock() {
  std::lock_guard l(gClockMu);
  return gClock ? gClock : PlatformSystemClock();
}

// Guards ntpService and the whole of ReCreateNTPService.
std::mutex gServiceMu;
ServicePtr ntpService;

// Writes value / 10^digits as a decimal without trailing zeros.
std::string Fraction(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string loses: 1050 with 3 digits leaves 50, padded to 050
  // and trimmed to give 1.05.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

// 2024-05-01 10:00:00 +0800, in local time.
std::string LocalTimeText(SystemTime t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

// Waits until t; false when ctx ended first.
awaitable<bool> WaitUntil(ContextPtr ctx, Clock::time_point t) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, t);
  auto ex = timer->get_executor();
  // The cancel is posted to the timer's executor because the context may end on another thread.
  // The captured pointer keeps the timer alive for a late callback.
  auto id = ctx->OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // as_tuple hands a cancelled wait back as an error code instead of an exception; the context,
  // not that code, decides the result.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ctx->RemoveCallback(id);
  co_return !ctx->Done();
}

}  // namespace

SystemTime Now() {
  int64_t offset = gOffset.load();
  SystemTime now = system_clock::now();
  if (offset == 0) return now;
  return now + duration_cast<system_clock::duration>(nanoseconds(offset));
}

void SetOffset(int64_t nanoseconds) { gOffset.store(nanoseconds); }
int64_t GetOffset() { return gOffset.load(); }

void SetSystemClock(SystemClockPtr clock) {
  std::lock_guard l(gClockMu);
  gClock = std::move(clock);
}

std::string DurationString(nanoseconds d) {
  if (d == nanoseconds::zero()) return "0s";
  std::string sign = d < nanoseconds::zero() ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64 value, which has no positive
  // counterpart.
  uint64_t u = d < nanoseconds::zero() ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fraction(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return sign + Fraction(u, 6) + "ms";
  uint64_t secs = u / 1'000'000'000;
  // The remainder below one minute keeps its fraction: 3723.5 s gives 3.5s here, then 1h and 2m in
  // front, so 1h2m3.5s.
  std::string s = Fraction(u % 60'000'000'000, 9) + "s";
  if (secs >= 3600) return sign + std::to_string(secs / 3600) + "h" + std::to_string(secs / 60 % 60) + "m" + s;
  if (secs >= 60) return sign + std::to_string(secs / 60) + "m" + s;
  return sign + s;
}

struct Service::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

Service::Service(SocksAddr server, proxydialer::EndpointDialerPtr dialer, nanoseconds interval,
                 bool syncSystemTime)
    : server(std::move(server)),
      dialer(std::move(dialer)),
      interval(interval),
      syncSystemTime(syncSystemTime),
      done_(std::make_shared<Done>()) {
  // The context hangs off Background, so the service's lifetime is tied to its own cancel function
  // and not to the caller.
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", syncSystemTime.load());
  // The task owns a reference to the service, so a replaced one lives until its run has finished.
  // shared_from_this needs an owning shared_ptr, hence a start separate from the constructor.
  Spawn(run(shared_from_this()), "ntp service");
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel(Error());
}

bool Service::WaitStopped(nanoseconds timeout) {
  std::unique_lock l(done_->mu);
  return done_->cv.wait_for(l, timeout, [this] { return done_->ended; });
}

awaitable<void> Service::run(std::shared_ptr<Service> self) {
  // The first tick is counted from the start, not from the end of the first update, so a slow
  // exchange does not shift the schedule.
  auto next = Clock::now() + self->interval;
  while (true) {
    if (Error e = co_await self->update()) log::Warnln("Sync time failed: {}", e);
    if (!co_await WaitUntil(self->ctx, next)) break;
    // Like a ticker: ticks missed while an update ran are dropped.
    auto now = Clock::now();
    while (next <= now) next += self->interval;
  }
  self->ended();
}

void Service::ended() {
  {
    // A newer service owns the offset once it has replaced this one.
    std::lock_guard l(gServiceMu);
    // A service stopped without a successor is still the current one here, so its offset is
    // cleared and Now returns to the plain local clock.
    if (ntpService.get() == this) SetOffset(0);
  }
  std::lock_guard l(done_->mu);
  // Set after the offset has been dealt with, so a true result from WaitStopped means that step is
  // over too.
  done_->ended = true;
  done_->cv.notify_all();
}

awaitable<Error> Service::update() {
  Result<Response> resp;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto [exchangeCtx, stop] = Context::WithTimeout(ctx, kExchangeTimeout);
    resp = co_await Query(exchangeCtx, dialer, server);
    stop(Error());
    if (resp.ok()) break;
    // Being stopped is not a sync failure, so run gets no error to warn about.
    if (ctx->Done()) co_return Error();
    if (attempt == kAttempts) co_return resp.error();
  }

  nanoseconds offset = resp->ClockOffset;
  if (offset > nanoseconds::zero())
    log::Infoln("System clock is behind NTP time by {}", DurationString(offset));
  else if (offset < nanoseconds::zero())
    log::Infoln("System clock is ahead of NTP time by {}", DurationString(-offset));
  SetOffset(offset.count());

  if (syncSystemTime.load()) {
    if (Error e = CurrentClock()->SetSystemTime(resp->Time)) {
      log::Errorln("Write time to system: {}", e);
      // After one failed write the service leaves the system clock alone but goes on measuring the
      // offset.
      syncSystemTime.store(false);
    } else {
      log::Infoln("Sync system time success: {}", LocalTimeText(resp->Time));
    }
  }
  co_return Error();
}

void ReCreateNTPService(const std::string& address, int64_t intervalMinutes,
                        const std::string& dialerProxy, TunnelPtr tunnel, bool writeToSystem) {
  std::lock_guard l(gServiceMu);
  // Stop just cancels and must not wait here: the old task takes gServiceMu in ended(), which this
  // function is holding.
  if (ntpService) ntpService->Stop();
  if (address.empty() || intervalMinutes <= 0) return;

  auto hp = SplitHostPort(address);
  auto port = hp.ok() ? ParsePort(hp->second) : std::nullopt;
  // A bad address leaves the stopped service in ntpService, as an empty one does, so its ending
  // task still resets the offset.
  if (!port) {
    log::Errorln("NTP service: invalid server address {}", address);
    return;
  }

  std::shared_ptr<::krav::Dialer> base;
  if (dialerProxy.empty())
    base = dialer::NewDialer();
  else
    base = proxydialer::NewByName(dialerProxy, std::move(tunnel));
  auto service = std::make_shared<Service>(SocksAddr::FromHost(hp->first, *port),
                                           proxydialer::NewEndpointDialer(std::move(base)),
                                           minutes(intervalMinutes), writeToSystem);
  // Stored before the lock is released, so the old task, on reaching ended(), finds itself
  // replaced and leaves the offset alone.
  ntpService = service;
  service->Start();
}

ServicePtr CurrentService() {
  std::lock_guard l(gServiceMu);
  return ntpService;
}

}  // namespace krav::component::ntp
