/*
 * Drives a progress line through Begin, Update and End with a hand-moved millisecond clock and a
 * string sink, and compares the characters written. Time moves only when a test sets it, so the
 * start delay, the pause between redraws and the rate come out the same on every run.
 */
#include "kvd/cli/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kvd/cli/sink.h"

namespace kvd::cli {
namespace {

constexpr std::string_view queuePath = "/q/orders.billing.push.1.log";

// A clock the test moves by hand.
struct FakeClock {
  int64_t now = 0;
  // The returned function reads now through this, so a later change to now is seen at once, and
  // the clock has to outlive the Progress that calls it.
  std::function<int64_t()> Function() {
    return [this] { return now; };
  }
};

TEST(ProgressTest, StaysOffTheScreenOfPipesAndQuickChecks) {
  FakeClock clock;
  cli::StringSink err;
  Progress notTerminal(err, false, clock.Function());
  notTerminal.Begin(queuePath);
  clock.now = 5000;
  notTerminal.Update(1 << 20, 4 << 20);
  notTerminal.End();
  EXPECT_EQ(err.Text(), "") << "not a terminal";

  Progress quick(err, true, clock.Function());
  quick.Begin(queuePath);
  // Begin was at 5000, so the update comes exactly 1000 ms later, which must still draw nothing.
  clock.now += 1000;
  quick.Update(4 << 20, 4 << 20);
  quick.End();
  EXPECT_EQ(err.Text(), "") << "done within a second";
}

TEST(ProgressTest, LineDrawnThrottledAndErased) {
  FakeClock clock;
  cli::StringSink err;
  Progress progress(err, true, clock.Function());
  progress.Begin(queuePath);
  clock.now = 2000;
  // 1 MiB in the 2000 ms since Begin makes the 512.0 KiB/s expected below.
  progress.Update(1 << 20, 4 << 20);
  const std::string line = "/q/orders.billing.push.1.log  1.0 MiB / 4.0 MiB  25.0%  512.0 KiB/s";
  EXPECT_EQ(err.Text(), "\r" + line);

  clock.now = 2050;
  progress.Update(2 << 20, 4 << 20);
  EXPECT_EQ(err.Text(), "\r" + line) << "redrawn too soon";

  // A shorter line blanks out what is left of the longer one.
  clock.now = 4000;
  progress.Update(2 << 20, 4 << 20);
  const std::string shorter = "/q/orders.billing.push.1.log  2.0 MiB / 4.0 MiB  50.0%  512.0 KiB/s";
  EXPECT_EQ(err.Text(), "\r" + line + "\r" + shorter);

  progress.End();
  EXPECT_EQ(err.Text(), "\r" + line + "\r" + shorter + "\r" + std::string(shorter.size(), ' ') + "\r");
  progress.End();
  progress.Update(3 << 20, 4 << 20);
  EXPECT_EQ(err.Text(), "\r" + line + "\r" + shorter + "\r" + std::string(shorter.size(), ' ') + "\r")
      << "nothing more once ended";
}

TEST(ProgressTest, FitsLongPathsOnOneLine) {
  FakeClock clock;
  cli::StringSink err;
  Progress progress(err, true, clock.Function());
  const std::string path = "/var/spool/queues/" + std::string(100, 'x') + "/orders.billing.push.1.log";
  progress.Begin(path);
  clock.now = 1500;
  // 1000 bytes in 1500 ms is 666.67 per second, and the expected text cuts that to 666.
  progress.Update(1000, 3000);
  const std::string& text = err.Text();
  ASSERT_TRUE(text.starts_with("\r...")) << text;
  // The leading carriage return takes up no column, so it is left out of the width.
  EXPECT_EQ(text.size() - 1, 79u) << text;
  EXPECT_TRUE(text.ends_with("/orders.billing.push.1.log  1000 B / 2.9 KiB  33.3%  666 B/s")) << text;
}
}  // namespace
}  // namespace kvd::cli
