// shutdown_flag: a boolean that only goes from false to true, set by the
// service's control handler and watched by the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace krav::helper::platform {

class ShutdownFlag {
 public:
  bool is_set() const {
    std::lock_guard l(mu_);
    return set_;
  }
  // Sets the flag and wakes every watcher once; later calls change nothing.
  void set() {
    std::map<uint64_t, std::function<void()>> woken;
    {
      std::lock_guard l(mu_);
      if (set_) return;
      set_ = true;
      woken.swap(watchers_);
    }
    for (auto& [id, fn] : woken) fn();
  }
  // Calls fn once when the flag is set (at once, on this thread, when it
  // already is). The id removes a watcher that is no longer wanted.
  uint64_t watch(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      if (!set_) {
        watchers_.emplace(++next_id_, std::move(fn));
        return next_id_;
      }
    }
    fn();
    return 0;
  }
  void unwatch(uint64_t id) {
    std::lock_guard l(mu_);
    watchers_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace krav::helper::platform
