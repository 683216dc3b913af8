// Keyed tasks with an optional limit on how many run at once.
//
// Each task is a coroutine spawned on the runtime; with WithConcurrencyNum(n)
// it first takes one of n tokens (waiting without blocking a thread), so at
// most n task bodies run at the same time. Every task's outcome is kept under
// its key (a later task with the same key replaces it); the first error is
// remembered and cancels the batch's context.
//
// Ownership: New gives a shared_ptr, and every running task holds one, so the
// batch lives until its owner dropped it and its last task finished.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::batch {

// The outcome of one task.
template <class T>
struct Result {
  T Value{};
  krav::Error Err;
};

// The first failing task: its key and its error.
struct Error {
  std::string Key;
  krav::Error Err;
};

class Core;
using Option = std::function<void(Core&)>;

// At most n tasks run at once; n below 1 is taken as 1.
Option WithConcurrencyNum(int n);

// The parts of a batch that do not depend on the value type.
class Core {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Cancels the batch's context, which detaches it from its parent.
  ~Core();

  // The context the tasks may watch; canceled by the first error.
  const ContextPtr& Context() const noexcept { return ctx_; }
  // The first error of any task, if one failed.
  std::optional<batch::Error> Err() const;
  // Tasks started and not yet finished.
  size_t Running() const;

  // Waits until every task started so far has finished.
  awaitable<void> Wait();
  // The same from plain code (never from a runtime thread); false when the
  // time-out passed first.
  bool WaitFor(Clock::duration timeout);

 protected:
  explicit Core(const ContextPtr& parent);

  bool Limited() const noexcept { return queue_ != nullptr; }
  awaitable<krav::Status> AcquireToken() { return queue_->Acquire(); }
  void ReleaseToken() { queue_->Release(); }
  void Started();
  void Finished();
  void RecordError(const std::string& key, const krav::Error& err);

 private:
  friend Option WithConcurrencyNum(int n);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<AsyncSemaphore> queue_;

  mutable std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  size_t running_ = 0;
  std::vector<std::shared_ptr<AsyncSemaphore>> waiters_;

  mutable std::mutex err_mu_;
  std::optional<batch::Error> err_;
};

template <class T>
class Batch : public Core, public std::enable_shared_from_this<Batch<T>> {
  static_assert(std::default_initializable<T> && std::copy_constructible<T>,
                "batch values are default-constructible and copyable");
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  using Task = std::function<awaitable<krav::Result<T>>()>;

  template <class... Opts>
  static std::shared_ptr<Batch> Make(const ContextPtr& parent, Opts&&... opts) {
    auto b = std::make_shared<Batch>(PrivateTag{}, parent);
    (Option(std::forward<Opts>(opts))(*b), ...);
    return b;
  }
  Batch(PrivateTag, const ContextPtr& parent) : Core(parent) {}

  // Starts task under key and returns at once.
  void Go(std::string key, Task task) {
    Started();
    Spawn(Run(this->shared_from_this(), std::move(key), std::move(task)), "batch task");
  }

  // A copy of the finished tasks' outcomes.
  std::unordered_map<std::string, batch::Result<T>> Results() const {
    std::lock_guard l(mux_);
    return result_;
  }
  std::optional<batch::Result<T>> ResultOf(const std::string& key) const {
    std::lock_guard l(mux_);
    auto it = result_.find(key);
    if (it == result_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static awaitable<void> Run(std::shared_ptr<Batch> self, std::string key, Task task) {
    // Gives the token back and counts the task as finished on every way out,
    // an exception of the task included.
    struct Finish {
      Batch* b;
      bool token = false;
      ~Finish() {
        if (token) b->ReleaseToken();
        b->Finished();
      }
    } finish{self.get()};

    krav::Status token;
    if (self->Limited()) {
      token = co_await self->AcquireToken();
      finish.token = token.ok();
    }
    krav::Result<T> r;
    if (token.ok()) {
      r = co_await task();
    } else {
      r = token.error();  // cancelled before its turn: never run
    }
    task = nullptr;  // drop what the task captured before the batch's bookkeeping
    if (!r.ok()) self->RecordError(key, r.error());
    batch::Result<T> out;
    if (r.ok())
      out.Value = std::move(*r);
    else
      out.Err = r.error();
    std::lock_guard l(self->mux_);
    self->result_.insert_or_assign(std::move(key), std::move(out));
  }

  mutable std::mutex mux_;
  std::unordered_map<std::string, batch::Result<T>> result_;
};

// A batch over a cancelable child of ctx, with the options applied in order;
// gives the batch and the child context.
template <class T, class... Opts>
  requires(std::convertible_to<Opts, Option> && ...)
std::pair<std::shared_ptr<Batch<T>>, ContextPtr> New(const ContextPtr& ctx, Opts&&... opts) {
  auto b = Batch<T>::Make(ctx, std::forward<Opts>(opts)...);
  auto child = b->Context();
  return {std::move(b), std::move(child)};
}

}  // namespace krav::batch
