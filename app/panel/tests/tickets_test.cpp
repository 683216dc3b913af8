// The ticket pages' state against the fake panel: list, new, reply and
// close with their answers and texts, the blank-field checks as one table,
// strict reading, and pages closed before their answers came.
#include "panel/tests/panel_pages_testing.hpp"
#include "panel/tickets_qml.hpp"

#include <QJsonArray>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

using testing::FakeKnob;

// Adds only ticket seeding to the shared page fixture, so what each test leaves in the panel comes
// from its own calls.
class TicketsTest : public testing::PanelPagesTest {
 protected:
  // Replaces the account's whole ticket list instead of adding to it, so the panel then holds
  // exactly the given rows.
  void seed(QJsonArray tickets) { panel->account(testing::kPageEmail)->state["tickets"] = tickets; }
};

// One continuous flow: the ticket saved in the second step is the one later listed, opened,
// answered and closed, so the steps cannot be reordered.
TEST_F(TicketsTest, ListNewReplyAndClose) {
  TicketListState list;
  // The tester is attached before the first load, so every model reset below is checked; Fatal
  // aborts the run at the first broken model rule.
  QAbstractItemModelTester tester(list.tickets(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  watch(list);
  // A list counts as loading before start() is called, which lets a page show its busy state from
  // the first frame instead of an empty list.
  EXPECT_TRUE(list.loading());
  list.start();
  ASSERT_TRUE(settle([&] { return !list.loading(); }));
  EXPECT_FALSE(list.hasError());
  EXPECT_EQ(list.tickets()->rowCount(), 0);
  const auto first = lastCall("ticket");
  EXPECT_EQ(first.params.value("token").toString(), testing::kPageToken);
  EXPECT_EQ(first.params.value("safeVersion").toString(), "3.0");
  // The list and a single ticket share the "ticket" action, and the absence of an id is what asks
  // for the list.
  EXPECT_FALSE(first.params.contains("id"));

  NewTicketState fresh;
  watch(fresh);
  fresh.setToken(list.token());
  int submitted = 0;
  QObject::connect(&fresh, &NewTicketState::submitted, [&] { ++submitted; });
  fresh.setLevel(3);
  // The padding is deliberate: both fields must reach the panel trimmed.
  fresh.submit("  Cannot connect ", " Nothing loads\n");
  ASSERT_TRUE(settle([&] { return submitted == 1; }));
  const auto save = lastCall("ticketSave");
  EXPECT_EQ(save.params.value("subject").toString(), "Cannot connect");
  EXPECT_EQ(save.params.value("message").toString(), "Nothing loads");
  EXPECT_EQ(save.params.value("level").toString(), "3");
  // The flag is lowered before submitted is emitted, so it must already be down once the count is
  // 1.
  EXPECT_FALSE(fresh.submitting());

  // The new ticket state knows nothing of the list, so the saved ticket appears only after an
  // explicit load.
  list.load();
  ASSERT_TRUE(settle([&] { return !list.loading(); }));
  ASSERT_EQ(list.tickets()->rowCount(), 1);
  const QModelIndex row = list.tickets()->index(0);
  EXPECT_EQ(row.data(TicketListModel::SubjectRole).toString(), "Cannot connect");
  EXPECT_TRUE(row.data(TicketListModel::IsOpenRole).toBool());
  EXPECT_TRUE(row.data(TicketListModel::WaitingStaffRole).toBool());

  TicketDetailState detail;
  QAbstractItemModelTester messages(detail.messages(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  watch(detail);
  int replied = 0;
  QObject::connect(&detail, &TicketDetailState::replySent, [&] { ++replied; });
  detail.open(&list, 0);
  ASSERT_TRUE(settle([&] { return !detail.loading(); }));
  // Opening a row copies the list's ticket and then fetches it again by id; ids travel as text,
  // hence "1".
  EXPECT_EQ(lastCall("ticket").params.value("id").toString(), "1");
  ASSERT_EQ(detail.messages()->rowCount(), 1);
  EXPECT_TRUE(detail.messages()->index(0).data(TicketMessagesModel::IsMineRole).toBool());

  EXPECT_FALSE(detail.reply("   "));
  EXPECT_TRUE(detail.reply(" Any news? "));
  // sending stays up until the reload that follows a reply has ended, so the second message can be
  // counted straight after this wait.
  ASSERT_TRUE(settle([&] { return !detail.sending(); }));
  EXPECT_EQ(replied, 1);
  EXPECT_EQ(lastCall("ticketReply").params.value("message").toString(), "Any news?");
  EXPECT_EQ(lastToast(), "success: Reply sent");
  EXPECT_EQ(detail.messages()->rowCount(), 2);

  // Two list loads, the opening and the reload after the reply make four calls so far; closing
  // must bring them to six.
  const int listLoads = count("ticket");
  detail.close();
  // The close waits for its own ticket reload but not for the list's, so both flags have to be
  // watched.
  ASSERT_TRUE(settle([&] { return !detail.closing() && !list.loading(); }));
  EXPECT_EQ(lastToast(), "success: Ticket closed");
  EXPECT_FALSE(detail.isOpen());
  // The list reloaded, then the ticket.
  EXPECT_EQ(count("ticket"), listLoads + 2);
  EXPECT_FALSE(list.tickets()->index(0).data(TicketListModel::IsOpenRole).toBool());
}

// The blank checks run before the coroutine first suspends, so the toast can be read straight
// after submit() without settling.
TEST_F(TicketsTest, BlankFieldsSendNothing) {
  struct Case {
    const char* subject;
    const char* message;
    const char* toast;
  };
  // The subject is checked first: the third row has both fields blank and still gets only the
  // subject text.
  const Case cases[] = {
      {"", "text", "error: Please enter a subject"},
      {"   ", "text", "error: Please enter a subject"},
      {" \t", "", "error: Please enter a subject"},
      {"Subject", "", "error: Please enter a description"},
      {"Subject", " \n ", "error: Please enter a description"},
  };
  for (const auto& c : cases) {
    NewTicketState fresh;
    watch(fresh);
    fresh.submit(c.subject, c.message);
    EXPECT_FALSE(fresh.submitting());
    EXPECT_EQ(lastToast(), c.toast) << c.subject << "|" << c.message;
  }
  {
    // No ticket was ever opened here; the blank check refuses before the token or the id is used.
    TicketDetailState detail;
    EXPECT_FALSE(detail.reply(" \t "));
    EXPECT_FALSE(detail.sending());
  }
  // Counted once at the end, so a request sent by any case above would show.
  EXPECT_EQ(count("ticketSave"), 0);
  EXPECT_EQ(count("ticketReply"), 0);
}

// The cases share one list and run in order: the first fills two rows, and each later answer must
// leave them in place, which is why rows is 2 throughout.
TEST_F(TicketsTest, ListAnswersAndFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool error;
    std::string errorText;
    int rows;
  };
  TicketListState list;
  list.start();
  ASSERT_TRUE(settle([&] { return !list.loading(); }));
  // The second seeded ticket has no status and must still be read, otherwise the first case would
  // not reach two rows.
  const Case cases[] = {
      {"two tickets", [&] { seed(QJsonArray{QJsonObject{{"id", 1}, {"subject", "a"}, {"status", 1}},
                                            QJsonObject{{"id", 2}, {"subject", "b"}, {"created_at", "2024-05-01 08:00:00"}}}); },
       false, "", 2},
      {"data not a list keeps the rows", [&] {
         // An object where an array is expected is neither an error nor an empty list, so the old
         // rows stay.
         panel->setAction("ticket", [](const QJsonObject&, testing::FakeAccount*, int*) {
           return QJsonObject{{"data", QJsonObject{{"id", 1}}}};
         });
       }, false, "", 2},
      {"refusal with msg", [&] {
         panel->setAction("ticket", [](const QJsonObject&, testing::FakeAccount*, int* s) { return testing::fakeRefuse(s, "维护中"); });
       }, true, "维护中", 2},
      {"refusal without msg", [&] {
         panel->setAction("ticket", [](const QJsonObject&, testing::FakeAccount*, int* s) { *s = 0; return QJsonObject{}; });
       }, true, "Failed to load tickets", 2},
      {"status as text fails the reading", [&] {
         // One field of the wrong type rejects the whole answer, so no partly read list reaches
         // the model.
         panel->setAction("ticket", [](const QJsonObject&, testing::FakeAccount*, int*) {
           return QJsonObject{{"data", QJsonArray{QJsonObject{{"id", 1}, {"status", "1"}}}}};
         });
       }, true, "Network error, please try again later: \"status\" is not a number", 2},
      {"transport failure", [&] { panel->setKnob("ticket", FakeKnob{.body = FakeKnob::Body::notJson}); },
       true, "Network error, please try again later: ", 2},
  };
  for (const auto& c : cases) {
    c.arrange();
    list.load();
    // load() raises the flag and drops the old error before it first suspends, so both can be
    // checked without settling.
    EXPECT_TRUE(list.loading());
    EXPECT_FALSE(list.hasError()) << "a load clears the error first";
    ASSERT_TRUE(settle([&] { return !list.loading(); })) << c.name;
    EXPECT_EQ(list.hasError(), c.error) << c.name;
    // Only the start is compared, because the transport case ends in a detail that the table
    // leaves open.
    if (c.error) EXPECT_THAT(list.errorText().toStdString(), ::testing::StartsWith(c.errorText)) << c.name;
    EXPECT_EQ(list.tickets()->rowCount(), c.rows) << c.name;
  }
  // After five answers that brought no usable rows, these are still the first case's: status 1
  // reads as closed, and the second ticket keeps its date.
  EXPECT_FALSE(list.tickets()->index(0).data(TicketListModel::IsOpenRole).toBool());
  EXPECT_EQ(list.tickets()->index(1).data(TicketListModel::DateTextRole).toString(), "2024/05/01");
}

TEST_F(TicketsTest, RefusedCloseAndReplyShowThePanelText) {
  // Status 0 is an open ticket; close() sends nothing for a closed one, so the refusals below
  // would never be reached.
  seed(QJsonArray{QJsonObject{{"id", 5}, {"subject", "s"}, {"status", 0}}});
  TicketDetailState detail;
  watch(detail);
  TicketSummary given;
  // Only the id is given, so the subject checked at the end can have come only from the load.
  given.id = 5;
  detail.openTicket(given, testing::kPageToken, nullptr);
  ASSERT_TRUE(settle([&] { return !detail.loading(); }));
  struct Case {
    const char* action;
    QJsonObject answer;
    std::string toast;
  };
  const Case cases[] = {
      {"ticketClose", QJsonObject{}, "error: Failed to close ticket"},
      {"ticketClose", QJsonObject{{"msg", "不能关闭"}}, "error: 不能关闭"},
      {"ticketReply", QJsonObject{}, "error: Failed to send reply"},
      {"ticketReply", QJsonObject{{"msg", "稍后再试"}}, "error: 稍后再试"},
  };
  for (const auto& c : cases) {
    panel->setAction(c.action, [answer = c.answer](const QJsonObject&, testing::FakeAccount*, int* s) {
      *s = 0;
      return answer;
    });
    if (QString(c.action) == "ticketClose") detail.close();
    else detail.reply("hello");
    ASSERT_TRUE(settle([&] { return !detail.closing() && !detail.sending(); }));
    EXPECT_EQ(lastToast(), c.toast);
    // A refusal must leave the ticket open, which also lets the next close case send its call.
    EXPECT_TRUE(detail.isOpen());
  }
  // A failed detail load keeps what is shown.
  panel->setKnob("ticket", FakeKnob{.status = 500});
  // The detail state has no error text: a failed load just ends, and the earlier subject stays.
  detail.load();
  ASSERT_TRUE(settle([&] { return !detail.loading(); }));
  EXPECT_EQ(detail.subject(), "s");
}

TEST_F(TicketsTest, LateAnswersAfterThePageClosedChangeNothing) {
  // The delay holds the answers back long enough for the states to be destroyed while their calls
  // are under way.
  for (const char* action : {"ticket", "ticketSave", "ticketReply", "ticketClose"})
    panel->setKnob(action, FakeKnob{.delayMs = 200});
  seed(QJsonArray{QJsonObject{{"id", 1}, {"subject", "s"}}});
  {
    auto list = std::make_unique<TicketListState>();
    watch(*list);
    list->start();
    auto fresh = std::make_unique<NewTicketState>();
    watch(*fresh);
    fresh->submit("a", "b");
    auto detail = std::make_unique<TicketDetailState>();
    watch(*detail);
    TicketSummary t;
    t.id = 1;
    detail->openTicket(t, testing::kPageToken, list.get());
    detail->reply("x");
    // Leaving the block before anything was sent would prove nothing, so wait until at least three
    // requests have reached the panel.
    ASSERT_TRUE(testing::pumpUntil([&] { return panel->requestCount() >= 3; }));
  }
  ASSERT_TRUE(settle([] { return true; }));
  // A reply that succeeds normally shows a toast, so an empty list means the coroutines stopped at
  // their life check.
  EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace tarvix::panel
