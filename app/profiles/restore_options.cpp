/*
 * Turns a dialog that answers through a callback into a plain blocking call: the chooser runs a
 * nested event loop until an answer is stored, then maps it to an option.
 */
#include "profiles/restore_options.hpp"

#include <QtCore/QEventLoop>

#include <memory>

namespace tarvix::profiles {

std::optional<RestoreOption> restoreOptionOf(const QVariant& result) {
  if (result.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = result.toString();
  if (text == QLatin1String("all")) return RestoreOption::all;
  if (text == QLatin1String("onlyProfiles")) return RestoreOption::onlyProfiles;
  return std::nullopt;
}

std::function<std::optional<RestoreOption>()> restoreOptionChooser(ShowRestoreOptions show) {
  return [show = std::move(show)]() -> std::optional<RestoreOption> {
    if (!show) return std::nullopt;
    struct Wait {
      QEventLoop loop;
      std::optional<QVariant> result;
    };
    // The callback gets only a weak pointer, so an answer that comes after the chooser has
    // returned is dropped.
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<Wait> weak = wait;
    show([weak](QVariant result) {
      auto w = weak.lock();
      if (!w || w->result) return;
      w->result = std::move(result);
      w->loop.quit();
    });
    // `show` may answer before it returns; a quit() made before exec() would not stop the loop.
    if (!wait->result) wait->loop.exec();
    return restoreOptionOf(*wait->result);
  };
}

}  // namespace tarvix::profiles
