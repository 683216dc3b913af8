// The fake panel's feature actions: one install line per feature file
// (fake_<feature>.cpp), each adding its actions, /control keys and fixture
// readers to the server.
#include "panel/testing/fake_panel.hpp"

namespace tarvix::panel::testing {

void installStore(FakePanelServer& server);

void installFakeFeatures(FakePanelServer& server) {
  installStore(server);
}

}  // namespace tarvix::panel::testing
