/*
 * Checks both line formats of Progress. Through a pipe, it also checks that a disabled display
 * writes nothing, and that an enabled one draws once and erases itself when destroyed.
 */
#include "log/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace plank::log {
namespace {

TEST(Progress, LineShowsPercentageAndTimeLeftForAKnownSize) {
  // 25 MB of 100 MB in 5 s gives 25%, 5.0 MB/s and 75/5 = 15 s left.
  Progress p("validate", 100u << 20, false, -1);
  EXPECT_EQ(p.line(25u << 20, 1000, 5.0), "validate: 25.0 of 100.0 MB (25%), 1000 records, 5.0 MB/s, 15 s left");
  Progress stream("insert_values", std::nullopt, false, -1);
  EXPECT_EQ(stream.line(10u << 20, 7, 2.0), "insert_values: 10.0 MB, 7 records, 5.0 MB/s");
}

TEST(Progress, DisabledWritesNothingAndEnabledErasesItsLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Progress off("x", std::nullopt, false, fds[1]);
    for (int i = 0; i < 100000; ++i) off.update(i, i);
  }
  {
    Progress on("x", std::nullopt, true, fds[1]);
    // Only the 4096th call passes the 4095 mask, and a first draw is never throttled. The
    // destructor's finish then writes the final erase.
    for (int i = 1; i <= 4096; ++i) on.update(i, i);  // one redraw at the 4096th call
  }
  // Closing the write end lets the read loop stop at end of file.
  close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  EXPECT_TRUE(out.starts_with("\r\x1b[Kx: ")) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
}

}  // namespace
}  // namespace plank::log
