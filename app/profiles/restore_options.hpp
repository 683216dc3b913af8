// The restore options dialog's answer as the backup restore's option, and
// a chooser for Backups::restoreFromFile that shows the dialog and waits
// for it. The dialog (app/panel/qml/RestoreOptionsDialog.qml, opened with
// RestoreOptions.choose(context), QML module Tarvix.Panel) closes with
// "onlyProfiles" or "all", a barrier tap with undefined.
#pragma once

#include "profiles/backup.hpp"

#include <QtCore/QVariant>

#include <functional>
#include <optional>

namespace tarvix::profiles {

// "all" and "onlyProfiles"; anything else (the barrier) is none.
std::optional<RestoreOption> restoreOptionOf(const QVariant& result);

// Shows the dialog and calls back once with its result.
using ShowRestoreOptions = std::function<void(std::function<void(QVariant)> done)>;
// The synchronous chooser restoreFromFile asks: shows the dialog through
// `show` and runs the event loop until it has closed.
std::function<std::optional<RestoreOption>()> restoreOptionChooser(ShowRestoreOptions show);

}  // namespace tarvix::profiles
