// The sudoku listener entries: the key rule before anything else, the
// configuration checked at construction, aead-method none only on
// loopback, the httpmask mapping over the flat keys, and a port list with
// one taken port giving one error.
#include "listener/inbound/inbound.hpp"
#include "listener/parse.hpp"
#include "common/structure/yaml.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace krav::listener {
namespace {

// Parses one inline entry into a listener without starting it. A document that is not a map and an
// entry the parser refuses both come back as an error in the same Result, so callers check ok()
// once.
Result<InboundListenerPtr> SudokuEntry(const std::string& yaml) {
  auto doc = structure::ReadYAML(yaml);
  if (!doc.ok() || !doc->IfMap()) return Error::New("bad yaml: " + yaml);
  return ParseListener(*doc->IfMap());
}

TEST(SudokuListener, EntryChecks) {
  auto tunnel = std::make_shared<testsupport::DirectTunnel>();
  // At most one of the two errors is set in a row. With both empty the entry must parse, listen
  // and report its address.
  struct Case {
    std::string entry;
    std::string parseErr;   // from the constructor
    std::string listenErr;  // from Listen
  };
  // Every row that names a port uses this one. It works because each row closes its listener
  // before the next row listens; a listener left open would make the accepted rows fail.
  const uint16_t port = testsupport::FreeLoopbackPort();
  const Case cases[] = {
      // Before the listen address is looked at.
      {"{name: s, type: sudoku, key: ' ', listen: 'no such host'}", "sudoku inbound requires key", ""},
      {"{name: s, type: sudoku, listen: 127.0.0.1}", "key", ""},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, aead-method: AES-128-GCM}}", port), "",
       "invalid config: invalid aead-method: AES-128-GCM"},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, padding-min: 50, padding-max: 40}}",
                   port),
       "", "invalid config: padding-max (40) must be >= padding-min (50)"},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, http-mask-mode: tube}}", port), "",
       "invalid config: invalid http-mask-mode: tube"},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, table-type: sideways}}", port), "",
       "table-type must be prefer_ascii"},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 0.0.0.0, port: {}, aead-method: none}}", port), "",
       "aead-method none is refused off loopback"},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, aead-method: none}}", port), "", ""},
      {fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}}}", port), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto l = SudokuEntry(c.entry);
    if (!c.parseErr.empty()) {
      ASSERT_FALSE(l.ok());
      // Matched anywhere in the message, so a row may give just the word "key".
      EXPECT_NE(l.error().Message().find(c.parseErr), std::string::npos) << l.error().Message();
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().Message();
    Error err = (*l)->Listen(tunnel);
    if (c.listenErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ((*l)->Address(), fmt::format("127.0.0.1:{}", port));
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // text may follow the expected error but not precede it.
      EXPECT_EQ(err.Message().rfind(c.listenErr, 0), 0u) << err.Message();
    }
    // Runs after a refused Listen too; closing a listener that never started must give no error.
    EXPECT_FALSE((*l)->Close());
  }
}

TEST(SudokuListener, HTTPMaskMappingOverridesFlatKeys) {
  struct Case {
    std::string keys;
    bool maskOff;
    std::string mode, root, fallback;
  };
  // A key in the mapping wins even when its value is false: the second row turns the mask back on.
  // A flat key the mapping lacks stays in force, so the third row takes mode from the mapping but
  // keeps path-root. Blanks are trimmed, ' b ' giving "b".
  const Case cases[] = {
      {"disable-http-mask: true", true, "", "", ""},
      {"disable-http-mask: true, httpmask: {disable: false}", false, "", "", ""},
      {"http-mask-mode: stream, path-root: ' a ', httpmask: {mode: poll}", false, "poll", "a", ""},
      {"path-root: a, httpmask: {path-root: ' b '}, fallback: ' 127.0.0.1:80 '", false, "", "b", "127.0.0.1:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto doc = structure::ReadYAML("{name: s, type: sudoku, key: k, " + c.keys + "}");
    ASSERT_TRUE(doc.ok());
    inbound::SudokuOption o;
    // Decode returns an Error, so false means the options were read.
    ASSERT_FALSE(structure::InboundDecoder().Decode(*doc->IfMap(), &o));
    auto s = inbound::SudokuServerOf(o);
    EXPECT_EQ(s.DisableHTTPMask, c.maskOff);
    EXPECT_EQ(s.HTTPMaskMode, c.mode);
    EXPECT_EQ(s.PathRoot, c.root);
    EXPECT_EQ(s.Fallback, c.fallback);
  }
}

TEST(SudokuListener, OneTakenPortGivesOneError) {
  auto tunnel = std::make_shared<testsupport::DirectTunnel>();
  const uint16_t free = testsupport::FreeLoopbackPort();
  // Held open until the end of the test so that the second port in the list cannot be bound.
  auto busy = testsupport::ListenLoopback();
  const uint16_t taken = busy->Addr()->GetAddrPort()->port;
  // Quoted so that YAML reads the two ports as one string. The free port comes first, so the
  // failure is met after a port that could be bound.
  auto l = SudokuEntry(fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: '{}/{}'}}", free, taken));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Error err = (*l)->Listen(tunnel);
  ASSERT_TRUE(err);
  // A single error is recognised by a message without a line break, and it must name the taken
  // port.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(std::to_string(taken)), std::string::npos) << err.Message();
  // Close must also succeed after a Listen that failed on part of its ports.
  EXPECT_FALSE((*l)->Close());
  (void)busy->Close();
}

}  // namespace
}  // namespace krav::listener
