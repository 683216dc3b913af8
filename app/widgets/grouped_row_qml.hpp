// The grouped list rows' rules for QML: `GroupedRowRules.shape(isFirst,
// isLast, isFlat)` gives {topRadius, bottomRadius, divider, dividerInset};
// `press(inSelectMode, isFlat)` gives "none", "selectToggle" or "edit".
#pragma once

#include "widgets/grouped_row.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

// Stateless bridge: each call forwards to the plain C++ rule and repackages the result for QML.
// The map keys and the returned strings are a contract with the QML callers, so renaming one here
// breaks them without a compile error.
class GroupedRowRulesQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(GroupedRowRules)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QVariantMap shape(bool isFirst, bool isLast, bool isFlat) const {
    const auto s = groupedRowShape({.isFirst = isFirst, .isLast = isLast, .isFlat = isFlat});
    return {{QStringLiteral("topRadius"), s.topRadius},
            {QStringLiteral("bottomRadius"), s.bottomRadius},
            {QStringLiteral("divider"), s.divider},
            {QStringLiteral("dividerInset"), kGroupedRowDividerInset}};
  }
  Q_INVOKABLE QString press(bool inSelectMode, bool isFlat) const {
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // out a new one; at run time such a value falls through to "none".
    switch (groupedRowPress(inSelectMode, isFlat)) {
      case GroupedRowPress::selectToggle: return QStringLiteral("selectToggle");
      case GroupedRowPress::edit: return QStringLiteral("edit");
      case GroupedRowPress::none: break;
    }
    return QStringLiteral("none");
  }
};

}  // namespace tarvix::widgets
