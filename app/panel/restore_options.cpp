/*
 * Turns a dialog that answers through a callback into a plain blocking call, by running a nested
 * event loop until the answer comes and mapping it to a restore option.
 */
#include "panel/restore_options.hpp"

#include <QtCore/QEventLoop>

#include <memory>

namespace tarvix::panel {

std::optional<profiles::RestoreOption> restoreOptionOf(const QVariant& result) {
  // Checked first because toString() would also convert numbers and other types.
  if (result.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = result.toString();
  if (text == QLatin1String("all")) return profiles::RestoreOption::all;
  if (text == QLatin1String("onlyProfiles")) return profiles::RestoreOption::onlyProfiles;
  return std::nullopt;
}

std::function<std::optional<profiles::RestoreOption>()> restoreOptionChooser(ShowRestoreOptions show) {
  return [show = std::move(show)]() -> std::optional<profiles::RestoreOption> {
    if (!show) return std::nullopt;
    struct Wait {
      QEventLoop loop;
      std::optional<QVariant> result;
    };
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<Wait> weak = wait;
    show([weak](QVariant result) {
      auto w = weak.lock();
      // Only the first answer counts; one that comes after the chooser has returned finds the weak
      // pointer expired.
      if (!w || w->result) return;
      w->result = std::move(result);
      w->loop.quit();
    });
    // show may answer before it returns. quit() on a loop not yet running has no effect, so exec()
    // would then wait for good.
    if (!wait->result) wait->loop.exec();
    return restoreOptionOf(*wait->result);
  };
}

}  // namespace tarvix::panel
