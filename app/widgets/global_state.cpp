/*
 * Makes random identifiers, shows queued messages one after another, and keeps process-wide values
 * together with a repeating round of tasks. A message moves from the pending queue to the shown
 * list when the slot is free, and its removal, by timer or by hand, brings up the next. The update
 * loop awaits its tasks in turn, then arms a timer for the following round. Both classes hold the
 * scheduler by reference, so it must outlive them.
 */
#include "widgets/global_state.hpp"

#include "foundation/logging.hpp"

#include <atomic>
#include <mutex>
#include <random>

namespace tarvix::widgets {

std::string randomUuid() {
  // One generator for the process: generators made per call from the
  // clock can repeat each other.
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint8_t b[16];
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 16; i += 8) {
      std::uint64_t v = generator();
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  }
  // Puts the version into the high half of byte 6 (0xAB becomes 0x4B) and the variant into the top
  // two bits of byte 8 (0xFF becomes 0xBF).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

// ---- Messages ----

MessageManager::MessageManager(state::Scheduler& scheduler, Observer onShownChanged)
    : scheduler_(scheduler), observer_(std::move(onShownChanged)) {
  // The overlay's owner is going: no one is told any more, and no removal
  // timer may fire into a gone manager.
  life_.own("messages", [this] {
    observer_ = {};
    shown_.clear();
  });
  life_.own("removalTimers", [this] {
    for (const auto& [id, timer] : removalTimers_) scheduler_.cancelTimer(timer);
    removalTimers_.clear();
  });
  life_.own("pendingQueue", [this] { pending_.clear(); });
}

MessageManager::~MessageManager() { life_.release(); }

void MessageManager::publish(std::vector<CommonMessage> next) {
  shown_ = std::move(next);
  if (observer_) observer_(shown_);
}

void MessageManager::enqueueMessage(std::string text, std::optional<MessageAction> action) {
  CommonMessage m{.id = randomUuid(), .text = std::move(text), .duration = kShowTime, .actionState = std::move(action)};
  foundation::appLog("message: " + m.text);
  pending_.push_back(std::move(m));
  showNextMessage();
}

void MessageManager::showNextMessage() {
  if (isShowing_ || pending_.empty()) return;
  // Set before publish, so an observer that enqueues another message from its callback only fills
  // the queue.
  isShowing_ = true;
  CommonMessage m = std::move(pending_.front());
  pending_.pop_front();
  const std::string id = m.id;
  auto next = shown_;
  next.push_back(std::move(m));
  publish(std::move(next));
  removalTimers_[id] = scheduler_.startTimer(kShowTime, [this, id] { removeMessage(id); });
}

void MessageManager::removeMessage(const std::string& id) {
  if (auto it = removalTimers_.find(id); it != removalTimers_.end()) {
    scheduler_.cancelTimer(it->second);
    removalTimers_.erase(it);
  }
  std::vector<CommonMessage> next;
  for (const auto& m : shown_)
    if (m.id != id) next.push_back(m);
  publish(std::move(next));
  // The slot is freed only after the observer has seen the shorter list; then the next pending
  // message, if there is one, takes it.
  isShowing_ = false;
  showNextMessage();
}

void MessageManager::dismissMessage(const std::string& id) {
  std::erase_if(pending_, [&](const CommonMessage& m) { return m.id == id; });
  // removeMessage frees the slot whatever id it gets, so it is called only for an id with a timer,
  // meaning one on show.
  if (removalTimers_.count(id) != 0) removeMessage(id);
}

// ---- The global state ----

GlobalState::GlobalState(state::Scheduler& scheduler) : scheduler_(scheduler) {}

namespace {
std::atomic<GlobalState*> made{nullptr};
}  // namespace

GlobalState& GlobalState::instance(state::Scheduler* scheduler) {
  // A throw leaves the static unmade, so a later call with a scheduler can still succeed; once it
  // is made, the argument is ignored.
  static GlobalState* state = [&] {
    if (scheduler == nullptr) throw std::logic_error("GlobalState: the first access names the scheduler");
    auto* s = new GlobalState(*scheduler);  // lives for the process
    made.store(s);
    return s;
  }();
  return *state;
}

GlobalState* GlobalState::existing() { return made.load(); }

void GlobalState::notifyMessage(std::string_view text, std::optional<MessageAction> action) {
  if (text.empty() || !messageArea) return;
  if (MessageManager* area = messageArea()) area->enqueueMessage(std::string(text), std::move(action));
}

krav::Status GlobalState::setExpectedCoreDigest(std::string digest) {
  // Tests for presence, not content: an empty digest also counts as set.
  if (expectedCoreDigest_) return krav::Error::New("GlobalState: the expected core digest is set once");
  expectedCoreDigest_ = std::move(digest);
  return {};
}
krav::Result<std::string> GlobalState::expectedCoreDigest() const {
  if (!expectedCoreDigest_) return krav::Error::New("GlobalState: the expected core digest is not set yet");
  return *expectedCoreDigest_;
}
krav::Status GlobalState::setPackageVersion(std::string version) {
  if (packageVersion_) return krav::Error::New("GlobalState: the package information is set once");
  packageVersion_ = std::move(version);
  return {};
}
krav::Result<std::string> GlobalState::packageVersion() const {
  if (!packageVersion_) return krav::Error::New("GlobalState: the package information is not set yet");
  return *packageVersion_;
}

QCoro::Task<void> GlobalState::runUpdateLoop(std::optional<std::vector<UpdateTask>> tasks) {
  if (updateTimer_ || roundRunning_) co_return;  // a chain runs already
  if (tasks) updateTasks_ = std::move(*tasks);
  if (updateTasks_.empty()) co_return;
  roundRunning_ = true;
  // Remembers which loop this round belongs to: if cancelTicker moves the count from 0 to 1 during
  // the awaits, the round finishes but arms no timer.
  const std::uint64_t generation = generation_;
  const auto round = updateTasks_;
  for (const auto& task : round) co_await task();
  roundRunning_ = false;
  if (generation != generation_) co_return;  // stopped meanwhile
  updateTimer_ = scheduler_.startTimer(1s, [this] {
    // The pending mark has to go first, or runUpdateLoop would take the chain for running and
    // return at once.
    updateTimer_.reset();
    auto next = runUpdateLoop();
    // The task is a parameter, so the coroutine's frame holds it until it is done; a capture would
    // die with this temporary lambda.
    [](QCoro::Task<void> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(next));
  });
}

void GlobalState::cancelTicker() {
  ++generation_;
  if (updateTimer_) {
    scheduler_.cancelTimer(*updateTimer_);
    updateTimer_.reset();
  }
}

QCoro::Task<void> GlobalState::stopRunning(std::function<QCoro::Task<void>()> stopListener) {
  // Reads as stopped while the listeners are still closing; the loop goes on until they are done.
  startTime.reset();
  if (stopListener) co_await stopListener();
  cancelTicker();
}

}  // namespace tarvix::widgets
