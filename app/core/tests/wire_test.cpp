// The Qt-free parts: line framing, reply decoding, the helper-log tail and
// the readers of the socket tables (on recorded text).
#include "core/helper_log.hpp"
#include "core/port_owners.hpp"
#include "core/wire.hpp"
#include "foundation/json.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace tarvix::core {
namespace {

// One splitter sees all the chunks, so a partial line or a carriage return at the end of one chunk
// is still known when the next arrives. With finish false, an unterminated last line stays inside
// the splitter and is not returned.
std::vector<std::string> split(const std::vector<std::string>& chunks, bool finish = true) {
  LineSplitter s;
  std::vector<std::string> out;
  auto keep = [&](std::string l) { out.push_back(std::move(l)); };
  for (const auto& c : chunks) s.feed(c, keep);
  if (finish) s.finish(keep);
  return out;
}

TEST(LineSplitter, EndsAtLineFeedCarriageReturnOrBoth) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // A line feed right after a carriage return belongs to the same line end, even across chunks. In
  // "a\r\r\n" the first CR ends "a", and the second CR with its LF ends one empty line. Empty
  // input gives no line at all, not an empty one.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\rb\r"}, {"a", "b"}},
      {{"a\r", "\nb"}, {"a", "b"}},       // CR LF split over two reads
      {{"a\r\r\n"}, {"a", ""}},           // CR, then CR LF
      {{"a\n\n"}, {"a", ""}},
      {{"par", "tial", "\nlast"}, {"partial", "last"}},  // the last line counts at the end
      {{""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.chunks.front();
  EXPECT_EQ(split({"open"}, false), std::vector<std::string>{});
}

// Blanks around the object are accepted, and a reply without a code counts as success. With code
// -1 the data text becomes the message of the failed result.
TEST(CoreLine, DecodesRepliesAndRejectsTheRest) {
  auto ok = decodeCoreLine(R"(  {"id":"getIsInit#1","method":"getIsInit","data":true,"code":0}  )");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->id, "getIsInit#1");
  EXPECT_EQ(ok->method, foundation::ActionMethod::getIsInit);
  auto noCode = decodeCoreLine(R"({"id":"x","method":"changeProxy","data":"Group is not selectable"})");
  ASSERT_TRUE(noCode);
  EXPECT_EQ(noCode->code, foundation::ResultType::success);
  auto failed = decodeCoreLine(R"({"id":"x","method":"getConfig","data":"read profile p: gone","code":-1})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->toResult().message, "read profile p: gone");

  // Valid JSON is not enough: the top level must be an object, and the method and code must be
  // known ones. The bytes C3 28 are not valid UTF-8, as 28 cannot continue a sequence begun by C3.
  for (std::string bad : {std::string("not json"), std::string("[1,2]"), std::string("\"text\""),
                          std::string(R"({"id":"x","method":"getIsInit","data":true,"code":5})"),
                          std::string(R"({"id":"x","method":"noSuchMethod","data":true})"),
                          std::string(R"({"id":"x","data":true})"), std::string("{\"id\":\"\xC3\x28\"}"),
                          std::string("")}) {
    EXPECT_FALSE(decodeCoreLine(bad)) << bad;
  }
}

// An unknown type gives no event, and neither does a value that is not an object.
TEST(CoreLine, EventsNeedAnObjectWithAKnownType) {
  auto e = decodeCoreEvent(foundation::Json(boost::json::parse(R"({"type":"loaded","data":"p1"})")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, foundation::CoreEventType::loaded);
  EXPECT_FALSE(decodeCoreEvent(foundation::Json(boost::json::parse(R"({"type":"other","data":1})"))));
  EXPECT_FALSE(decodeCoreEvent(foundation::Json(boost::json::parse(R"("log")"))));
}

TEST(CoreLine, Utf8AndLengths) {
  EXPECT_TRUE(isValidUtf8("plain \xC3\xA4 \xF0\x9F\x98\x80"));
  // In order: a lead byte without its continuation, an overlong form, a surrogate half, a code
  // point above U+10FFFF, and a continuation byte on its own.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\x80"}) EXPECT_FALSE(isValidUtf8(bad));
  EXPECT_EQ(utf16Length("a\xC3\xA4\xF0\x9F\x98\x80"), 4u);  // a, ä, and a pair for the emoji
}

TEST(CoreLine, MaskedPrefixShowsShapeNotContent) {
  // Letters and digits become stars while JSON punctuation stays, so a malformed line can be
  // logged without its values. The text is cut after 24 characters, here four into the password,
  // and "..." marks the cut.
  EXPECT_EQ(maskedPrefix(R"({"id":"k3y","data":"secret-password"})"), R"({"**":"***","****":"****...)");
  // A control byte and a byte outside ASCII each become a question mark.
  EXPECT_EQ(maskedPrefix("ab\x01\xFF"), "**??");
}

TEST(HelperLog, StampsBecomeLocalTime) {
  std::int64_t millis = 1'700'000'000'123;
  // The expected text is built with the machine's own time zone, so the test does not depend on
  // where it runs. The last three digits of the stamp, 123, are the milliseconds.
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char want[64];
  std::snprintf(want, sizeof want, "%02d:%02d:%02d.123 [helper] core started pid=7", local.tm_hour, local.tm_min,
                local.tm_sec);
  EXPECT_EQ(formatHelperLogLine("1700000000123 [helper] core started pid=7"), want);
  // Lines that do not begin with a usable stamp and a text after it come back unchanged: too few
  // digits, a number too large for the type, a stamp alone, and no stamp.
  for (const char* same : {"170000000 nine digits", "99999999999999999999 too large", "1700000000123", "text"})
    EXPECT_EQ(formatHelperLogLine(same), same);
}

TEST(HelperLog, TailFromTheLastStartWithTheExitCode) {
  // Everything before the last start line is dropped, so "old" from the first run is gone. The
  // info line is filtered out and the carriage return is removed, which leaves two lines.
  auto tail = helperLogTail(
      "# core: exited code=3\n1700000000000 [helper] core started pid=1\nold\n"
      "1700000000001 [helper] core started pid=2\nlevel=info chatty\nnew line\r\n");
  EXPECT_EQ(tail.exitCode, 3);
  ASSERT_EQ(tail.lines.size(), 2u);
  // Only the part after the stamp is searched for, because the time in front depends on the local
  // zone.
  EXPECT_NE(tail.lines[0].find("[helper] core started pid=2"), std::string::npos);
  EXPECT_EQ(tail.lines[1], "new line");

  // A core that is not running has no exit code, and with no start line in the text every line
  // after the header is kept.
  auto notRunning = helperLogTail("# core: not running\nx\n");
  EXPECT_FALSE(notRunning.exitCode);
  EXPECT_EQ(notRunning.lines, std::vector<std::string>{"x"});
  auto negative = helperLogTail("# core: exited code=-9\n");
  EXPECT_EQ(negative.exitCode, -9);
  // Without the header the lines stay as they are.
  EXPECT_EQ(helperLogTail("1700000000000 raw\n").lines, std::vector<std::string>{"1700000000000 raw"});
}

TEST(HelperLog, FilterAndLast150) {
  std::vector<std::string> lines;
  // The first 300 lines carry the info level and are filtered out, which leaves 300 to 399: fewer
  // than the limit, so all 100 stay.
  for (int i = 0; i < 400; ++i) lines.push_back(i < 300 ? "level=info " + std::to_string(i) : std::to_string(i));
  auto kept = finishTail(lines);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "300");
  lines.clear();
  // With nothing to filter only the limit acts: 400 - 150 = 250 is the first line kept.
  for (int i = 0; i < 400; ++i) lines.push_back(std::to_string(i));
  kept = finishTail(lines);
  ASSERT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept.front(), "250");
  // The level counts wherever it stands in the line, not only at its start.
  EXPECT_FALSE(keepHelperLogLine("x level=debug y"));
}

// Recorded `netstat -ano` output of a Windows machine.
constexpr const char* kNetstat = R"(
Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1012
  TCP    127.0.0.1:26800        0.0.0.0:0              LISTENING       4242
  TCP    127.0.0.1:26800        127.0.0.1:51000        ESTABLISHED     4242
  TCP    127.0.0.1:126800       0.0.0.0:0              LISTENING       5
  TCP    [::1]:26800            [::]:0                 LISTENING       4343
  TCP    [::]:26800             [::]:0                 LISTENING       4242
  UDP    0.0.0.0:26800          *:*                                    777
  TCP    127.0.0.1:26800        0.0.0.0:0              ABHÖREN         888
  TCP    127.0.0.1:26800        0.0.0.0:0              LISTENING       0
)";

TEST(PortOwners, NetstatListeningPidsInOrder) {
  // 4242 listens on two addresses but is given once, at its first place. The established
  // connection and the UDP row do not count, port 126800 is not mistaken for 26800, and process id
  // 0 is left out.
  EXPECT_EQ(listeningPidsOnPort(kNetstat, 26800), (std::vector<std::int64_t>{4242, 4343}));
  EXPECT_TRUE(listeningPidsOnPort(kNetstat, 26801).empty());
}

TEST(PortOwners, PowerShellPidPaths) {
  // Each row is an id, a tab and a path. Rows without a tab, without a numeric id or with an empty
  // path are skipped. Blanks around a path are trimmed, and a later row for the same id replaces
  // the earlier one.
  auto paths = parsePidPaths("4242\tC:\\Apps\\KravCore.exe\r\nnot a line\n4343\t\nabc\tx\n4242\t  C:\\Other\\KravCore.exe \n");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths.at(4242), "C:\\Other\\KravCore.exe");
  EXPECT_EQ(pidPathsCommand({1, 22}),
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-Process -Id 1,22 -ErrorAction "
            "SilentlyContinue | ForEach-Object { \"$($_.Id)`t$($_.Path)\" }");
  // An owner whose path could not be found is still shown, with a question mark for the path.
  EXPECT_EQ((PortOwner{7, std::nullopt}.text()), "pid=7 exe=?");
}

// Recorded /proc/net/tcp: a listener on 127.0.0.1:26800 and one accepted
// connection from port 40000 (owned by uid 65534) to 127.0.0.1:41000.
constexpr const char* kProcNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:68B0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:A028 01 00000000:00000000 00:00000000 00000000 65534        0 22222 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:A028 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 22223 1 0 20 4 30 10 -1\n";

TEST(PortOwners, ProcNetTcpRowsAndPeerOwner) {
  auto rows = parseProcNetTcp(kProcNetTcp);
  ASSERT_EQ(rows.size(), 3u);
  // Ports in this table are hexadecimal: 68B0 is 26800, 9C40 is 40000 and A028 is 41000. State 0A
  // is a listening socket.
  EXPECT_EQ(rows[0].localPort, 26800);
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[0].inode, 12345u);
  // The peer's port comes first, then the port it connected to. Both ends of a loopback connection
  // have a row, so the order picks the end: 40000 to 41000 gives 65534, the reverse gives 0.
  EXPECT_EQ(loopbackPeerUid(kProcNetTcp, 40000, 41000), 65534);
  EXPECT_EQ(loopbackPeerUid(kProcNetTcp, 41000, 40000), 0);
  // No matching row gives an empty result, which must stay distinct from uid 0, a real owner.
  EXPECT_FALSE(loopbackPeerUid(kProcNetTcp, 40001, 41000));
}

}  // namespace
}  // namespace tarvix::core
