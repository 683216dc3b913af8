// The app's reactive state: named providers whose values live in a
// `Container`.
//
//   inline const StateProvider<int> counterProvider("counterProvider", [] { return 0; });
//   inline const Provider<bool> isPositiveProvider("isPositiveProvider",
//       [](Ref& ref) { return ref.watch(counterProvider) > 0; });
//
//   Container c;
//   auto sub = c.listen(isPositiveProvider, [](auto prev, bool next) { ... });
//   c.notifier(counterProvider).setState(1);  // recomputes, tells `sub`
//
// Kinds: `Provider<T>` computes its value from other providers through a
// `Ref`; `NotifierProvider<N>` holds an object `N` (a `Notifier<T>`) whose
// operations replace the state; `StateProvider<T>` is the plain holder with
// `setState`/`updateState`. Families (`Family<Arg, P>`) give one provider per
// argument value. A value change reaches watchers only when it differs by
// the provider's equality, and recomputation follows the graph in order, so
// a provider never sees a half-updated mix of the values it reads.
//
// Lifetimes: a provider is disposed (its state dropped) once nothing watches
// or listens to it, unless it is kept alive. Disposal is deferred to the
// scheduler's next turn, so a read followed by an operation in the same turn
// works on one state.
//
// Everything runs on one thread (the app's interface thread); timers and
// deferred work go through the container's `Scheduler`, which tests replace
// by `ManualScheduler`.
#pragma once

#include "foundation/record.hpp"
#include "foundation/value.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvix::state {

// ---- Time and deferred work ----

class Scheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~Scheduler() = default;
  // Monotonic time.
  virtual std::chrono::microseconds now() const = 0;
  // Runs fn once after the delay; the id cancels it.
  virtual TimerId startTimer(std::chrono::microseconds delay, std::function<void()> fn) = 0;
  virtual void cancelTimer(TimerId id) = 0;
  // Runs fn on a later turn of the loop.
  virtual void post(std::function<void()> fn) = 0;
};

// Time moves only when told: for tests and for code without an event loop.
// `post` may be called from any thread; the rest from the owning thread.
class ManualScheduler final : public Scheduler {
 public:
  std::chrono::microseconds now() const override { return now_; }
  TimerId startTimer(std::chrono::microseconds delay, std::function<void()> fn) override;
  void cancelTimer(TimerId id) override;
  void post(std::function<void()> fn) override;

  // Runs posted work (also what that work posts) until none is left.
  void runPending();
  // Moves the clock forward, firing the timers that fall due in order, and
  // runs posted work.
  void advance(std::chrono::microseconds d);
  // Waits at most `timeout` for posted work (from another thread), then
  // runs what is posted; false when nothing came.
  bool waitForPosted(std::chrono::milliseconds timeout);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    TimerId id;
    std::chrono::microseconds due;
    std::function<void()> fn;
  };
  std::chrono::microseconds now_{0};
  TimerId nextId_ = 1;
  std::vector<Timer> timers_;
  std::mutex mu_;
  std::condition_variable postedCv_;
  std::deque<std::function<void()>> posted_;
};

// The scheduler over the Qt event loop of the calling thread.
std::shared_ptr<Scheduler> makeQtScheduler();

// ---- Equality of states ----

template <class T>
using Equals = bool (*)(const T&, const T&);

namespace detail {
template <class>
struct IsPlainCollection : std::false_type {};
template <class X, class A>
struct IsPlainCollection<std::vector<X, A>> : std::true_type {};
template <class K, class V>
struct IsPlainCollection<foundation::OrderedMap<K, V>> : std::true_type {};
template <class X>
struct IsPlainCollection<foundation::OrderedSet<X>> : std::true_type {};
}  // namespace detail

// Value equality: records field by field, optionals none only to none; a
// NaN always differs.
template <class T>
bool valueEquals(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) return a == b;
  else return foundation::deepEqual(a, b);
}

// What a state holder compares by default: lists, sets and maps held
// directly count as new objects, so every set notifies; everything else
// (records, scalars, identity-compared buffers) by its own equality.
template <class T>
bool holderEquals(const T& a, const T& b) {
  if constexpr (detail::IsPlainCollection<T>::value) return false;
  else return valueEquals(a, b);
}

// Lists compared element by element (the profiles list).
template <class T>
bool elementEquals(const T& a, const T& b) {
  return foundation::deepEqual(a, b);
}

// ---- Providers ----

enum class Lifetime { autoDispose, keepAlive };

class Container;
class Ref;
class ProviderBase;

namespace detail {
class NodeBase;
template <class T>
class ValueNode;
using NodeFactory = std::function<std::unique_ptr<NodeBase>(Container&)>;
}  // namespace detail

// Replaces a provider's build when a container is created.
struct Override {
  const ProviderBase* target = nullptr;
  detail::NodeFactory make;
};

// Raised when providers read each other in a circle.
class ProviderCycleError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ProviderBase {
 public:
  ProviderBase(std::string name, Lifetime lifetime) : name_(std::move(name)), lifetime_(lifetime) {}
  virtual ~ProviderBase() = default;
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;

  // The name for diagnostics; a family member has its family's.
  const std::string& name() const { return name_; }
  // "profileProvider(3)" for a family member, else the name.
  const std::string& text() const { return text_.empty() ? name_ : text_; }
  Lifetime lifetime() const { return lifetime_; }
  bool keptAlive() const { return lifetime_ == Lifetime::keepAlive; }

  virtual std::unique_ptr<detail::NodeBase> createNode(Container& c) const = 0;

 protected:
  void setText(std::string t) { text_ = std::move(t); }
  template <class, class>
  friend class Family;

 private:
  std::string name_;
  std::string text_;
  Lifetime lifetime_;
};

template <class T>
class Selection;

// Anything with a value of type T that can be watched.
template <class T>
class ProviderOf : public ProviderBase {
 public:
  using State = T;
  using ProviderBase::ProviderBase;

  // A part of the value; watchers of the selection are told only when the
  // part changes by value equality.
  template <class F>
  auto select(F f) const;
};

// A part of a provider's value.
template <class S>
class Selection {
 public:
  using Value = S;
  const ProviderBase* source = nullptr;
  // Reads the part from the source's node.
  std::function<S(detail::NodeBase&)> pick;
  Equals<S> equals = &valueEquals<S>;
};

namespace detail {
struct ListenerBase {
  virtual ~ListenerBase() = default;
  virtual void check(NodeBase& node) = 0;
};
}  // namespace detail

// A listening registration; ends when destroyed or closed.
class ProviderSubscription {
 public:
  ProviderSubscription() = default;
  ProviderSubscription(ProviderSubscription&& o) noexcept { *this = std::move(o); }
  ProviderSubscription& operator=(ProviderSubscription&& o) noexcept;
  ~ProviderSubscription() { close(); }
  void close();
  bool active() const { return id_ != 0 && !alive_.expired(); }

 private:
  friend class Container;
  ProviderSubscription(Container* c, std::weak_ptr<bool> alive, const ProviderBase* p, std::uint64_t id)
      : container_(c), alive_(std::move(alive)), provider_(p), id_(id) {}
  Container* container_ = nullptr;
  std::weak_ptr<bool> alive_;
  const ProviderBase* provider_ = nullptr;
  std::uint64_t id_ = 0;
};

template <class T>
using Listener = std::function<void(const std::optional<T>& previous, const T& next)>;

// What a provider's build (and a notifier) uses to reach other providers.
class Ref {
 public:
  Ref(Container& c, detail::NodeBase& node) : container_(&c), node_(&node) {}

  // The value, and a dependency: the owner is rebuilt when it changes.
  // Outside a build it is a plain read.
  template <class T>
  T watch(const ProviderOf<T>& p);
  template <class S>
  S watch(const Selection<S>& s);
  // The value without a dependency.
  template <class T>
  T read(const ProviderOf<T>& p);
  template <class P>
  typename P::NotifierType& notifier(const P& p);
  // Listens for as long as the current build stands.
  template <class T>
  void listen(const ProviderOf<T>& p, Listener<T> cb, bool fireImmediately = false);
  template <class S>
  void listen(const Selection<S>& s, Listener<S> cb, bool fireImmediately = false);
  // Runs before the next rebuild and when the provider is disposed.
  void onDispose(std::function<void()> fn);

  Container& container() { return *container_; }
  Scheduler& scheduler();

 private:
  Container* container_;
  detail::NodeBase* node_;
};

namespace detail {

struct Edge {
  NodeBase* source = nullptr;
  std::uint64_t seenVersion = 0;
  // For a watched selection: whether the part differs from the one seen.
  std::function<bool()> selectionChanged;
};

class NodeBase {
 public:
  NodeBase(Container& c, const ProviderBase& p) : container(c), provider(&p), ref(c, *this) {}
  virtual ~NodeBase() = default;
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;

  // Runs the build and stores its value, bumping `version` when it
  // differs.
  virtual void compute() = 0;

  Container& container;
  const ProviderBase* provider;
  Ref ref;
  std::uint64_t version = 0;
  bool built = false;
  bool stale = true;
  bool computing = false;
  std::vector<Edge> deps;
  std::vector<NodeBase*> dependents;  // one entry per watching edge
  std::vector<std::pair<std::uint64_t, std::unique_ptr<ListenerBase>>> listeners;
  std::vector<std::function<void()>> disposers;
  std::vector<ProviderSubscription> innerSubscriptions;
};

template <class T>
class ValueNode : public NodeBase {
 public:
  ValueNode(Container& c, const ProviderBase& p, Equals<T> eq) : NodeBase(c, p), equals(eq) {}
  const T& value() const { return *value_; }
  bool hasValue() const { return value_.has_value(); }
  // Stores v; true when it differs from the value before.
  bool store(T v) {
    if (value_ && equals(*value_, v)) return false;
    value_ = std::move(v);
    ++version;
    return true;
  }
  Equals<T> equals;

 private:
  std::optional<T> value_;
};

}  // namespace detail

// The states of providers. Without a scheduler the container gets a
// ManualScheduler of its own, on which time stands still: unwatched
// providers then stay until that scheduler runs. The app passes the Qt one.
class Container {
 public:
  explicit Container(std::vector<Override> overrides = {}, std::shared_ptr<Scheduler> scheduler = nullptr);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  template <class T>
  T read(const ProviderOf<T>& p) {
    return valueNode(p).value();
  }
  template <class S>
  S read(const Selection<S>& s) {
    return s.pick(node(*s.source));
  }
  template <class P>
  typename P::NotifierType& notifier(const P& p) {
    return P::notifierOf(node(p));
  }

  // Calls cb(previous, next) each time the value changes; with
  // fireImmediately also once now with no previous value. The provider
  // stays alive while the subscription lasts.
  template <class T>
  [[nodiscard]] ProviderSubscription listen(const ProviderOf<T>& p, Listener<T> cb,
                                            bool fireImmediately = false);
  template <class S>
  [[nodiscard]] ProviderSubscription listen(const Selection<S>& s, Listener<S> cb,
                                            bool fireImmediately = false);

  // Whether the provider has a state in this container now.
  bool exists(const ProviderBase& p) const { return nodes_.count(&p) != 0; }
  Scheduler& scheduler() { return *scheduler_; }
  // Expires when the container ends: deferred work checks it first.
  std::weak_ptr<void> lifetime() const { return alive_; }

  // Internal: the node of a provider, created and brought up to date.
  detail::NodeBase& node(const ProviderBase& p);
  template <class T>
  detail::ValueNode<T>& valueNode(const ProviderOf<T>& p) {
    return static_cast<detail::ValueNode<T>&>(node(p));
  }
  // Internal: for a node whose value was just stored as changed.
  void changed(detail::NodeBase& n);
  // Internal: brings a node up to date.
  void update(detail::NodeBase& n);
  // Internal: a build of n watches source.
  void addDependency(detail::NodeBase& n, detail::NodeBase& source, std::function<bool()> selectionChanged);

 private:
  friend class ProviderSubscription;

  ProviderSubscription addListener(const ProviderBase& p, std::unique_ptr<detail::ListenerBase> l);
  void removeListener(const ProviderBase* p, std::uint64_t id);
  void recompute(detail::NodeBase& n);
  void markStale(detail::NodeBase& n);
  void flush();
  void notifyListeners(detail::NodeBase& n);
  void unwatch(detail::NodeBase& source, detail::NodeBase& dependent);
  void considerDisposal(detail::NodeBase& n);
  void disposeUnused();
  void dispose(const ProviderBase* p);
  static bool inUse(const detail::NodeBase& n);

  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unordered_map<const ProviderBase*, detail::NodeFactory> overrides_;
  std::unordered_map<const ProviderBase*, std::unique_ptr<detail::NodeBase>> nodes_;
  std::vector<detail::NodeBase*> computingStack_;
  std::deque<const ProviderBase*> pending_;
  std::unordered_set<const ProviderBase*> disposalCandidates_;
  bool flushing_ = false;
  bool disposalPosted_ = false;
  bool destroying_ = false;
  std::uint64_t nextListenerId_ = 1;
};

// ---- Computed providers ----

template <class T>
class Provider final : public ProviderOf<T> {
 public:
  using Build = std::function<T(Ref&)>;

  Provider(std::string name, Build build, Lifetime lifetime = Lifetime::autoDispose,
           Equals<T> equals = &valueEquals<T>)
      : ProviderOf<T>(std::move(name), lifetime), build_(std::move(build)), equals_(equals) {}

  std::unique_ptr<detail::NodeBase> createNode(Container& c) const override {
    return std::make_unique<Node>(c, *this, build_);
  }
  [[nodiscard]] Override overrideWith(Build build) const {
    const Provider* self = this;
    return {this, [self, build](Container& c) -> std::unique_ptr<detail::NodeBase> {
              return std::make_unique<Node>(c, *self, build);
            }};
  }
  [[nodiscard]] Override overrideWithValue(T value) const {
    return overrideWith([value](Ref&) { return value; });
  }

 private:
  class Node final : public detail::ValueNode<T> {
   public:
    Node(Container& c, const Provider& p, Build b) : detail::ValueNode<T>(c, p, p.equals_), build(std::move(b)) {}
    void compute() override { this->store(build(this->ref)); }
    Build build;
  };
  Build build_;
  Equals<T> equals_;
};

// ---- State holders ----

namespace detail {
template <class N>
class NotifierNode;
}

// The object of a state holder. Subclasses give `build` (the start value;
// what it watches rebuilds the state) and operations that call setState.
template <class T>
class Notifier {
 public:
  using State = T;
  virtual ~Notifier() = default;

  virtual T build(Ref& ref) = 0;

  const T& state() const {
    if (!node_ || !node_->hasValue()) throw std::logic_error("state read before the build of " + name());
    return node_->value();
  }
  // Replaces the state; watchers are told when it differs.
  void setState(T next) {
    if (!node_) throw std::logic_error("notifier without a container");
    if (node_->store(std::move(next))) node_->container.changed(*node_);
  }
  Ref& ref() { return node_->ref; }
  const std::string& name() const {
    static const std::string none = "?";
    return node_ ? node_->provider->text() : none;
  }

 private:
  template <class>
  friend class detail::NotifierNode;
  detail::ValueNode<T>* node_ = nullptr;
};

// The argument of a family member, for the notifier of that member.
template <class T, class Arg>
class FamilyNotifier : public Notifier<T> {
 public:
  using Argument = Arg;
  const Arg& familyArgument() const { return *arg_; }
  void setFamilyArgument(const Arg& a) { arg_ = a; }

 private:
  std::optional<Arg> arg_;
};

template <class N>
class NotifierProvider final : public ProviderOf<typename N::State> {
 public:
  using T = typename N::State;
  using NotifierType = N;
  using Factory = std::function<std::unique_ptr<N>()>;

  NotifierProvider(std::string name, Factory factory = [] { return std::make_unique<N>(); },
                   Lifetime lifetime = Lifetime::autoDispose, Equals<T> equals = &holderEquals<T>)
      : ProviderOf<T>(std::move(name), lifetime), factory_(std::move(factory)), equals_(equals) {}

  std::unique_ptr<detail::NodeBase> createNode(Container& c) const override {
    return std::make_unique<detail::NotifierNode<N>>(c, *this, equals_, factory_, std::nullopt);
  }
  // A start value in place of the build; the operations stay.
  [[nodiscard]] Override overrideWithValue(T value) const {
    const NotifierProvider* self = this;
    return {this, [self, value](Container& c) -> std::unique_ptr<detail::NodeBase> {
              return std::make_unique<detail::NotifierNode<N>>(c, *self, self->equals_, self->factory_, value);
            }};
  }
  // Another notifier object (a subclass of N).
  [[nodiscard]] Override overrideWith(Factory factory) const {
    const NotifierProvider* self = this;
    return {this, [self, factory](Container& c) -> std::unique_ptr<detail::NodeBase> {
              return std::make_unique<detail::NotifierNode<N>>(c, *self, self->equals_, factory, std::nullopt);
            }};
  }

  static N& notifierOf(detail::NodeBase& n) { return *static_cast<detail::NotifierNode<N>&>(n).notifier; }

 private:
  Factory factory_;
  Equals<T> equals_;
};

namespace detail {
template <class N>
class NotifierNode final : public ValueNode<typename N::State> {
 public:
  using T = typename N::State;
  NotifierNode(Container& c, const ProviderBase& p, Equals<T> eq, const std::function<std::unique_ptr<N>()>& make,
               std::optional<T> start)
      : ValueNode<T>(c, p, eq), start_(std::move(start)) {
    notifier = make();
    notifier->node_ = this;
  }
  void compute() override {
    if (start_) {
      this->store(std::move(*start_));
      start_.reset();
      return;
    }
    this->store(notifier->build(this->ref));
  }
  std::unique_ptr<N> notifier;

 private:
  std::optional<T> start_;
};
}  // namespace detail

// The plain holder: a start value, set and update.
template <class T>
class StateHolder : public Notifier<T> {
 public:
  explicit StateHolder(std::function<T()> start = [] { return T{}; }) : start_(std::move(start)) {}
  T build(Ref&) override { return start_(); }
  template <class F>
  void updateState(F&& fn) {
    this->setState(fn(this->state()));
  }

 private:
  std::function<T()> start_;
};

template <class T>
class StateProvider final : public ProviderOf<T> {
 public:
  using NotifierType = StateHolder<T>;

  StateProvider(std::string name, std::function<T()> start = [] { return T{}; },
                Lifetime lifetime = Lifetime::autoDispose, Equals<T> equals = &holderEquals<T>)
      : ProviderOf<T>(std::move(name), lifetime), start_(std::move(start)), equals_(equals) {}

  std::unique_ptr<detail::NodeBase> createNode(Container& c) const override { return make(c, std::nullopt); }
  [[nodiscard]] Override overrideWithValue(T value) const {
    const StateProvider* self = this;
    return {this, [self, value](Container& c) { return self->make(c, value); }};
  }
  static StateHolder<T>& notifierOf(detail::NodeBase& n) {
    return *static_cast<detail::NotifierNode<StateHolder<T>>&>(n).notifier;
  }

 private:
  std::unique_ptr<detail::NodeBase> make(Container& c, std::optional<T> start) const {
    auto s = start_;
    return std::make_unique<detail::NotifierNode<StateHolder<T>>>(
        c, *this, equals_, [s] { return std::make_unique<StateHolder<T>>(s); }, std::move(start));
  }
  std::function<T()> start_;
  Equals<T> equals_;
};

// ---- Families ----

namespace detail {
struct DeepHash {
  template <class X>
  std::size_t operator()(const X& x) const {
    return foundation::deepHash(x);
  }
};
struct DeepEqual {
  template <class X>
  bool operator()(const X& a, const X& b) const {
    return foundation::deepEqual(a, b);
  }
};
}  // namespace detail

enum class FamilyText {
  parenthesised,  // name(arg)
  appended,       // nameRecord(...), for an argument record of several values
};

// One provider per argument value: equal arguments give the same member.
template <class Arg, class P>
class Family {
 public:
  using Argument = Arg;
  using Member = P;
  using Make = std::function<std::unique_ptr<P>(const std::string& name, const Arg& arg)>;

  Family(std::string name, Make make, FamilyText text = FamilyText::parenthesised)
      : name_(std::move(name)), make_(std::move(make)), textStyle_(text) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const P& operator()(const Arg& arg) const {
    std::lock_guard lock(mu_);
    auto it = members_.find(arg);
    if (it != members_.end()) return *it->second;
    auto member = make_(name_, arg);
    std::string argText = foundation::textOf(arg);
    member->setText(textStyle_ == FamilyText::appended ? name_ + argText : name_ + "(" + argText + ")");
    auto& ref = *member;
    members_.emplace(arg, std::move(member));
    return ref;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Make make_;
  FamilyText textStyle_;
  mutable std::mutex mu_;
  mutable std::unordered_map<Arg, std::unique_ptr<P>, detail::DeepHash, detail::DeepEqual> members_;
};

// A family of computed providers.
template <class T, class Arg>
using ProviderFamily = Family<Arg, Provider<T>>;

template <class T, class Arg>
std::function<std::unique_ptr<Provider<T>>(const std::string&, const Arg&)> computedMembers(
    std::function<T(Ref&, const Arg&)> build, Lifetime lifetime = Lifetime::autoDispose,
    Equals<T> equals = &valueEquals<T>) {
  return [build, lifetime, equals](const std::string& name, const Arg& arg) {
    return std::make_unique<Provider<T>>(
        name, [build, arg](Ref& ref) { return build(ref, arg); }, lifetime, equals);
  };
}

// A family of state holders whose notifier N (a FamilyNotifier) learns its
// argument.
template <class N>
std::function<std::unique_ptr<NotifierProvider<N>>(const std::string&, const typename N::Argument&)>
notifierMembers(Lifetime lifetime = Lifetime::autoDispose,
                Equals<typename N::State> equals = &holderEquals<typename N::State>) {
  using Arg = typename N::Argument;
  return [lifetime, equals](const std::string& name, const Arg& arg) {
    return std::make_unique<NotifierProvider<N>>(
        name,
        [arg] {
          auto n = std::make_unique<N>();
          n->setFamilyArgument(arg);
          return n;
        },
        lifetime, equals);
  };
}

// ---- Asynchronous values ----

// Loading, then a value or an error.
template <class T>
struct AsyncValue {
  enum class Kind { loading, data, error };
  Kind kind = Kind::loading;
  std::optional<T> value;
  std::string error;

  static AsyncValue loading() { return {}; }
  static AsyncValue data(T v) { return {Kind::data, std::move(v), {}}; }
  static AsyncValue failure(std::string e) { return {Kind::error, std::nullopt, std::move(e)}; }
  bool isLoading() const { return kind == Kind::loading; }
  bool hasData() const { return kind == Kind::data; }

  friend bool operator==(const AsyncValue& a, const AsyncValue& b) {
    return a.kind == b.kind && foundation::deepEqual(a.value, b.value) && a.error == b.error;
  }
};

// Equal when both carry equal values, or both carry none.
template <class T>
bool carriedValueEquals(const AsyncValue<T>& a, const AsyncValue<T>& b) {
  return foundation::deepEqual(a.value, b.value);
}

// Calls cb once with the first value of p that is not loading (now, when
// it already has one). Keep the subscription until then.
template <class T>
[[nodiscard]] ProviderSubscription whenReady(Container& c, const ProviderOf<AsyncValue<T>>& p,
                                             std::function<void(const AsyncValue<T>&)> cb);

// ==== Template bodies ====

template <class T>
template <class F>
auto ProviderOf<T>::select(F f) const {
  using S = std::decay_t<std::invoke_result_t<F&, const T&>>;
  Selection<S> s;
  s.source = this;
  s.pick = [f](detail::NodeBase& n) -> S { return f(static_cast<detail::ValueNode<T>&>(n).value()); };
  return s;
}

template <class T>
T Ref::watch(const ProviderOf<T>& p) {
  auto& source = container_->valueNode(p);
  if (node_->computing) container_->addDependency(*node_, source, nullptr);
  return source.value();
}

template <class S>
S Ref::watch(const Selection<S>& s) {
  auto& source = container_->node(*s.source);
  S seen = s.pick(source);
  if (node_->computing) {
    auto pick = s.pick;
    auto eq = s.equals;
    detail::NodeBase* src = &source;
    container_->addDependency(*node_, source, [pick, eq, src, seen] { return !eq(seen, pick(*src)); });
  }
  return seen;
}

template <class T>
T Ref::read(const ProviderOf<T>& p) {
  return container_->read(p);
}

template <class P>
typename P::NotifierType& Ref::notifier(const P& p) {
  return container_->notifier(p);
}

template <class T>
void Ref::listen(const ProviderOf<T>& p, Listener<T> cb, bool fireImmediately) {
  node_->innerSubscriptions.push_back(container_->listen(p, std::move(cb), fireImmediately));
}

template <class S>
void Ref::listen(const Selection<S>& s, Listener<S> cb, bool fireImmediately) {
  node_->innerSubscriptions.push_back(container_->listen(s, std::move(cb), fireImmediately));
}

inline void Ref::onDispose(std::function<void()> fn) { node_->disposers.push_back(std::move(fn)); }
inline Scheduler& Ref::scheduler() { return container_->scheduler(); }

// A listener of the value S picked from its node (the whole value or a
// selection).
template <class T, class S>
class ListenerImpl final : public detail::ListenerBase {
 public:
  ListenerImpl(std::function<S(detail::NodeBase&)> pick, Equals<S> eq, Listener<S> cb, bool byVersion)
      : pick_(std::move(pick)), eq_(eq), cb_(std::move(cb)), byVersion_(byVersion) {}
  void start(detail::NodeBase& n) {
    seen_ = pick_(n);
    version_ = n.version;
  }
  void check(detail::NodeBase& n) override {
    if (byVersion_) {
      if (n.version == version_) return;
      version_ = n.version;
    }
    S next = pick_(n);
    if (!byVersion_ && seen_ && eq_(*seen_, next)) return;
    std::optional<S> previous = std::move(seen_);
    seen_ = next;
    auto cb = cb_;  // the callback may end this listener
    cb(previous, next);
  }

 private:
  std::function<S(detail::NodeBase&)> pick_;
  Equals<S> eq_;
  Listener<S> cb_;
  bool byVersion_;
  std::optional<S> seen_;
  std::uint64_t version_ = 0;
};

template <class T>
ProviderSubscription Container::listen(const ProviderOf<T>& p, Listener<T> cb, bool fireImmediately) {
  auto& n = valueNode(p);
  auto l = std::make_unique<ListenerImpl<T, T>>(
      [](detail::NodeBase& x) { return static_cast<detail::ValueNode<T>&>(x).value(); }, &valueEquals<T>, cb,
      true);
  l->start(n);
  T current = n.value();
  auto sub = addListener(p, std::move(l));
  if (fireImmediately) cb(std::nullopt, current);
  return sub;
}

template <class S>
ProviderSubscription Container::listen(const Selection<S>& s, Listener<S> cb, bool fireImmediately) {
  auto& n = node(*s.source);
  auto l = std::make_unique<ListenerImpl<S, S>>(s.pick, s.equals, cb, false);
  l->start(n);
  S current = s.pick(n);
  auto sub = addListener(*s.source, std::move(l));
  if (fireImmediately) cb(std::nullopt, current);
  return sub;
}

template <class T>
ProviderSubscription whenReady(Container& c, const ProviderOf<AsyncValue<T>>& p,
                               std::function<void(const AsyncValue<T>&)> cb) {
  auto now = c.read(p);
  if (!now.isLoading()) {
    cb(now);
    return {};
  }
  auto done = std::make_shared<bool>(false);
  Listener<AsyncValue<T>> l = [cb, done](const auto&, const AsyncValue<T>& next) {
    if (*done || next.isLoading()) return;
    *done = true;
    cb(next);
  };
  return c.listen(p, l);
}

}  // namespace tarvix::state
