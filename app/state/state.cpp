/*
 * Keeps a graph of provider nodes with cached values: a node is created on first read, marked
 * stale when something it watches changes, and rebuilt when next brought up to date. A change runs
 * through `changed`, `markStale` and `flush`, which updates each queued node before telling its
 * listeners. Nodes that nothing watches or listens to become disposal candidates, checked again
 * and dropped in a callback posted to the scheduler. That callback and subscriptions hold `alive_`
 * weakly, so they do nothing once the container has ended. Two schedulers supply time and posting,
 * one moved by hand and one over Qt's event loop.
 */
#include "state/state.hpp"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace tarvix::state {

// ---- ManualScheduler ----

Scheduler::TimerId ManualScheduler::startTimer(std::chrono::microseconds delay, std::function<void()> fn) {
  TimerId id = nextId_++;
  // A negative delay counts as zero, so the timer is due at once and even `advance(0)` fires it.
  timers_.push_back({id, now_ + std::max(delay, std::chrono::microseconds{0}), std::move(fn)});
  return id;
}

void ManualScheduler::cancelTimer(TimerId id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

void ManualScheduler::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  postedCv_.notify_all();
}

void ManualScheduler::runPending() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // Called with the mutex released, because the work may itself call `post`, which takes the
    // same mutex.
    fn();
  }
}

bool ManualScheduler::waitForPosted(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (!postedCv_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) return false;
  }
  runPending();
  return true;
}

// With timers due at 10 and 30 and the clock at 0, advancing by 20 fires the first at 10 and
// leaves the clock at 20. If that callback starts a timer with delay 5, it is due at 15 and fires
// in the same call. Timers due at the same time fire in the order they were started.
void ManualScheduler::advance(std::chrono::microseconds d) {
  const auto target = now_ + d;
  runPending();
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->due <= target && (next == timers_.end() || it->due < next->due)) next = it;
    if (next == timers_.end()) break;
    now_ = next->due;
    // Taken out and erased before the call, since the callback may start or cancel timers and so
    // invalidate `next`.
    auto fn = std::move(next->fn);
    timers_.erase(next);
    fn();
    runPending();
  }
  now_ = target;
  runPending();
}

// ---- The Qt scheduler ----

namespace {
class QtScheduler final : public Scheduler {
 public:
  QtScheduler() { clock_.start(); }
  ~QtScheduler() override {
    for (auto& [id, t] : timers_) delete t;
  }

  std::chrono::microseconds now() const override {
    return std::chrono::microseconds(clock_.nsecsElapsed() / 1000);
  }
  TimerId startTimer(std::chrono::microseconds delay, std::function<void()> fn) override {
    TimerId id = nextId_++;
    auto* t = new QTimer(&context_);
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    QObject::connect(t, &QTimer::timeout, &context_, [this, id, fn = std::move(fn)] {
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      // The timer is still emitting its signal here, so it can't be deleted directly. Its entry
      // goes before `fn` runs, which makes cancelling this id from inside `fn` a no-op.
      it->second->deleteLater();
      timers_.erase(it);
      fn();
    });
    // Round up: firing early would cut a minimum display time short.
    auto ms = (std::max<std::int64_t>(delay.count(), 0) + 999) / 1000;
    // 1 and 1000 microseconds both give 1 ms, 1001 gives 2. The cap keeps the value within
    // QTimer's int range.
    t->start(static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
    timers_.emplace(id, t);
    return id;
  }
  void cancelTimer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }
  void post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
  }

 private:
  QObject context_;
  QElapsedTimer clock_;
  TimerId nextId_ = 1;
  std::unordered_map<TimerId, QTimer*> timers_;
};
}  // namespace

std::shared_ptr<Scheduler> makeQtScheduler() { return std::make_shared<QtScheduler>(); }

// ---- ProviderSubscription ----

ProviderSubscription& ProviderSubscription::operator=(ProviderSubscription&& o) noexcept {
  if (this == &o) return *this;
  close();
  container_ = o.container_;
  alive_ = std::move(o.alive_);
  provider_ = o.provider_;
  id_ = o.id_;
  // The moved-from subscription must forget its id, or its destructor would end the registration
  // that now belongs here.
  o.id_ = 0;
  return *this;
}

void ProviderSubscription::close() {
  if (id_ == 0) return;
  auto id = id_;
  id_ = 0;
  if (alive_.lock()) container_->removeListener(provider_, id);
}

// ---- Container ----

Container::Container(std::vector<Override> overrides, std::shared_ptr<Scheduler> scheduler)
    : scheduler_(scheduler ? std::move(scheduler) : std::make_shared<ManualScheduler>()) {
  // If two overrides name the same target, the later one wins.
  for (auto& o : overrides) overrides_[o.target] = std::move(o.make);
}

Container::~Container() {
  // From here `node` throws, and `changed` and `considerDisposal` return at once. With `alive_`
  // gone too, subscriptions closed by the disposers leave the node map alone while it is being
  // walked.
  destroying_ = true;
  alive_.reset();
  for (auto& [p, n] : nodes_) {
    auto disposers = std::move(n->disposers);
    for (auto& fn : disposers) fn();
  }
  nodes_.clear();
}

detail::NodeBase& Container::node(const ProviderBase& p) {
  if (destroying_) throw std::logic_error("provider read while its container ends: " + p.text());
  auto it = nodes_.find(&p);
  if (it == nodes_.end()) {
    auto o = overrides_.find(&p);
    auto made = o != overrides_.end() ? o->second(*this) : p.createNode(*this);
    it = nodes_.emplace(&p, std::move(made)).first;
    // A new node has no users yet, so it is a candidate straight away. A watch or listener added
    // before the posted check runs saves it.
    considerDisposal(*it->second);
  }
  auto& n = *it->second;
  update(n);
  return n;
}

void Container::update(detail::NodeBase& n) {
  if (n.computing) {
    std::string path;
    // If A watches B and B watches A, the stack is A, B when A is asked for again, and the path
    // reads "A -> B -> A".
    auto from = std::find(computingStack_.begin(), computingStack_.end(), &n);
    for (auto it = from; it != computingStack_.end(); ++it) path += (*it)->provider->text() + " -> ";
    path += n.provider->text();
    throw ProviderCycleError("providers depend on each other in a cycle: " + path);
  }
  if (n.built && !n.stale) return;
  if (n.built) {
    bool need = false;
    // Sources are updated in the order they were watched, stopping at the first real difference.
    // If a source rebuilds to an equal value its version stays, so this node keeps its value
    // without a rebuild.
    for (std::size_t i = 0; i < n.deps.size() && !need; ++i) {
      auto& e = n.deps[i];
      update(*e.source);
      need = e.selectionChanged ? e.selectionChanged() : e.source->version != e.seenVersion;
    }
    if (!need) {
      n.stale = false;
      return;
    }
  }
  recompute(n);
}

void Container::recompute(detail::NodeBase& n) {
  auto disposers = std::move(n.disposers);
  n.disposers.clear();
  for (auto& fn : disposers) fn();
  n.innerSubscriptions.clear();
  // The old edges are released only after the build, so a source that is watched again never looks
  // unused in between.
  auto oldDeps = std::move(n.deps);
  n.deps.clear();

  n.computing = true;
  computingStack_.push_back(&n);
  auto finish = [&] {
    n.computing = false;
    computingStack_.pop_back();
    for (auto& e : oldDeps) unwatch(*e.source, n);
  };
  try {
    n.compute();
  } catch (...) {
    // Without this a build that throws would leave `computing` set, and the next read would report
    // a cycle.
    finish();
    throw;
  }
  finish();
  n.built = true;
  n.stale = false;
}

void Container::addDependency(detail::NodeBase& n, detail::NodeBase& source,
                              std::function<bool()> selectionChanged) {
  n.deps.push_back({&source, source.version, std::move(selectionChanged)});
  source.dependents.push_back(&n);
}

void Container::unwatch(detail::NodeBase& source, detail::NodeBase& dependent) {
  auto it = std::find(source.dependents.begin(), source.dependents.end(), &dependent);
  if (it != source.dependents.end()) source.dependents.erase(it);
  considerDisposal(source);
}

void Container::changed(detail::NodeBase& n) {
  if (destroying_) return;
  markStale(n);
  if (!n.listeners.empty()) pending_.push_back(n.provider);
  flush();
}

void Container::markStale(detail::NodeBase& n) {
  for (auto* d : n.dependents) {
    // A node reached by two paths is queued and walked only once.
    if (d->stale) continue;
    d->stale = true;
    if (!d->listeners.empty()) pending_.push_back(d->provider);
    markStale(*d);
  }
}

void Container::flush() {
  // A change made by a listener or build during a flush only adds to `pending_`; the outer loop
  // picks it up.
  if (flushing_) return;
  flushing_ = true;
  struct Reset {
    Container* c;
    ~Reset() { c->flushing_ = false; }
  } reset{this};
  try {
    while (!pending_.empty()) {
      auto* p = pending_.front();
      pending_.pop_front();
      auto it = nodes_.find(p);
      if (it == nodes_.end()) continue;
      auto& n = *it->second;
      update(n);
      notifyListeners(n);
    }
  } catch (...) {
    pending_.clear();
    throw;
  }
}

void Container::notifyListeners(detail::NodeBase& n) {
  // Callbacks may add or remove listeners, so the ids are copied first. Removed ones are skipped,
  // and new ones wait for the next notification.
  std::vector<std::uint64_t> ids;
  ids.reserve(n.listeners.size());
  for (auto& [id, l] : n.listeners) ids.push_back(id);
  for (auto id : ids) {
    auto it = std::find_if(n.listeners.begin(), n.listeners.end(), [id](const auto& e) { return e.first == id; });
    if (it == n.listeners.end()) continue;
    it->second->check(n);
  }
}

ProviderSubscription Container::addListener(const ProviderBase& p, std::unique_ptr<detail::ListenerBase> l) {
  auto id = nextListenerId_++;
  // The node must already exist, which `listen` ensures by reading it first.
  nodes_.at(&p)->listeners.emplace_back(id, std::move(l));
  return ProviderSubscription(this, alive_, &p, id);
}

void Container::removeListener(const ProviderBase* p, std::uint64_t id) {
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return;
  auto& n = *it->second;
  std::unique_ptr<detail::ListenerBase> gone;  // destroyed after the list is consistent
  for (auto l = n.listeners.begin(); l != n.listeners.end(); ++l) {
    if (l->first == id) {
      gone = std::move(l->second);
      n.listeners.erase(l);
      break;
    }
  }
  considerDisposal(n);
}

bool Container::inUse(const detail::NodeBase& n) { return !n.listeners.empty() || !n.dependents.empty(); }

void Container::considerDisposal(detail::NodeBase& n) {
  if (destroying_ || n.provider->keptAlive() || inUse(n)) return;
  disposalCandidates_.insert(n.provider);
  if (disposalPosted_) return;
  disposalPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  scheduler_->post([this, alive] {
    if (alive.lock()) disposeUnused();
  });
}

void Container::disposeUnused() {
  disposalPosted_ = false;
  if (flushing_ || !computingStack_.empty()) {
    // Not in the middle of a change: try again on the next turn.
    if (!disposalCandidates_.empty()) {
      disposalPosted_ = true;
      std::weak_ptr<bool> alive = alive_;
      scheduler_->post([this, alive] {
        if (alive.lock()) disposeUnused();
      });
    }
    return;
  }
  // Disposing a node releases its sources, which may become candidates in turn. For a chain where
  // A watches B and B watches C, three rounds drop A, B and C.
  while (!disposalCandidates_.empty()) {
    auto candidates = std::move(disposalCandidates_);
    disposalCandidates_.clear();
    for (auto* p : candidates) {
      auto it = nodes_.find(p);
      if (it == nodes_.end() || inUse(*it->second) || p->keptAlive()) continue;
      dispose(p);
    }
  }
}

void Container::dispose(const ProviderBase* p) {
  auto it = nodes_.find(p);
  // Owned locally until the end, because `unwatch` still needs the node's address to find its
  // entries in the sources.
  auto n = std::move(it->second);
  nodes_.erase(it);
  auto disposers = std::move(n->disposers);
  for (auto& fn : disposers) fn();
  n->innerSubscriptions.clear();
  for (auto& e : n->deps) unwatch(*e.source, *n);
}

}  // namespace tarvix::state
