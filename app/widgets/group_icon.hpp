// What a proxy group's icon text asks to draw: nothing (the placeholder),
// the bytes of a data URL, or a link fetched through the image file cache.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tarvix::widgets {

struct GroupIconPlan {
  enum Kind { placeholder, dataUrl, link };
  Kind kind = placeholder;
  QByteArray bytes;     // dataUrl: the decoded bitmap bytes
  QString url;          // link
  bool vector = false;  // link: its last four characters are ".svg"
};

// Empty → placeholder; a text that decodes as a data URL → its bytes (at
// most maxBytes, else the placeholder); any other "data:" text → the
// placeholder; anything else is a link.
GroupIconPlan planGroupIcon(const QString& icon, qint64 maxBytes);

}  // namespace tarvix::widgets
