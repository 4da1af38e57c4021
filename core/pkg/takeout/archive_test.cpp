/*
 * Runs a table of entry names through `EntryNameProblem` and checks only whether each is refused,
 * not the reason text.
 */
#include "core/pkg/takeout/archive.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelm::takeout {
namespace {

// Dots count only as a whole element, so "..hidden" passes; one trailing "/" passes, but
// "a//b.jpg" does not.
TEST(EntryNameProblemTest, OnlyRelativePathsThatStayInsideTheirArchivePass) {
  struct Case {
    // A `std::string` keeps all 9 bytes of the name with an embedded NUL; a C string would end at
    // "a/b".
    std::string name;
    bool refused;
  } cases[] = {
      {"Takeout/Google Photos/A/IMG_1.jpg", false},
      {"Takeout/Google Photos/A/", false},
      {"Takeout/Fotos: Sommer/IMG_1.jpg", false},
      {"IMG_1.jpg", false},
      {"..hidden/x.jpg", false},
      {"a/...jpg", false},
      {"", true},
      {"/etc/passwd", true},
      {"\\evil.jpg", true},
      {"C:/evil.jpg", true},
      {"c:evil.jpg", true},
      {"../evil.jpg", true},
      {"a/../../evil.jpg", true},
      {"a\\..\\evil.jpg", true},
      {"a/./b.jpg", true},
      {"a/.", true},
      {"a//b.jpg", true},
      {std::string("a/b\0c.jpg", 9), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!EntryNameProblem(c.name, false).empty(), c.refused) << c.name;
  }
  // Blanks are accepted in the table above, so only the flag can cause this refusal.
  EXPECT_FALSE(EntryNameProblem("a/b c.jpg", true).empty()) << "a NUL in the stored name";
}

}  // namespace
}  // namespace vantorelm::takeout
