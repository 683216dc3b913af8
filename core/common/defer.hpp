// Defer: runs a function when the scope ends, on every way out (also in a
// coroutine frame that is destroyed while suspended).
#pragma once

#include <utility>

namespace krav {

template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { f_(); }

 private:
  F f_;
};

}  // namespace krav
