// The fake panel's support tickets: per account, kept in its state under
// "tickets". "ticket" lists them (or one, with "id"), "ticketSave" opens one,
// "ticketReply" answers and "ticketClose" closes. A fixture folder's
// tickets.json ({email: [ticket, ...]}) seeds them; /control "tickets"
// ({"email", "tickets"}) replaces them and "ticketStaffReply" ({"email",
// "id", "message"}) adds a staff message. sessions.json ({email: token})
// signs fixture accounts in beforehand.
#include "panel/testing/fake_panel.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace tarvix::panel::testing {

namespace {

// Returns a copy. Actions that change a ticket must store the array again under
// a->state["tickets"].
QJsonArray ticketsOf(const FakeAccount& a) { return a.state.value("tickets").toArray(); }

// One more than the highest id present, wherever it stands in the list: ids 3 and 7 give 8, and an
// empty list gives 1. Seeded tickets therefore do not clash with new ones.
qint64 nextId(const QJsonArray& tickets) {
  qint64 top = 0;
  for (const auto& t : tickets) top = std::max<qint64>(top, t.toObject().value("id").toInteger());
  return top + 1;
}

// Returns the first match or -1. The index lets callers write the changed ticket back to its
// place.
int indexOf(const QJsonArray& tickets, qint64 id) {
  for (int i = 0; i < tickets.size(); ++i)
    if (tickets[i].toObject().value("id").toInteger() == id) return i;
  return -1;
}

// Builds one entry of a ticket's "message" array. The mine flag sets both "user_id" and "is_me",
// which keeps the two in agreement; the id is the current time in milliseconds.
QJsonObject message(const QString& text, bool mine) {
  return QJsonObject{{"id", QDateTime::currentMSecsSinceEpoch()}, {"user_id", mine ? 1 : 0}, {"message", text},
                     {"is_me", mine}, {"created_at", QDateTime::currentSecsSinceEpoch()}};
}

}  // namespace

void installTickets(FakePanelServer& server) {
  server.setAction("ticket", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    const QJsonArray tickets = ticketsOf(*a);
    // Without "id" the answer is the list, with each ticket's message thread taken out of its
    // copy. With "id" it is the one ticket, thread included.
    if (!p.contains("id")) {
      QJsonArray list;
      for (const auto& t : tickets) {
        QJsonObject o = t.toObject();
        o.remove("message");
        list.append(o);
      }
      return QJsonObject{{"data", list}, {"msg", "ok"}};
    }
    // Action parameters arrive as text, hence the conversion; text that is not a number becomes 0.
    const int i = indexOf(tickets, p.value("id").toString().toLongLong());
    if (i < 0) return fakeRefuse(status, "工单不存在");
    return QJsonObject{{"data", tickets[i]}, {"msg", "ok"}};
  });
  server.setAction("ticketSave", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    const QString subject = p.value("subject").toString(), text = p.value("message").toString();
    // A missing or non-numeric level converts to 0, which the range check from 1 to 3 refuses.
    const int level = p.value("level").toString().toInt();
    if (subject.isEmpty() || text.isEmpty() || level < 1 || level > 3) return fakeRefuse(status, "参数错误");
    QJsonArray tickets = ticketsOf(*a);
    // Prepended, so the newest ticket leads the list. It starts open with status 0, and its thread
    // already holds the user's first message.
    tickets.prepend(QJsonObject{{"id", nextId(tickets)}, {"subject", subject}, {"level", level}, {"status", 0},
                                {"reply_status", 1}, {"created_at", QDateTime::currentSecsSinceEpoch()},
                                {"message", QJsonArray{message(text, true)}}});
    a->state["tickets"] = tickets;
    return QJsonObject{{"msg", "ok"}};
  });
  server.setAction("ticketReply", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    QJsonArray tickets = ticketsOf(*a);
    const int i = indexOf(tickets, p.value("id").toString().toLongLong());
    if (i < 0) return fakeRefuse(status, "工单不存在");
    QJsonObject t = tickets[i].toObject();
    // Status 0 means open. A closed ticket is refused before the text is looked at, so an empty
    // reply to it reports the closing.
    if (t.value("status").toInt() != 0) return fakeRefuse(status, "工单已关闭");
    if (p.value("message").toString().isEmpty()) return fakeRefuse(status, "消息不能为空");
    QJsonArray messages = t.value("message").toArray();
    messages.append(message(p.value("message").toString(), true));
    // The thread, the ticket and the list are separate copies, so the change is carried back
    // through each: messages into the ticket, ticket into the list, list into the state.
    t["message"] = messages;
    // 1 after the user has written; ticketStaffReply sets it to 0 after the staff has.
    t["reply_status"] = 1;
    tickets[i] = t;
    a->state["tickets"] = tickets;
    return QJsonObject{{"msg", "ok"}};
  });
  server.setAction("ticketClose", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    QJsonArray tickets = ticketsOf(*a);
    const int i = indexOf(tickets, p.value("id").toString().toLongLong());
    if (i < 0) return fakeRefuse(status, "工单不存在");
    QJsonObject t = tickets[i].toObject();
    // Closing twice is refused with the same message a reply to a closed ticket gets.
    if (t.value("status").toInt() != 0) return fakeRefuse(status, "工单已关闭");
    t["status"] = 1;
    tickets[i] = t;
    a->state["tickets"] = tickets;
    return QJsonObject{{"msg", "ok"}};
  });

  // Replaces the account's whole list. A value that is not an array converts to an empty one and
  // so clears the tickets.
  auto seed = [&server](const QString& email, const QJsonValue& tickets) {
    if (FakeAccount* a = server.account(email)) a->state["tickets"] = tickets.toArray();
  };
  server.setControl("tickets", [seed](const QJsonValue& v) {
    seed(v.toObject().value("email").toString(), v.toObject().value("tickets"));
  });
  // Plays the staff's side of a conversation. An unknown account or ticket is ignored, and unlike
  // ticketReply it does not look at the ticket's status, so it can also write to a closed one.
  server.setControl("ticketStaffReply", [&server](const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    FakeAccount* a = server.account(o.value("email").toString());
    if (!a) return;
    QJsonArray tickets = ticketsOf(*a);
    // Here the id must be a JSON number; the user's actions read theirs from text.
    const int i = indexOf(tickets, o.value("id").toInteger());
    if (i < 0) return;
    QJsonObject t = tickets[i].toObject();
    QJsonArray messages = t.value("message").toArray();
    messages.append(message(o.value("message").toString(), false));
    t["message"] = messages;
    t["reply_status"] = 0;
    tickets[i] = t;
    a->state["tickets"] = tickets;
  });
  // sessions.json ({email: token}): accounts already signed in, as an app
  // that kept its token finds them.
  server.addFixtureLoader([&server](const QDir& folder) {
    // Independent of the tickets reader below: this one sets the account's token and that one its
    // state, so either file may be missing.
    QFile f(folder.filePath("sessions.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (FakeAccount* a = server.account(it.key())) a->token = it.value().toString();
  });
  server.addFixtureLoader([seed](const QDir& folder) {
    QFile f(folder.filePath("tickets.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    // The value is passed on as it is, since each e-mail maps straight to an array of tickets.
    for (auto it = all.begin(); it != all.end(); ++it) seed(it.key(), it.value());
  });
}

}  // namespace tarvix::panel::testing
