// What the panel's pages say of an answer: the app's texts, the panel's own
// message or a fallback, a failed call, and the toast kind of a failure.
#pragma once

#include "common/error.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/panel_records.hpp"

#include <QtCore/QString>

namespace tarvix::panel {

inline l10n::L10n& texts() { return l10n::appL10n(); }

inline QString msgOr(const boost::json::object& answer, const QString& fallback) {
  auto m = messageText(answer);
  return m ? foundation::qs(*m) : fallback;
}

inline QString networkError(const krav::Error& e) {
  return texts().panelNetworkError() + ": " + foundation::qs(e.Message());
}

inline const QString kError = QStringLiteral("error");

}  // namespace tarvix::panel
