/*
 * Moves port texts between the dialog and the stored patch config: loading formats the config into
 * texts, and submitting parses all five back into one new config. Both reach the container through
 * the shared hub.
 */
#include "settings/settings_qml.hpp"

#include "settings/ports_form.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::settings {

namespace {
// Extra texts are dropped and absent ones keep their default: two texts fill slots 0 and 1 only.
PortTexts fromList(const QStringList& texts) {
  PortTexts out;
  for (int i = 0; i < 5 && i < texts.size(); ++i) out[std::size_t(i)] = texts[i].toStdString();
  return out;
}
}  // namespace

SettingsHub& SettingsHub::instance() {
  static SettingsHub hub;
  return hub;
}

PortsDialogModel::PortsDialogModel(QObject* parent) : QObject(parent) { load(); }

PortsDialogModel::~PortsDialogModel() { *alive_ = false; }

// Without a container the texts come from a default config, so construction works before the hub
// is filled.
void PortsDialogModel::load() {
  QStringList out;
  foundation::VortaConfig c;
  if (auto* container = SettingsHub::instance().container) c = container->read(state::patchVortaConfigProvider);
  for (const auto& t : portTexts(c)) out << QString::fromStdString(t);
  texts_ = out;
  emit textsChanged();
}

// A field outside 0 to 4 yields "", the same answer as a valid one.
QString PortsDialogModel::check(int field, const QString& label, const QStringList& texts) const {
  if (field < 0 || field > 4) return {};
  auto message = checkPortField(PortField(field), label.toStdString(), fromList(texts));
  return message ? QString::fromStdString(*message) : QString();
}

bool PortsDialogModel::submit(const QStringList& texts) {
  auto* container = SettingsHub::instance().container;
  if (!container) return false;
  auto& patch = container->notifier(state::patchVortaConfigProvider);
  auto next = withPorts(container->read(state::patchVortaConfigProvider), fromList(texts));
  if (!next) return false;
  patch.updateState([&](const foundation::VortaConfig&) { return *next; });
  return true;
}

// The action may outlive the dialog, so its callbacks hold only a weak token that expires with
// this model.
void PortsDialogModel::reset() {
  auto& run = SettingsHub::instance().resetPorts;
  if (!run) return;
  std::weak_ptr<bool> alive = alive_;
  run(pages::actions::PageContext{.mounted = [alive] { return !alive.expired(); },
                                  .close = [this, alive] {
                                    // Test the token before touching this, which dangles once it
                                    // has expired.
                                    if (!alive.expired()) emit closeRequested();
                                  }});
}

}  // namespace tarvix::settings
