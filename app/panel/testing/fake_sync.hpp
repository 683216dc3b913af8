// The fake panel's "sync" variants: per account, the answer's plan state
// and its node list and core configuration (plain here, encrypted in the
// answer).
#pragma once

#include "panel/testing/fake_panel.hpp"

namespace tarvix::panel::testing {

// The "sync" action, its /control key and its fixture reader.
void installSync(FakePanelServer& server);

// variant: {"mode": "active" | "expired" | "noTraffic" | "noPlan" |
// "userInfoError" | "refused", "nodes": text, "vorta": text, "token": a
// fixed token}. Without "nodes" the answer carries none.
void setSyncVariant(FakePanelServer& server, const QString& email, const QJsonObject& variant);
// How many "sync" calls the account's token made.
int syncCalls(FakePanelServer& server);

}  // namespace tarvix::panel::testing
