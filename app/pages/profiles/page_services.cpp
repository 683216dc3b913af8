/*
 * Keeps the one hub through which the pages reach the container and the services, each change told
 * by the same servicesChanged signal.
 */
#include "pages/profiles/page_services.hpp"

namespace tarvix::pages::profiles {

// Built on the first call and kept until the process ends.
ProfilesPageHub& ProfilesPageHub::instance() {
  static ProfilesPageHub hub;
  return hub;
}

void ProfilesPageHub::setContainer(state::Container* container) {
  container_ = container;
  emit servicesChanged();
}

void ProfilesPageHub::install(std::shared_ptr<ProfilesPageServices> services) {
  services_ = std::move(services);
  emit servicesChanged();
}

}  // namespace tarvix::pages::profiles
