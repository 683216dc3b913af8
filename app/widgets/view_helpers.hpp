// Small helpers the settings pages, toolbars and rich text views share: the
// toolbar spacing and the link opener.
#pragma once

#include "widgets/insets.hpp"

#include <QtCore/QFuture>
#include <QtCore/QString>

#include <variant>
#include <vector>

namespace tarvix::widgets {

struct Gap {
  double width = 0;
  bool operator==(const Gap&) const = default;
};

// The views with a 4-wide gap between neighbours and an 8-wide one after
// the last (an empty list gives the 8-wide gap alone).
template <class View>
std::vector<std::variant<View, Gap>> spacedChildren(std::vector<View> views) {
  std::vector<std::variant<View, Gap>> out;
  out.reserve(views.size() * 2 + 1);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out.emplace_back(Gap{4});
    out.emplace_back(std::move(views[i]));
  }
  out.emplace_back(Gap{8});
  return out;
}

// The scale of a lifted (dragged) list item at drag animation value t in
// 0..1: 1 + 0.02 * the ease-in-out cubic (0.42, 0, 0.58, 1) of t.
double dragLiftScale(double t);

// A settings section title's insets: 16, 24, 8, 8 through applyTextScaleDown
// at the text scale of the first call, then kept; with scaleTitleTop the
// top is applyTextScale(16) at the current scale.
Insets sectionTitleInsets(double textScale, bool scaleTitleTop = false);
// The outer insets of each card in a section: 16, 6, 16, 6.
inline constexpr Insets kSectionCardInsets{16, 6, 16, 6};

// What openLinkText would hand the launcher: the trimmed text, "https://"
// put before a "www." start; empty when it does not parse or its scheme is
// not http or https. Panel and rich texts are not trusted: a file: link or
// the app's own "vorta://install-config" must not be one tap away.
QString linkToOpen(const QString& text);

// Opens linkToOpen(text) in the external browser; a refused text is logged
// (redacted) and answers false. Failures are otherwise silent.
QFuture<bool> openLinkText(const QString& text);

}  // namespace tarvix::widgets
