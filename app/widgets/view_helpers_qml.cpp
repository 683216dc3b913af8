/*
 * Lets QML call the plain view helpers. The methods turn QML's arguments into the helpers' types,
 * call the function of the same name and pack a result, if any, into variants. No state is kept
 * here; the text scale comes from GlobalState when there is one.
 */
#include "widgets/view_helpers_qml.hpp"

#include "widgets/data_url.hpp"
#include "widgets/global_state.hpp"
#include "widgets/view_helpers.hpp"

#include <QtCore/QByteArray>

namespace tarvix::widgets {

// The future is dropped, which neither waits nor cancels, so QML is not told of a refusal.
void ViewHelpers::openLinkText(const QString& text) const { widgets::openLinkText(text); }

QVariant ViewHelpers::decodeDataUrl(const QString& text) const {
  // A named local, because the string_view points into its buffer during the decode.
  const QByteArray utf8 = text.toUtf8();
  auto bytes = widgets::decodeDataUrl(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!bytes) return {};
  // The size is passed because image bytes may contain zeros.
  return QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
}

QVariantList ViewHelpers::spacedChildren(const QVariantList& views) const {
  QVariantList out;
  for (const auto& entry : widgets::spacedChildren(std::vector<QVariant>(views.begin(), views.end()))) {
    if (const auto* gap = std::get_if<Gap>(&entry)) {
      out.append(QVariantMap{{QStringLiteral("gap"), gap->width}});
    } else {
      out.append(QVariantMap{{QStringLiteral("view"), std::get<QVariant>(entry)}});
    }
  }
  return out;
}

}  // namespace tarvix::widgets

namespace tarvix::widgets {

double ViewHelpers::dragLiftScale(double t) const { return widgets::dragLiftScale(t); }

QVariantMap ViewHelpers::sectionTitleInsets(bool scaleTitleTop) const {
  GlobalState* g = GlobalState::existing();
  const Insets i = widgets::sectionTitleInsets(g ? g->themeHolder.textScale : 1.0, scaleTitleTop);
  return {{QStringLiteral("left"), i.left},
          {QStringLiteral("top"), i.top},
          {QStringLiteral("right"), i.right},
          {QStringLiteral("bottom"), i.bottom}};
}

}  // namespace tarvix::widgets
