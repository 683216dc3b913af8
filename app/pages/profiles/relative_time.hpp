// How long ago something happened, as the profile cards and the edit page
// show it ("5 minutes ago", "1 year ago", "Just now").
#pragma once

#include "foundation/datetime.hpp"
#include "widgets/relative_time.hpp"

#include <QtCore/QString>

#include <chrono>

namespace tarvix::pages::profiles {

using widgets::relativeTimeText;

// The size (1.5KB), two blanks, a middle dot, two blanks, and the age of
// the last change.
QString fileInfoText(std::int64_t size, const foundation::DateTime& lastModified, const foundation::DateTime& now);

}  // namespace tarvix::pages::profiles
