// How long ago something happened, as the cards' time lines show it
// ("5 minutes ago", "1 year ago", "Just now").
#pragma once

#include "foundation/datetime.hpp"

#include <QtCore/QString>

#include <chrono>

namespace tarvix::widgets {

// The text for an age; a negative one (a time in the future) is "Just now".
QString relativeTimeText(std::chrono::microseconds age);
QString relativeTimeText(const foundation::DateTime& at, const foundation::DateTime& now);
QString relativeTimeText(const foundation::DateTime& at);

}  // namespace tarvix::widgets
