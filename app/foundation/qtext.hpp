// UTF-8 text of the core and the panel as Qt strings.
#pragma once

#include <QtCore/QString>

#include <string_view>

namespace tarvix::foundation {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace tarvix::foundation
