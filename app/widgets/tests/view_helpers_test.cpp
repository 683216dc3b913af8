// The data-URL decoder and the small view helpers as case tables; the link
// opener's filter (what reaches the launcher at all).
#include "widgets/data_url.hpp"
#include "widgets/view_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarvix::widgets {
namespace {

// The nullopt rows expect the whole text refused, not a partial result. In "-_8=" the characters
// stand for 62, 63 and 60, whose first 16 bits are fb ff. In "YR==" the R is 17, binary 010001:
// two bits finish the letter a and the four left over are not zero.
TEST(DataUrl, DecodeTable) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"png head", "data:image/png;base64,iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"padding of two", "data:x;base64,YQ==", "a"},
      {"no padding needed", "base64,YWJj", "abc"},
      {"URL-safe alphabet", "data:x;base64,-_8=", std::string("\xfb\xff", 2)},
      {"the first marker wins", "base64,YQ==base64,YWJj", std::nullopt},
      {"the payload ends at the line end", "data:x;base64,YWJj\nrest", "abc"},
      {"empty payload", "data:image/png;base64,", std::nullopt},
      {"a character outside base64", "data:image/png;base64,YW*j", std::nullopt},
      {"unpadded length", "data:x;base64,YQ", std::nullopt},
      {"padding inside", "data:x;base64,YQ==YWJj", std::nullopt},
      {"stray low bits before padding", "data:x;base64,YR==", std::nullopt},
      {"no marker", "iVBORw0KGgo=", std::nullopt},
      {"marker is case-sensitive", "data:x;BASE64,YQ==", std::nullopt},
      {"only padding", "base64,====", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeDataUrl(c.in), c.want) << c.name;
}

TEST(ViewHelpers, SpacedChildrenTable) {
  using E = std::variant<int, Gap>;
  struct Case {
    std::vector<int> in;
    std::vector<E> want;
  };
  // With n items, n above 0, there are n - 1 inner gaps and the trailing one: three items make six
  // entries.
  const Case cases[] = {
      {{}, {Gap{8}}},
      {{1}, {1, Gap{8}}},
      {{1, 2, 3}, {1, Gap{4}, 2, Gap{4}, 3, Gap{8}}},
  };
  // c.in is const, so spacedChildren moves from its own copy and size() still identifies the row.
  for (const Case& c : cases) EXPECT_EQ(spacedChildren(c.in), c.want) << c.in.size();
}

TEST(ViewHelpers, LinkFilterTable) {
  struct Case {
    const char* in;
    const char* want;  // "" = refused
  };
  const Case cases[] = {
      {"  www.example.com/a  ", "https://www.example.com/a"},
      {"www.x", "https://www.x"},
      {"https://example.com/x?y=1", "https://example.com/x?y=1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"HTTPS://Example.com", "HTTPS://Example.com"},
      {"file:///etc/passwd", ""},
      {"vorta://install-config?url=https://evil.example/sub", ""},
      {"vortayuld://install-config?url=x", ""},
      {"tg://resolve?domain=x", ""},
      {"javascript:alert(1)", ""},
      {"example.com", ""},
      {"http://exa mple.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(linkToOpen(QString::fromUtf8(c.in)).toStdString(), c.want) << c.in;
}

}  // namespace
}  // namespace tarvix::widgets

namespace tarvix::widgets {
namespace {

// sectionTitleInsets keeps its first result for the whole process, so this test relies on no
// earlier call in the same binary at another scale.
TEST(ViewHelpers, DragLiftAndSectionInsets) {
  EXPECT_DOUBLE_EQ(dragLiftScale(0), 1.0);
  EXPECT_NEAR(dragLiftScale(0.5), 1.01, 1e-6);  // the curve is symmetric
  EXPECT_DOUBLE_EQ(dragLiftScale(1), 1.02);
  // A straight line would give 1 + 0.02 * 0.25 = 1.005 here.
  EXPECT_LT(dragLiftScale(0.25), 1.005);       // slow start
  // The first use fixes the insets (scale 0.8 here); a later scale moves
  // only the scaled top.
  auto near = [](Insets a, Insets b) {
    return std::abs(a.left - b.left) + std::abs(a.top - b.top) + std::abs(a.right - b.right) +
               std::abs(a.bottom - b.bottom) <
           1e-9;
  };
  // The factor is (0.8 - 1) * 0.5 + 1 = 0.9, so 16, 24 and 8 become 14.4, 21.6 and 7.2.
  EXPECT_TRUE(near(sectionTitleInsets(0.8), {14.4, 21.6, 7.2, 7.2}));
  EXPECT_TRUE(near(sectionTitleInsets(1.4), {14.4, 21.6, 7.2, 7.2}));
  // At 1.4 the factor is 1.2, not capped for the top: 16 * 1.2 = 19.2.
  EXPECT_TRUE(near(sectionTitleInsets(1.4, true), {14.4, 19.2, 7.2, 7.2}));
}

}  // namespace
}  // namespace tarvix::widgets
