// sectionItems for QML (singleton SectionItems): entries for ItemListView
// or a Repeater over SectionEntry: {title, insets} and {view, insets,
// radius}; insets are {left, top, right, bottom}.
#pragma once

#include "widgets/global_state.hpp"
#include "widgets/section_items.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

// {left, top, right, bottom} for QML.
inline QVariantMap insetsMap(const Insets& i) {
  return {{QStringLiteral("left"), i.left},
          {QStringLiteral("top"), i.top},
          {QStringLiteral("right"), i.right},
          {QStringLiteral("bottom"), i.bottom}};
}

class SectionItems : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // `title` undefined, null or "" for none.
  Q_INVOKABLE QVariantList sectionItems(const QVariantList& views, const QVariant& title = {},
                                        bool scaleTitleTop = false) const {
    std::optional<std::string> heading;
    if (title.isValid() && !title.isNull() && !title.toString().isEmpty()) heading = title.toString().toStdString();
    GlobalState* g = GlobalState::existing();
    const Insets titleInsets = sectionTitleInsets(g ? g->themeHolder.textScale : 1.0, scaleTitleTop);
    QVariantList out;
    for (auto& entry : widgets::sectionItems(std::vector<QVariant>(views.begin(), views.end()), heading, titleInsets)) {
      if (const auto* t = std::get_if<SectionTitleEntry>(&entry)) {
        out.append(QVariantMap{{QStringLiteral("title"), QString::fromStdString(t->title)},
                               {QStringLiteral("insets"), insetsMap(t->insets)}});
      } else {
        const auto& card = std::get<SectionCardEntry<QVariant>>(entry);
        out.append(QVariantMap{{QStringLiteral("view"), card.view},
                               {QStringLiteral("insets"), insetsMap(card.insets)},
                               {QStringLiteral("radius"), card.radius}});
      }
    }
    return out;
  }
};

}  // namespace tarvix::widgets
