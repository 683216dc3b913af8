// What the profiles pages act on, installed by the shell once the app
// controller exists (the home shell and its pages are made before it).
// Until then the pages show the stored list and their actions do nothing.
#pragma once

#include "common/result.hpp"
#include "foundation/enums.hpp"

#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::state {
class Container;
}
namespace tarvix::foundation {
class AppPaths;
}
namespace tarvix::core {
class AppController;
class CoreController;
}  // namespace tarvix::core
namespace tarvix::profiles {
class Profiles;
class DataCodec;
}  // namespace tarvix::profiles

namespace tarvix::pages::profiles {

struct ProfilesPageServices {
  tarvix::profiles::Profiles* profiles = nullptr;
  core::CoreController* core = nullptr;
  // The add-profile roads (URL, file, QR code).
  core::AppController* app = nullptr;
  tarvix::profiles::DataCodec* codec = nullptr;
  foundation::AppPaths* paths = nullptr;
  // The app controller's guarded run: the loading flag of the tag while
  // it runs, a failure logged and shown in the message dialog titled tip.
  std::function<QCoro::Task<bool>(std::function<QCoro::Task<krav::Status>()>, std::optional<foundation::LoadingTag>)>
      controllerSafeRun;
  // The profile's final core configuration; an empty map after the
  // controller has shown why.
  std::function<QCoro::Task<boost::json::object>(std::int64_t profileId)> realConfig;
  // The system's open dialog (any file type): the chosen path or none.
  std::function<std::optional<std::string>()> openDialog;
  // A short in-app message.
  std::function<void(const std::string&)> notifyMessage;
  // The message dialog titled tip with a confirm button (not awaited).
  std::function<void(const std::string&)> showTipDialog;
};

// The process's one set of services; pages read it through this object.
class ProfilesPageHub : public QObject {
  Q_OBJECT
 public:
  static ProfilesPageHub& instance();
  // The providers the list reads: set with the window, before the rest.
  void setContainer(state::Container* container);
  state::Container* container() const { return container_; }
  void install(std::shared_ptr<ProfilesPageServices> services);
  void uninstall() { install(nullptr); }
  // None before the shell installed them.
  const ProfilesPageServices* services() const { return services_.get(); }
  std::shared_ptr<ProfilesPageServices> shared() const { return services_; }

 signals:
  void servicesChanged();

 private:
  state::Container* container_ = nullptr;
  std::shared_ptr<ProfilesPageServices> services_;
};

}  // namespace tarvix::pages::profiles
