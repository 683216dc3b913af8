#include "common/alarm.hpp"

#include "common/async.hpp"
#include "common/lanes.hpp"

#include <array>
#include <atomic>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::runtime {

namespace {

// Alarm ids carry the set they belong to in their low bits: 0 for the
// shared context's, 1 + i for lane i's.
constexpr unsigned kSetBits = 6;
constexpr unsigned kMaxSets = 1u << kSetBits;

// The pending alarms by due time, and the timer's one wait, which ends at
// the earliest of them or earlier (an alarm withdrawn after it was armed).
// The timer is used only under mu, which makes its calls from any thread
// safe; a wait replaced by an earlier one completes as stale.
// One set serves the shared context and one each lane: an alarm set on a
// lane fires on that lane, and its set is locked only by that lane and by
// a cancel from elsewhere, never by the other lanes.
class Alarms {
 public:
  // The calling thread's set (its lane's, else the shared one).
  static Alarms& Local() {
    unsigned slot = OnLane() ? LaneIndex() + 1 : 0;
    if (slot >= kMaxSets) slot = 0;
    auto& a = sets()[slot];
    Alarms* got = a.load(std::memory_order_acquire);
    if (got) return *got;
    // Made only by the thread it serves (or, for slot 0, by any: the
    // exchange decides); never destroyed, as the io_contexts' tasks may
    // outlive main's statics.
    auto* made = new Alarms(slot);
    Alarms* expected = nullptr;
    if (a.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }
  static Alarms* Of(AlarmId id) { return sets()[id & (kMaxSets - 1)].load(std::memory_order_acquire); }

  AlarmId Set(TimePoint t, std::function<void()> fn) {
    std::lock_guard l(mu_);
    AlarmId id = (next_++ << kSetBits) | slot_;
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

  explicit Alarms(unsigned slot) : slot_(slot) {}

  static std::array<std::atomic<Alarms*>, kMaxSets>& sets() {
    static auto& s = *new std::array<std::atomic<Alarms*>, kMaxSets>();
    return s;
  }

  asio::io_context& Context() const { return slot_ == 0 ? IoContext() : LocalContext(); }

  void ArmLocked(TimePoint t) {
    // A runtime restarted since the timer was made has new contexts: the
    // old timer is left behind with its context.
    asio::io_context& io = Context();
    if (timer_ && timerContext_ != &io) (void)timer_.release();
    if (!timer_) {
      timer_ = std::make_unique<asio::steady_timer>(io);
      timerContext_ = &io;
    }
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

  const unsigned slot_;
  std::mutex mu_;
  std::multimap<TimePoint, Entry> byTime_;
  std::unordered_map<AlarmId, std::multimap<TimePoint, Entry>::iterator> byId_;
  AlarmId next_ = 1;
  uint64_t gen_ = 0;
  std::optional<TimePoint> armedAt_;
  std::unique_ptr<asio::steady_timer> timer_;
  asio::io_context* timerContext_ = nullptr;
};

}  // namespace

AlarmId SetAlarm(TimePoint t, std::function<void()> fn) { return Alarms::Local().Set(t, std::move(fn)); }

void CancelAlarm(AlarmId id) {
  if (id == 0) return;
  if (Alarms* set = Alarms::Of(id)) set->Cancel(id);
}

}  // namespace krav::runtime
