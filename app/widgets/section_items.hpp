// A settings page's grouped section: each view in a filled card (radius
// 20, insets 16, 6, 16, 6), after an optional section title. No views, no
// section: not even its title.
#pragma once

#include "widgets/view_helpers.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvix::widgets {

struct SectionTitleEntry {
  std::string title;
  Insets insets;
  bool operator==(const SectionTitleEntry&) const = default;
};

template <class View>
struct SectionCardEntry {
  View view;
  Insets insets = kSectionCardInsets;
  double radius = 20;
  bool operator==(const SectionCardEntry&) const = default;
};

template <class View>
using SectionEntry = std::variant<SectionTitleEntry, SectionCardEntry<View>>;

// `titleInsets` is sectionTitleInsets(...) of the caller's text scale.
template <class View>
std::vector<SectionEntry<View>> sectionItems(std::vector<View> views, const std::optional<std::string>& title,
                                             const Insets& titleInsets) {
  std::vector<SectionEntry<View>> out;
  if (views.empty()) return out;
  out.reserve(views.size() + 1);
  if (title) out.emplace_back(SectionTitleEntry{*title, titleInsets});
  for (auto& view : views) out.emplace_back(SectionCardEntry<View>{std::move(view)});
  return out;
}

}  // namespace tarvix::widgets
