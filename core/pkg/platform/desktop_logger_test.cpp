/*
 * Runs the logger against a temporary file and compares the exact bytes it wrote, for a row of
 * levels and for text full of format characters.
 */
#include "core/pkg/platform/desktop_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vantorelm::platform {
namespace {

std::string ReadAll(FILE* f) {
  // The logger leaves the position at the end of its output; without the rewind the read would
  // find nothing.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return out;
}

TEST(DesktopLoggerTest, WritesIdentifierLabelAndText) {
  struct Case {
    int level;
    std::string want;
  };
  const Case cases[] = {
      {-4, "cli 🪲 DEBUG: m  a=1\n"},
      {0, "cli ℹ️ INFO: m  a=1\n"},
      {4, "cli ⚠️ WARNING: m  a=1\n"},
      {8, "cli 🔴 ERROR: m  a=1\n"},
      // Levels between the named ones get no label.
      {-8, "cli : m  a=1\n"},
      {2, "cli : m  a=1\n"},
      {16, "cli : m  a=1\n"},
  };
  for (const auto& c : cases) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    DesktopLogger logger("cli", f);
    logger.Log(c.level, "m  a=1");
    EXPECT_EQ(ReadAll(f), c.want) << "level " << c.level;
    std::fclose(f);
  }
}

TEST(DesktopLoggerTest, TextIsNeverAFormat) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  DesktopLogger logger("desk", f);
  // Used as a format string, "{}" or "%s" would ask for an argument that isn't there.
  logger.Log(0, "100% {} %s ");
  EXPECT_EQ(ReadAll(f), "desk ℹ️ INFO: 100% {} %s \n");
  std::fclose(f);
}

}  // namespace
}  // namespace vantorelm::platform
