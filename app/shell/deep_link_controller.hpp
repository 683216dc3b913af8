// The app controller's part of an install-config link: its
// addProfileFromUrl (download under the guarded run, then stored and
// selected).
#pragma once

#include <QCoro/QCoroTask>

#include <string>

namespace tarvix::core {
class AppController;
}
namespace tarvix::profiles {
class Profiles;
}

namespace tarvix::shell {

// True when a profile was added. Failures are shown by the guarded run
// under the title "Add Profile" and add nothing.
QCoro::Task<bool> addProfileFromUrl(core::AppController& app, profiles::Profiles& profiles, std::string url);

}  // namespace tarvix::shell
