// The fake panel's feature actions: one install line per feature file
// (fake_<feature>.cpp), each adding its actions, /control keys and fixture
// readers to the server.
#include "panel/testing/fake_panel.hpp"
#include "panel/testing/fake_sync.hpp"

namespace tarvix::panel::testing {

void installStore(FakePanelServer& server);
void installTickets(FakePanelServer& server);
void installReferral(FakePanelServer& server);
void installMore(FakePanelServer& server);
void installHome(FakePanelServer& server);

void installFakeFeatures(FakePanelServer& server) {
  installStore(server);
  installTickets(server);
  installReferral(server);
  installSync(server);
  installMore(server);
  installHome(server);
}

}  // namespace tarvix::panel::testing
