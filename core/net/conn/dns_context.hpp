// The identity of one DNS query the core's server answers, and where its
// answer came from.
//
// A DNSContext carries the query's cancellation context instead of being one:
// contexts are shared objects made only by their own factories. It converts
// to that ContextPtr, so it can be passed wherever a context is expected, and
// answers Deadline, Done and Err as the context does.
#pragma once

#include "common/context.hpp"
#include "common/utils/uuid.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krav::net {

// Where an answer came from, as the handlers record it.
inline constexpr std::string_view kDNSTypeRaw = "raw";        // the resolver
inline constexpr std::string_view kDNSTypeFakeIP = "fakeip";  // the fake-IP pool
inline constexpr std::string_view kDNSTypeHost = "host";      // the hosts table

class DNSContext {
 public:
  explicit DNSContext(ContextPtr ctx);

  // The query's context.
  const ContextPtr& Context() const noexcept { return ctx_; }
  operator const ContextPtr&() const noexcept { return ctx_; }

  std::optional<TimePoint> Deadline() const { return ctx_->Deadline(); }
  bool Done() const { return ctx_->Done(); }
  Error Err() const { return ctx_->Err(); }

  const utils::UUID& ID() const noexcept { return id_; }
  // Belongs to the task that answers the query.
  void SetType(std::string tp) { tp_ = std::move(tp); }
  // "" until a handler sets it.
  const std::string& Type() const noexcept { return tp_; }

 private:
  ContextPtr ctx_;
  utils::UUID id_;
  std::string tp_;
};

using DNSContextPtr = std::shared_ptr<DNSContext>;

// A fresh id; no type yet. A null ctx stands for the background context.
DNSContextPtr NewDNSContext(ContextPtr ctx);

}  // namespace krav::net
