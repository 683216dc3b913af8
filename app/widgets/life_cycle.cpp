#include "widgets/life_cycle.hpp"

#include <memory>
#include <utility>

namespace tarvix::widgets {

namespace {
ViewLifeCycle::Recorder& recorder() {
  static ViewLifeCycle::Recorder r;
  return r;
}
}  // namespace

void ViewLifeCycle::setRecorder(Recorder r) { recorder() = std::move(r); }

ViewLifeCycle::ViewLifeCycle(std::string view, Defer afterFrame)
    : view_(std::move(view)), afterFrame_(std::move(afterFrame)) {}

ViewLifeCycle::~ViewLifeCycle() { release(); }

void ViewLifeCycle::record(std::string_view part) const {
  if (recorder()) recorder()(view_, part);
}

void ViewLifeCycle::onFirstShow(Step work) {
  if (work) firstShow_.push_back(std::move(work));
}

bool ViewLifeCycle::show() {
  if (shown_ || released_) return false;
  shown_ = true;
  // Moved out: the work may register more parts.
  auto work = std::move(firstShow_);
  firstShow_.clear();
  for (auto& step : work) step();
  return true;
}

void ViewLifeCycle::addListener(std::string name, Step remove) { listeners_.push_back({std::move(name), std::move(remove)}); }

void ViewLifeCycle::own(std::string name, Step release) { owned_.push_back({std::move(name), std::move(release)}); }

void ViewLifeCycle::onBase(Step release) {
  if (release) base_.push_back(std::move(release));
}

void ViewLifeCycle::afterRelease(std::string name, Step work) { deferred_.push_back({std::move(name), std::move(work)}); }

void ViewLifeCycle::release() {
  if (released_) return;
  released_ = true;
  // Listeners go first so that releasing the parts below cannot call back
  // into a view that is going.
  for (auto& part : std::exchange(listeners_, {})) {
    record(part.name);
    if (part.step) part.step();
  }
  for (auto& part : std::exchange(owned_, {})) {
    record(part.name);
    if (part.step) part.step();
  }
  record("base");
  for (auto& step : std::exchange(base_, {})) step();
  for (auto& part : std::exchange(deferred_, {})) {
    // The view (and this object) may be gone when it runs.
    auto run = [view = view_, part = std::move(part)] {
      if (recorder()) recorder()(view, "after " + part.name);
      if (part.step) part.step();
    };
    if (afterFrame_)
      afterFrame_(std::move(run));
    else
      run();
  }
}

}  // namespace tarvix::widgets
