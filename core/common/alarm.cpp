#include "common/alarm.hpp"

#include "common/async.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::runtime {

namespace {

// The pending alarms by due time, and the timer's one wait, which ends at
// the earliest of them or earlier (an alarm withdrawn after it was armed).
// The timer is used only under mu, which makes its calls from any thread
// safe; a wait replaced by an earlier one completes as stale.
class Alarms {
 public:
  static Alarms& Get() {
    static Alarms& a = *new Alarms();  // never destroyed: lives as long as the io_context
    return a;
  }

  AlarmId Set(TimePoint t, std::function<void()> fn) {
    std::lock_guard l(mu_);
    AlarmId id = next_++;
    auto it = byTime_.emplace(t, Entry{id, std::move(fn)});
    byId_.emplace(id, it);
    if (!armedAt_ || t < *armedAt_) ArmLocked(t);
    return id;
  }

  void Cancel(AlarmId id) {
    if (id == 0) return;
    std::lock_guard l(mu_);
    auto found = byId_.find(id);
    if (found == byId_.end()) return;
    byTime_.erase(found->second);
    byId_.erase(found);
    // The timer's wait is left as it is: when it ends early it re-arms for
    // what is then the earliest alarm.
  }

 private:
  struct Entry {
    AlarmId id;
    std::function<void()> fn;
  };

  void ArmLocked(TimePoint t) {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(IoContext());
    armedAt_ = t;
    uint64_t gen = ++gen_;
    timer_->expires_at(t);
    timer_->async_wait([this, gen](const boost::system::error_code& ec) {
      if (!ec) Fire(gen);
    });
  }

  void Fire(uint64_t gen) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      if (gen != gen_) return;  // an earlier wait replaced this one
      armedAt_.reset();
      auto now = Clock::now();
      while (!byTime_.empty() && byTime_.begin()->first <= now) {
        auto it = byTime_.begin();
        byId_.erase(it->second.id);
        due.push_back(std::move(it->second.fn));
        byTime_.erase(it);
      }
      if (!byTime_.empty()) ArmLocked(byTime_.begin()->first);
    }
    for (auto& fn : due) fn();
  }

  std::mutex mu_;
  std::multimap<TimePoint, Entry> byTime_;
  std::unordered_map<AlarmId, std::multimap<TimePoint, Entry>::iterator> byId_;
  AlarmId next_ = 1;
  uint64_t gen_ = 0;
  std::optional<TimePoint> armedAt_;
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace

AlarmId SetAlarm(TimePoint t, std::function<void()> fn) { return Alarms::Get().Set(t, std::move(fn)); }

void CancelAlarm(AlarmId id) { Alarms::Get().Cancel(id); }

}  // namespace krav::runtime
