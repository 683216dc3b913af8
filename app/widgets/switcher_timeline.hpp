// The maths of the animated switchers: which children are on screen while
// one child replaces another, how far each one's transition has run, and
// the opacity, scale and turns that gives. Time comes from the caller, so
// the app passes its frame clock and tests a manual one.
#pragma once

#include <QtCore/QVariant>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarvix::widgets {

// A cubic Bezier easing curve from (0, 0) to (1, 1); the control points'
// y may leave 0..1 (the back curves overshoot).
struct Cubic {
  double x1, y1, x2, y2;
  double operator()(double t) const;
};

namespace curves {
inline constexpr Cubic backOut{0.175, 0.885, 0.32, 1.275};
inline constexpr Cubic backIn{0.6, -0.28, 0.735, 0.045};
inline constexpr Cubic easeInOut{0.42, 0, 0.58, 1};
inline constexpr Cubic easeOut{0, 0, 0.58, 1};
inline constexpr Cubic decelerate{0, 0, 0.2, 1};
inline constexpr Cubic fastOutSlowIn{0.4, 0, 0.2, 1};
}  // namespace curves

// t mapped to 0..1 over [begin, end], flat outside.
double interval(double begin, double end, double t);

enum class SwitcherKind {
  fadeThrough,  // FadeThroughBox: the outgoing child fades out, then the new one fades and grows in
  pop,          // PopSwitcher: turns, fades and grows in along the back-ease-out curve
  end,          // EndSwitcher: the reverse curves, fading and growing from 0.4
};

struct SwitcherLook {
  double opacity = 1;
  double scale = 1;
  double turns = 0;  // rotation in whole revolutions
};

// What a card shows at `value` of its entry animation: fully opaque from
// 30 % on, growing from 70 %.
SwitcherLook cardFadeScale(double value);

// The children of one switcher. A child is known by its identity (the
// view's type and key); offering an equal identity changes nothing.
class SwitcherTimeline {
 public:
  using Millis = std::chrono::duration<double, std::milli>;
  struct Identity {
    const void* type = nullptr;
    QVariant key;
    bool operator==(const Identity& o) const { return type == o.type && key == o.key; }
  };
  struct Entry {
    std::uint64_t serial;
    Identity identity;
    bool leaving = false;
    double from = 0;  // the controller's value when it last changed direction
    double shownShare = 1;  // fade-through: how far its way in had got when it left
    Millis since{0};
  };

  SwitcherTimeline(SwitcherKind kind, Millis duration) : kind_(kind), duration_(duration) {}

  // A new current child: the first one shows at once, later ones start a
  // transition and send the current one out. False when nothing changed.
  bool offer(Identity identity, Millis now);
  // Drops the children whose way out has ended; true while any transition
  // still runs.
  bool advance(Millis now);
  bool running(Millis now) const;

  const std::vector<Entry>& entries() const { return entries_; }
  SwitcherLook look(const Entry& e, Millis now) const;

 private:
  double progress(const Entry& e, Millis now) const;  // 0..1 along the entry's direction

  SwitcherKind kind_;
  Millis duration_;
  std::uint64_t nextSerial_ = 1;
  std::vector<Entry> entries_;  // oldest first, the current one last
};

}  // namespace tarvix::widgets
