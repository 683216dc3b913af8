/*
 * Joins a file's size and the age of its last change into one text, with the current time passed
 * in by the caller.
 */
#include "pages/profiles/relative_time.hpp"

#include "foundation/helpers.hpp"
#include "l10n/l10n.hpp"

namespace tarvix::pages::profiles {

namespace f = foundation;

QString fileInfoText(std::int64_t size, const f::DateTime& lastModified, const f::DateTime& now) {
  return QString::fromStdString(f::toTrafficShow(static_cast<double>(size)).text()) + QStringLiteral("  ·  ") +
         relativeTimeText(lastModified, now);
}

}  // namespace tarvix::pages::profiles
