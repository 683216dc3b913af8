// The life cycle every stateful view of the app goes through, in one
// place: its state is created with fixed initial values and nothing
// started; the first show makes the parts that need the shown view; the
// release removes the view's listeners first, then releases what it owns
// (in the order it was registered), then the base, and work that touches
// shared state runs after the current frame rather than during the
// release. Plain C++ (no Qt): C++ views hold one as a member, QML views
// use the LifeCycle element (life_cycle_qml.hpp) built on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::widgets {

class ViewLifeCycle {
 public:
  using Step = std::function<void()>;
  // Runs a step after the current frame (the QML element hands in the
  // window's next frame); without one the step runs at the end of the release.
  using Defer = std::function<void(Step)>;
  // Sees every release step as it runs (tests): the view's name and the
  // part's, "base" for the base release.
  using Recorder = std::function<void(std::string_view view, std::string_view part)>;

  explicit ViewLifeCycle(std::string view, Defer afterFrame = {});
  ~ViewLifeCycle();  // releases when that has not happened yet
  ViewLifeCycle(const ViewLifeCycle&) = delete;
  ViewLifeCycle& operator=(const ViewLifeCycle&) = delete;

  // Registered before the first show; each runs once, at it.
  void onFirstShow(Step work);
  // True only the first time: the first-show work ran.
  bool show();

  // Undone first at release, in registration order.
  void addListener(std::string name, Step remove);
  // Released after the listeners, in registration order. A part handed in
  // by the view's caller is used, not registered here.
  void own(std::string name, Step release);
  // The base release, after the owned parts.
  void onBase(Step release);
  // Shared-state work of the release: after the current frame, once.
  void afterRelease(std::string name, Step work);

  // The release steps in order; a second call does nothing.
  void release();

  bool shown() const { return shown_; }
  bool released() const { return released_; }
  const std::string& view() const { return view_; }

  // One recorder for the process; none switches recording off.
  static void setRecorder(Recorder recorder);

 private:
  struct Part {
    std::string name;
    Step step;
  };
  void record(std::string_view part) const;

  std::string view_;
  Defer afterFrame_;
  std::vector<Step> firstShow_;
  std::vector<Part> listeners_;
  std::vector<Part> owned_;
  std::vector<Step> base_;
  std::vector<Part> deferred_;
  bool shown_ = false;
  bool released_ = false;
};

}  // namespace tarvix::widgets
