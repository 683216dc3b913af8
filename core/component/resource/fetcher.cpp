/*
 * Loads a provider's content from its local file, a bundle or its vehicle, and keeps it fresh with
 * a file watcher or a timed pull loop. The work runs on a shared State that coroutines hold by
 * shared pointer, so it can outlive the FetcherCore that made it. Content is hashed, then
 * compared, parsed, written and announced under loadMu on the blocking pool. The first load starts
 * the watcher or the loop; Close cancels the context, which stops the loop, and closes the
 * watcher.
 */
#include "component/resource/fetcher.hpp"

#include "common/log/log.hpp"
#include "component/resource/blocking.hpp"
#include "component/resource/watcher.hpp"
#include "component/slowdown/backoff.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

namespace krav::component::resource {

using std::chrono::nanoseconds;

namespace {
// Lower bound of the retry wait; its uses take the smaller of this and the interval, so a 4 s
// interval gives 4 s for both bounds.
constexpr nanoseconds kMinBackoff = std::chrono::seconds(10);
}

struct FetcherCore::State {
  std::string name;
  nanoseconds interval{};
  VehiclePtr vehicle;
  BundleOpener bundle;
  Parser parser;
  OnUpdate onUpdate;
  // Passed to vehicle reads and tested by PullLoop; cancelling it in Close ends both.
  ContextPtr ctx;
  CancelFunc cancel;

  // Serialises loading; guards hash and the call of onUpdate.
  std::mutex loadMu;
  // Hash of the content last accepted. A failed parse or write leaves it alone, so the same bytes
  // are tried in full next time.
  utils::HashType hash;
  // Written under loadMu; read without it (nanoseconds since the epoch).
  std::atomic<int64_t> updatedAt{0};
  // Counts failed reads and parses in a row. A failed write is not counted, since a good parse has
  // reset the count by then.
  slowdown::Backoff backoff;

  std::mutex watcherMu;
  // Guarded by watcherMu; tells a StartPullLoop still under way that Close has already run.
  bool closed = false;
  std::unique_ptr<FileWatcher> watcher;

  State(nanoseconds iv) : interval(iv), backoff(2.0, false, std::min(iv, kMinBackoff), iv) {}

  void SetUpdatedAt(SystemTime t) { updatedAt.store(t.time_since_epoch() / nanoseconds(1)); }
  SystemTime UpdatedAt() const {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(updatedAt.load())));
  }
};

namespace {

using StatePtr = std::shared_ptr<FetcherCore::State>;
using Loaded = FetcherCore::Loaded;

// The single path by which content enters.
Result<Loaded> LoadBuf(FetcherCore::State& s, const std::optional<std::string>& bytes, utils::HashType hash,
                       bool updateFile) {
  // Held through parsing, writing and the hook, so onUpdate must not wait for another load of the
  // same fetcher: that load would wait for this lock.
  std::lock_guard lock(s.loadMu);
  auto now = std::chrono::system_clock::now();
  if (hash == s.hash) {
    // Null times set the file's times to now. The next start takes the content's age from the
    // modification time, so a confirmed copy does not look overdue.
    if (updateFile) ::utimensat(AT_FDCWD, s.vehicle->Path().c_str(), nullptr, 0);  // best effort
    s.SetUpdatedAt(now);
    s.backoff.Reset();
    return Loaded{nullptr, true};
  }
  // A vehicle saw no change for a hash that another load has replaced since.
  if (!bytes) return Loaded{nullptr, true};

  // Turns a parser's exception into an ordinary error, so that it counts as a failed attempt and
  // does not leave the pool's task.
  auto parse = [&]() -> Result<FetcherCore::Value> {
    try {
      return s.parser(*bytes);
    } catch (const std::exception& e) {
      return errorf("{}", e.what());
    }
  };
  auto parsed = parse();
  if (!parsed.ok()) {
    s.backoff.AddAttempt();
    return parsed.error();
  }
  s.backoff.Reset();
  // Parsed first, written second: content that does not parse never
  // replaces the local copy.
  if (updateFile) {
    if (auto w = s.vehicle->Write(*bytes); !w.ok()) return w.error();
  }
  s.SetUpdatedAt(now);
  // Set after the write has succeeded: had it been set before, a failed write would make the next
  // load of the same bytes look unchanged and the file would stay old.
  s.hash = hash;
  if (s.onUpdate) s.onUpdate(*parsed);
  return Loaded{std::move(*parsed), false};
}

// LoadBuf on the blocking pool: parsing and writing may take a while.
awaitable<Result<Loaded>> Load(StatePtr s, std::optional<std::string> bytes, utils::HashType hash, bool updateFile) {
  // The captured pointer keeps State alive until the work ends, even if the fetcher is destroyed
  // meanwhile.
  std::function<Result<Loaded>()> work = [s, bytes = std::move(bytes), hash, updateFile] {
    return LoadBuf(*s, bytes, hash, updateFile);
  };
  co_return co_await detail::OnBlockingPool<Result<Loaded>>(std::move(work));
}

// Takes the current hash, reads the vehicle without the lock, then loads the result. Another load
// may slip in between; LoadBuf compares the hash again under the lock. The hash is read on the
// pool because loadMu can be held for a whole parse.
awaitable<Result<Loaded>> UpdateOf(StatePtr s) {
  std::function<utils::HashType()> readHash = [s] {
    std::lock_guard lock(s->loadMu);
    return s->hash;
  };
  auto hash = co_await detail::OnBlockingPool<utils::HashType>(std::move(readHash));
  auto r = co_await s->vehicle->Read(s->ctx, hash);
  if (!r.ok()) {
    s->backoff.AddAttempt();
    co_return r.error();
  }
  // A downloaded copy is written to the local file; a local file is never
  // rewritten by its own refresh.
  bool updateFile = s->vehicle->Type() != VehicleType::File;
  co_return co_await Load(s, std::move(r->bytes), r->hash, updateFile);
}

// Logs the outcome and drops it, as the pull loop and the watcher have no caller to give an error
// to.
awaitable<void> UpdateWithLog(StatePtr s) {
  auto r = co_await UpdateOf(s);
  if (!r.ok()) {
    log::Warnln("[Provider] {} pull error: {}", s->name, r.error());
  } else if (r->unchanged) {
    log::Debugln("[Provider] {}'s content doesn't change", s->name);
  } else {
    log::Infoln("[Provider] {}'s content update", s->name);
  }
}

nanoseconds ClampDelay(nanoseconds d) { return d < nanoseconds::zero() ? nanoseconds::zero() : d; }

awaitable<void> PullLoop(StatePtr s, bool force) {
  const nanoseconds interval = s->interval;
  nanoseconds delay;
  auto updated = s->UpdatedAt();
  if (updated == SystemTime{}) {
    delay = nanoseconds(-1);  // never loaded: the elapsed time counts as endless
  } else {
    auto elapsed = std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now() - updated);
    // What is left of the interval: with 1 h and content 20 min old, the wait is 40 min. Content
    // dated in the future would give more than 1 h, so the interval is the cap; overdue content
    // gives a negative value that ClampDelay makes zero.
    delay = std::min(interval - elapsed, interval);
  }
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", s->name);
    co_await UpdateWithLog(s);
  }
  // Failures before the loop, in the first load or the forced pull, shorten the first wait to the
  // retry delay.
  if (auto n = s->backoff.Attempt(); n > 0) delay = std::min(delay, RetryDelay(interval, n));

  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The callback may run on another thread, and a timer must not be used from two threads at once,
  // so the cancel is posted to the loop's executor. The shared pointer keeps the timer valid if
  // the loop ends before the post runs.
  auto onDone = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  auto id = s->ctx->OnDone(onDone);
  while (!s->ctx->Done()) {
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(ClampDelay(delay)));
    boost::system::error_code ec;
    // A cancelled wait sets ec instead of throwing; the test of the context below decides whether
    // to go on.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->ctx->Done()) break;
    co_await UpdateWithLog(s);
    delay = RetryDelay(interval, s->backoff.Attempt());
  }
  s->ctx->RemoveCallback(id);
}

Status StartPullLoop(const StatePtr& s, bool force) {
  if (s->vehicle->Type() == VehicleType::File) {
    // The watcher belongs to State, so a strong pointer in its callback would form a cycle and
    // keep both alive.
    std::weak_ptr<FetcherCore::State> weak = s;
    FileWatcher::Callback onChange = [weak] {
      if (auto st = weak.lock()) Spawn(UpdateWithLog(st), "provider-watch");
    };
    auto w = FileWatcher::New(s->vehicle->Path(), std::move(onChange));
    if (!w.ok()) return w.error();
    if (auto st = (*w)->Start(); !st.ok()) return st;
    std::unique_ptr<FileWatcher> old;
    {
      std::lock_guard lock(s->watcherMu);
      // Close may have run while the watcher was being started. Both sides use watcherMu, so a
      // late watcher is closed here and not left running.
      if (s->closed) {
        (*w)->Close();
        return {};
      }
      old = std::exchange(s->watcher, std::move(*w));
    }
    if (old) old->Close();
    return {};
  }
  if (s->interval > nanoseconds::zero()) Spawn(PullLoop(s, force), "provider-pull");
  return {};
}

// A time never set is the epoch and so counts as older than any usual interval; a bundle without a
// modification time is thus refreshed at once.
bool OlderThanInterval(SystemTime t, nanoseconds interval) {
  return std::chrono::system_clock::now() - t > interval;
}

// Three outcomes: no file, a file with bytes, or a file that exists but could not be read.
struct LocalFile {
  bool exists = false;
  std::optional<std::string> bytes;  // none when it could not be read
  SystemTime modTime{};
};

LocalFile ReadLocal(const std::string& path) {
  LocalFile f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.modTime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Drops what was read so far, so a partial copy is never parsed.
    if (n < 0) {
      ::close(fd);
      return f;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  f.bytes = std::move(out);
  return f;
}

struct BundleRead {
  Error err;  // of opening or reading
  std::string bytes;
  SystemTime modTime{};
};

BundleRead ReadBundle(const BundleOpener& open) {
  BundleRead out;
  auto f = open();
  if (!f.ok()) {
    out.err = f.error();
    return out;
  }
  std::unique_ptr<BundleFile> file = std::move(*f);
  auto data = file->ReadAll();
  if (!data.ok()) {
    out.err = data.error();
    return out;
  }
  out.bytes = std::move(*data);
  if (auto t = file->ModTime(); t.ok()) out.modTime = *t;
  return out;  // the bundle file closes here, before Initial returns
}

awaitable<Result<FetcherCore::Value>> InitialOf(StatePtr s) {
  // 1. The local copy.
  std::function<LocalFile()> readLocal = [path = s->vehicle->Path()] { return ReadLocal(path); };
  auto local = co_await detail::OnBlockingPool<LocalFile>(std::move(readLocal));
  if (local.exists && local.bytes) {
    auto hash = utils::MakeHash(std::string_view(*local.bytes));
    // No write back: the bytes came from this file, and writing them would renew its modification
    // time.
    auto r = co_await Load(s, std::move(local.bytes), hash, false);
    // Load has set the time to now; the file's own time replaces it, so that PullLoop counts from
    // the content's real age.
    s->SetUpdatedAt(local.modTime);
    if (r.ok()) {
      if (auto st = StartPullLoop(s, OlderThanInterval(local.modTime, s->interval)); !st.ok()) co_return st.error();
      co_return std::move(r->value);
    }
  } else if (local.exists) {
    // Unreadable: no content to offer, so the bundle or a download decides.
    s->SetUpdatedAt(local.modTime);
  }

  // 2. The bundle file.
  if (s->bundle) {
    std::function<BundleRead()> readBundle = [s] { return ReadBundle(s->bundle); };
    auto b = co_await detail::OnBlockingPool<BundleRead>(std::move(readBundle));
    if (b.err) {
      log::Warnln("[Provider] {} read bundle file error: {}", s->name, b.err);
    } else {
      auto hash = utils::MakeHash(std::string_view(b.bytes));
      std::optional<std::string> bytes(std::move(b.bytes));
      // Written to the local path, so the next start finds the content in step 1.
      auto r = co_await Load(s, std::move(bytes), hash, true);
      s->SetUpdatedAt(b.modTime);
      if (r.ok()) {
        log::Infoln("[Provider] {} extract successful from bundle file", s->name);
        if (auto st = StartPullLoop(s, OlderThanInterval(b.modTime, s->interval)); !st.ok()) co_return st.error();
        co_return std::move(r->value);
      }
      log::Warnln("[Provider] {} read bundle file error: {}", s->name, r.error());
    }
  }

  // 3. A download (or a read of the file vehicle).
  auto up = co_await UpdateOf(s);
  // Started even when the download failed, so that a later pull or file change can still supply
  // the content. An error from starting takes precedence over the download's error.
  if (auto st = StartPullLoop(s, false); !st.ok()) co_return st.error();
  if (!up.ok()) co_return up.error();
  co_return std::move(up->value);
}

}  // namespace

nanoseconds RetryDelay(nanoseconds interval, uint64_t attempts) {
  if (attempts == 0) return interval;
  // A fresh Backoff serves as a plain calculator here; the fetcher's own count is not touched.
  slowdown::Backoff b(2.0, false, std::min(interval, kMinBackoff), interval);
  return std::min(interval, b.ForAttempt(static_cast<double>(attempts)));
}

FetcherCore::FetcherCore(std::string name, nanoseconds interval, VehiclePtr vehicle, BundleOpener bundle,
                         Parser parser, OnUpdate onUpdate)
    : s_(std::make_shared<State>(interval)) {
  s_->name = std::move(name);
  s_->vehicle = std::move(vehicle);
  s_->bundle = std::move(bundle);
  s_->parser = std::move(parser);
  s_->onUpdate = std::move(onUpdate);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s_->ctx = std::move(ctx);
  s_->cancel = std::move(cancel);
}

FetcherCore::~FetcherCore() { static_cast<void>(Close()); }

awaitable<Result<FetcherCore::Value>> FetcherCore::Initial() { return InitialOf(s_); }
awaitable<Result<FetcherCore::Loaded>> FetcherCore::Update() { return UpdateOf(s_); }

awaitable<Result<FetcherCore::Loaded>> FetcherCore::SideUpdate(std::string content) {
  // Hashed before the move below, which leaves content without its bytes.
  auto hash = utils::MakeHash(std::string_view(content));
  std::optional<std::string> bytes(std::move(content));
  return Load(s_, std::move(bytes), hash, true);
}

Status FetcherCore::Close() {
  s_->cancel(Error());
  std::unique_ptr<FileWatcher> w;
  {
    std::lock_guard lock(s_->watcherMu);
    s_->closed = true;
    // Moved out under the lock, so a second Close finds null, and the watcher is closed after the
    // lock is released.
    w = std::move(s_->watcher);
  }
  if (w) w->Close();
  return {};
}

const std::string& FetcherCore::Name() const { return s_->name; }
VehicleType FetcherCore::VehicleType() const { return s_->vehicle->Type(); }
SystemTime FetcherCore::UpdatedAt() const { return s_->UpdatedAt(); }
const VehiclePtr& FetcherCore::Vehicle() const { return s_->vehicle; }

}  // namespace krav::component::resource
