// Every provider of the app in one place, with its kind and lifetime, and
// the root container of a run.
#pragma once

#include "foundation/state.hpp"
#include "state/families.hpp"
#include "state/group_providers.hpp"
#include "state/layout.hpp"
#include "state/profile_providers.hpp"
#include "state/rule_notifiers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tarvix::state {

enum class ProviderKind { computed, stateHolder, future, stream, asyncStateHolder };

// One provider of the catalogue; a family is listed by its name, with the
// lifetime of its members.
struct CatalogueEntry {
  std::string name;
  ProviderKind kind;
  Lifetime lifetime;
  const ProviderBase* provider = nullptr;  // none for a family
};

// The run-time, layout and family providers (the settings, profile, rule
// and group providers are listed where they are declared).
const std::vector<CatalogueEntry>& providerCatalogue();

// The container of one run: the run-time holders start from `start`,
// followed by the other overrides (the stored settings).
std::unique_ptr<Container> makeRootContainer(const foundation::AppState& start, std::vector<Override> more,
                                             std::shared_ptr<Scheduler> scheduler);

}  // namespace tarvix::state
