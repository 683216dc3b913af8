// The rule wrapper: counts how often one rule of the top-level list matched
// and missed, remembers when, and can switch the rule off without removing
// it.
#pragma once

#include "common/result.hpp"
#include "common/rule.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace krav::rules::provider {

// A time kept as nanoseconds since the Unix epoch in one atomic integer;
// zero (never set) reads back as the epoch itself.
class atomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint Load() const noexcept;
  void Store(TimePoint t) noexcept;
  // Stores t and gives the previous time.
  TimePoint Swap(TimePoint t) noexcept;
  // RFC 3339 in the local time zone, fraction to the nanosecond without
  // trailing zeros.
  std::string MarshalText() const;
  // Strict RFC 3339; on an error the value is left unchanged.
  Status UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> i_{0};
};

// RFC 3339 text of a time (local zone, as MarshalText writes it).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

class RuleWrapper final : public ::krav::RuleWrapper {
 public:
  explicit RuleWrapper(RulePtr rule) : Rule_(std::move(rule)) {}

  std::string Adapter() const override { return Rule_->Adapter(); }
  // Disabled: no match, nothing counted.
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return Rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return Rule_->ProviderNames(); }
  ::krav::RuleType RuleType() const override { return Rule_->RuleType(); }

  std::chrono::system_clock::time_point HitAt() const override { return hitAt_.Load(); }
  uint64_t HitCount() const override { return hitCount_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point MissAt() const override { return missAt_.Load(); }
  uint64_t MissCount() const override { return missCount_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  RulePtr Unwrap() const override { return Rule_; }

  void Hit();
  void Miss();

 private:
  RulePtr Rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  atomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  atomicTime missAt_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(RulePtr rule);

}  // namespace krav::rules::provider
