// The records of the panel's ticket, referral and commission answers
// (Qt-free). Numbers are read strictly: a text where the panel's protocol
// has a number fails the whole record, so a changed answer shows as an
// error instead of as zeros.
#pragma once

#include "common/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

// ---- Shared readers ----

// The value as text: a text as it is, a number in decimal (a real keeps
// its point: 20.0), true/false, lists and objects as JSON; null is empty.
std::string recordText(const boost::json::value& v);
// The shortest decimal text that reads back as the same number, with ".0"
// for a whole number (20 -> "20.0", 12.5 -> "12.5").
std::string decimalText(double v);
// "status" is the number 1.
bool statusIsOne(const boost::json::object& answer);
// "msg" in text form, or none when absent or null.
std::optional<std::string> messageText(const boost::json::object& answer);

// A "created_at": a JSON whole number counts seconds since the epoch; any
// other value is read as an ISO 8601 date-time text (local time unless it
// carries a zone); anything unreadable, or absence, gives `now`. Seconds
// since the epoch.
std::int64_t readCreatedAt(const boost::json::value* v, std::int64_t now);
// The ISO 8601 reading alone: "2024-05-01", "2024-05-01 08:00:00",
// "2024-05-01T08:00:00.5Z", "20240501T0800+08:00".
std::optional<std::int64_t> parseIsoDateTime(std::string_view text);

// ---- Tickets ----

struct TicketMessage {
  std::string text;
  std::int64_t createdAt = 0;
  bool isMine = false;
};

struct TicketSummary {
  std::int64_t id = 0;
  std::string subject;
  std::int64_t status = 0;  // 0 open, anything else closed
  std::int64_t replyStatus = 0;  // 1: waits for the staff
  std::int64_t createdAt = 0;
  std::vector<TicketMessage> messages;

  bool open() const { return status == 0; }
};

krav::Result<TicketMessage> ticketMessageFromJson(const boost::json::value& v, std::int64_t now);
krav::Result<TicketSummary> ticketFromJson(const boost::json::value& v, std::int64_t now);
// Every element must be a ticket object.
krav::Result<std::vector<TicketSummary>> ticketsFromJson(const boost::json::array& list, std::int64_t now);

// The year/month/day of a ticket's creation ("2024/05/01") and a message's
// time ("05-01 08:00"), local time.
std::string formatTicketDate(std::int64_t secs);
std::string formatMessageTime(std::int64_t secs);

// ---- Referral ----

struct InviteData {
  std::vector<std::string> codes;
  std::int64_t invitedUsers = 0;
  double commissionRate = 0;  // a percentage
  double pendingCommission = 0;  // currency units
  double totalCommission = 0;
  double availableCommission = 0;
};
// The whole "invite" answer.
krav::Result<InviteData> inviteDataFromJson(const boost::json::object& answer);

struct CommissionLog {
  std::string tradeNo = "-";
  double orderAmount = 0;  // currency units
  double commissionAmount = 0;
  std::int64_t createdAt = 0;
};
krav::Result<CommissionLog> commissionLogFromJson(const boost::json::value& v, std::int64_t now);
krav::Result<std::vector<CommissionLog>> commissionLogsFromJson(const boost::json::array& list, std::int64_t now);

// The withdrawal methods of a panel configuration: a list's items in text
// form, or a text split at ","; none for anything else (keep what was).
std::optional<std::vector<std::string>> withdrawMethodsOf(const boost::json::object& config);

inline constexpr int kCommissionPageSize = 10;
// Pages of the commission log: total / 10 rounded up, within 1..9999.
int commissionPages(std::int64_t total);
// The invite link: empty without a code.
std::string inviteLink(std::string_view inviteUrl, std::string_view code);
// A configured invite URL with one trailing "/" removed.
std::string trimInviteUrl(std::string_view url);

// The amount a user typed, trimmed: a finite number above 0, or none.
std::optional<double> readAmount(std::string_view text);
// "12.34" (two decimals).
std::string moneyText(double v);

}  // namespace tarvix::panel
