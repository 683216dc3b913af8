// Emoji runs by grapheme cluster and ICU's emoji properties, against the
// emoji-regex package run by Node (skipped without node or the package),
// and the cases where clusters and the pattern part on purpose.
#include "widgets/emoji_runs.hpp"
#include "widgets/emoji_text.hpp"

#include "gui_app.hpp"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtGui/QFontInfo>

#include <filesystem>

namespace tarvix::widgets {
namespace {

// Keeps QString's UTF-16 units, so run starts and lengths index the original text directly. An
// emoji outside the basic plane counts as two.
std::u16string u16(const QString& s) { return s.toStdU16String(); }

// The emoji runs as "start:length" pairs.
QString matches(const std::vector<EmojiRun>& runs) {
  QStringList out;
  for (const auto& r : runs)
    if (r.emoji) out << QStringLiteral("%1:%2").arg(r.start).arg(r.length);
  // Runs are joined by one space, as in "0:4 4:4" for two flags. A text without emoji gives an
  // empty string, which has to equal an empty line from the oracle.
  return out.join(QLatin1Char(' '));
}

// One row serves both the direct check and the comparison with Node. The runs cover the text in
// order without gaps: "a", woman, joiner, laptop, "b" is 1 + (2 + 1 + 2) + 1 units, so the emoji
// run is 1:5.
struct Case {
  const char* name;
  QString text;
  std::vector<EmojiRun> runs;
};

const std::vector<Case>& cases() {
  // Built on the first call and then shared by reference, so the arguments sent to the oracle and
  // the lines read back are indexed by the same order.
  static const std::vector<Case> table{
      {"flag and town", QStringLiteral("🇯🇵 Tokyo"), {{0, 4, true}, {4, 6, false}}},
      {"keycap", QStringLiteral("1\uFE0F\u20E3"), {{0, 3, true}}},
      {"keycap without selector", QStringLiteral("#\u20E3"), {{0, 2, true}}},
      {"zwj person and laptop", QStringLiteral("a👩\u200D💻b"), {{0, 1, false}, {1, 5, true}, {6, 1, false}}},
      {"skin tone", QStringLiteral("👍🏽"), {{0, 4, true}}},
      {"family", QStringLiteral("👨‍👩‍👧‍👦"), {{0, 11, true}}},
      {"rainbow flag", QStringLiteral("🏳️‍🌈"), {{0, 6, true}}},
      {"tag sequence", QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"), {{0, 14, true}}},
      {"two flags in a row", QStringLiteral("🇯🇵🇺🇳"), {{0, 4, true}, {4, 4, true}}},
      {"text-style pictographs", QStringLiteral("© ™ ↔"),
       {{0, 1, true}, {1, 1, false}, {2, 1, true}, {3, 1, false}, {4, 1, true}}},
      {"selector makes an emoji", QStringLiteral("❤\uFE0F"), {{0, 2, true}}},
      {"none", QStringLiteral("Hong Kong 01"), {{0, 12, false}}},
      {"digits alone stay text", QStringLiteral("0#*"), {{0, 3, false}}},
      {"combining mark on text", QStringLiteral("a\u0301"), {{0, 2, false}}},
      {"empty", QString(), {}},
  };
  return table;
}

// Neighbouring text clusters merge into one run, as the 12 units of "Hong Kong 01" do, while
// neighbouring emoji stay apart: two flags are two runs of 4.
TEST(EmojiRuns, CaseTable) {
  for (const auto& c : cases()) EXPECT_EQ(emojiRuns(u16(c.text)), c.runs) << c.name;
}

// Where a grapheme cluster is kept whole or a lone regional indicator is
// still drawn as an emoji, while the pattern matches less.
TEST(EmojiRuns, ClustersWhereThePatternPartsWays) {
  // The accent belongs to the thumb's cluster, so the run is 2 + 1 = 3 units long.
  EXPECT_EQ(emojiRuns(u16(QStringLiteral("👍\u0301"))), (std::vector<EmojiRun>{{0, 3, true}}));
  EXPECT_EQ(emojiRuns(u16(QStringLiteral("🇯"))), (std::vector<EmojiRun>{{0, 2, true}}));
  // Regional indicators pair up from the left: the first two make a flag of 4 units, and the third
  // is left alone with 2.
  EXPECT_EQ(emojiRuns(u16(QStringLiteral("🇯🇵🇺"))), (std::vector<EmojiRun>{{0, 4, true}, {4, 2, true}}));
  // A mark between a keycap base and its selector stays in the cluster.
  EXPECT_EQ(emojiRuns(u16(QStringLiteral("x1\uFE2E\uFE0F"))), (std::vector<EmojiRun>{{0, 1, false}, {1, 3, true}}));
  // Unpaired surrogates are text.
  const std::u16string broken{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)};
  // The high surrogate is followed by "b" and the low one has no high before it, so neither forms
  // a character; all four units stay in a single text run.
  EXPECT_EQ(emojiRuns(broken), (std::vector<EmojiRun>{{0, 4, false}}));
}

TEST(EmojiRuns, AgreesWithEmojiRegex) {
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  const QString modules = QStringLiteral(TARVIX_SOURCE_DIR "/third_party/node-oracles/node_modules");
  if (node.isEmpty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists((modules + QStringLiteral("/emoji-regex/package.json")).toStdString()))
    GTEST_SKIP() << "npm package emoji-regex is missing (run scripts/setup.sh)";
  // The script gets the module directory and then one argument per case. Hex of the UTF-8 bytes is
  // plain ASCII, so joiners, selectors and emoji survive the command line whatever the locale.
  QStringList args{QStringLiteral(TARVIX_SOURCE_DIR "/app/widgets/tests/emoji_regex_oracle.js"), modules};
  for (const auto& c : cases()) args << QString::fromLatin1(c.text.toUtf8().toHex());
  QProcess oracle;
  oracle.start(node, args);
  // Also false when the process could not start or is still running after 20 seconds, so the exit
  // code is read only after a real finish.
  ASSERT_TRUE(oracle.waitForFinished(20000));
  ASSERT_EQ(oracle.exitCode(), 0) << oracle.readAllStandardError().toStdString();
  const QStringList lines = QString::fromUtf8(oracle.readAllStandardOutput()).split(QLatin1Char('\n'));
  // At least, not exactly: splitting output that ends in a newline leaves an extra empty entry.
  // Stopping here on too few lines keeps the indexing below in range.
  ASSERT_GE(lines.size(), qsizetype(cases().size()));
  for (std::size_t i = 0; i < cases().size(); ++i)
    EXPECT_EQ(matches(emojiRuns(u16(cases()[i].text))), lines[qsizetype(i)]) << cases()[i].name;
}

TEST(EmojiText, RichTextPutsEmojiRunsInTheEmojiFamilies) {
  EXPECT_EQ(emojiTextRuns(QStringLiteral("🇯🇵 Tokyo")),
            (QList<TextRun>{{QStringLiteral("🇯🇵"), true}, {QStringLiteral(" Tokyo"), false}}));
  // Text outside the emoji runs is escaped, so a typed "<b>" shows as characters and does not turn
  // into markup.
  EXPECT_EQ(emojiRichText(QStringLiteral("🇯🇵 <b>&")),
            QStringLiteral("<span style=\"font-family:'Twemoji','TwemojiCountryFlags'\">🇯🇵</span> &lt;b&gt;&amp;"));
  // A line break needs its own tag, since rich text treats a bare newline as ordinary white space.
  EXPECT_EQ(emojiRichText(QStringLiteral("a\nb")), QStringLiteral("a<br>b"));
  // Selectors inside a sequence go, a last one stays; text keeps its own.
  const QString span = QStringLiteral("<span style=\"font-family:'Twemoji','TwemojiCountryFlags'\">%1</span>");
  EXPECT_EQ(emojiRichText(QStringLiteral("1\uFE0F\u20E3")), span.arg(QStringLiteral("1\u20E3")));
  EXPECT_EQ(emojiRichText(QStringLiteral("🏳️‍🌈")), span.arg(QStringLiteral("🏳\u200D🌈")));
  EXPECT_EQ(emojiRichText(QStringLiteral("❤\uFE0F")), span.arg(QStringLiteral("❤\uFE0F")));
  EXPECT_EQ(emojiRichText(QString()), QString());
}

TEST(EmojiFonts, BothFamilyNamesReachTheColourEmojiFont) {
  // Font loading and lookup need a running GUI application, so this comes first.
  testing::ensureGuiApp();
  // Without the loaded fonts the lookups below would only report some fallback family. QFontInfo
  // gives the family really chosen, not the one asked for.
  ASSERT_TRUE(loadEmojiFonts());
  for (const char* family : {kEmojiFamily, kEmojiFlagFamily})
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(family))).family(), QStringLiteral("Noto Color Emoji")) << family;
}

}  // namespace
}  // namespace tarvix::widgets
