/*
 * Keeps a switcher's children and turns time into the look of each. `offer` sends the current
 * entry out and appends the new one, `progress` derives a position from the entry's start time and
 * starting value, `look` puts that through the kind's curves, and `advance` drops entries whose
 * way out has ended. The fade-through's way out counts up from 0; the other kinds count down from
 * where the way in had got to.
 */
#include "widgets/switcher_timeline.hpp"

#include <algorithm>

namespace tarvix::widgets {

double Cubic::operator()(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  auto bezier = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // x is monotonic for control x in 0..1: halve the parameter range.
  double lo = 0, hi = 1;
  // Finds the curve parameter whose x is t, to within 2^-48; y is then read at that parameter.
  for (int i = 0; i < 48; ++i) {
    const double mid = (lo + hi) / 2;
    (bezier(x1, x2, mid) < t ? lo : hi) = mid;
  }
  return bezier(y1, y2, (lo + hi) / 2);
}

// `begin` and `end` must differ, since their difference is the divisor.
double interval(double begin, double end, double t) { return std::clamp((t - begin) / (end - begin), 0.0, 1.0); }

SwitcherLook cardFadeScale(double value) {
  return {interval(0, 0.3, value), 0.7 + 0.3 * curves::decelerate(value), 0};
}

bool SwitcherTimeline::offer(Identity identity, Millis now) {
  // Only the current child is compared: one that is already leaving comes back as a new entry with
  // its own serial.
  if (!entries_.empty() && !entries_.back().leaving && entries_.back().identity == identity) return false;
  const bool first = entries_.empty();
  for (auto& e : entries_) {
    if (e.leaving) continue;
    // Out from wherever its way in got to (the fade-through's way out is a
    // run of its own from 0, fading what had shown of it).
    const double in = std::min(1.0, e.from + (now - e.since) / duration_);
    e.shownShare = in;
    // With 300 ms, a pop child replaced after 120 ms leaves from 0.4 and is gone 120 ms later.
    e.from = kind_ == SwitcherKind::fadeThrough ? 0 : in;
    e.leaving = true;
    e.since = now;
  }
  // The first child starts at 1, its end value, so it has no transition.
  entries_.push_back({nextSerial_++, std::move(identity), false, first ? 1.0 : 0.0, 1.0, now});
  return true;
}

double SwitcherTimeline::progress(const Entry& e, Millis now) const {
  const double run = (now - e.since) / duration_;
  if (!e.leaving) return std::min(1.0, e.from + run);
  // A leaving entry counts down to 0 (the fade-through counts its own run up).
  return kind_ == SwitcherKind::fadeThrough ? std::min(1.0, run) : std::max(0.0, e.from - run);
}

bool SwitcherTimeline::running(Millis now) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const double p = progress(e, now);
    return e.leaving ? (kind_ == SwitcherKind::fadeThrough ? p < 1 : p > 0) : p < 1;
  });
}

bool SwitcherTimeline::advance(Millis now) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (!e.leaving) return false;
    const double p = progress(e, now);
    return kind_ == SwitcherKind::fadeThrough ? p >= 1 : p <= 0;
  });
  return running(now);
}

SwitcherLook SwitcherTimeline::look(const Entry& e, Millis now) const {
  const double p = progress(e, now);
  switch (kind_) {
    case SwitcherKind::fadeThrough: {
      // A child that left at 0.65 had an opacity of 0.5 and fades out from there, without a jump.
      const double in = interval(0.3, 1, e.leaving ? e.shownShare : p);
      const double out = e.leaving ? 1 - interval(0, 0.3, p) : 1;
      return {in * out, 0.92 + 0.08 * in, 0};
    }
    case SwitcherKind::pop: {
      const double c = e.leaving ? curves::backIn(p) : curves::backOut(p);
      // The back curves leave 0..1: opacity is capped, while scale and turns may overshoot.
      return {std::min(1.0, 0.6 + 0.4 * c), c, 0.8 + 0.2 * c};
    }
    case SwitcherKind::end: {
      const double c = e.leaving ? curves::backOut(p) : curves::backIn(p);
      return {std::clamp(c, 0.0, 1.0), 0.4 + 0.6 * c, 0};
    }
  }
  return {};
}

}  // namespace tarvix::widgets
