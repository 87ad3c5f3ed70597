#include "kvd/cli/printer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kvd/cli/sink.h"

namespace kvd::cli {
namespace {

// Notes, at each write, where the printer gathers its text.
class GatheredSink final : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    if (printer != nullptr) {
      const std::string* gathered = printer->LineBuffer();
      if (where == nullptr) where = gathered->data();
      if (gathered->data() != where) ++moves;
    }
    text.append(bytes);
    return Error();
  }
  Printer* printer = nullptr;
  const char* where = nullptr;
  int moves = 0;
  std::string text;
};

// Lines shorter than a block are gathered where the block is, whatever their length: a
// gathered block that grows and shrinks back copies a block of text on every write.
TEST(PrinterTest, LinesShorterThanABlockNeverMoveTheGatheredBlock) {
  constexpr std::size_t block = 4096;
  for (const std::size_t length : {std::size_t{1}, std::size_t{100}, block / 2, block - 2, block - 1}) {
    SCOPED_TRACE(length);
    GatheredSink out;
    StringSink err;
    Printer p(out, err, block);
    out.printer = &p;
    std::string want;
    for (int i = 0; i < 200; ++i) {
      const std::string line(length, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(p.Line(line));
      want += line + "\n";
    }
    ASSERT_TRUE(p.Flush());
    EXPECT_EQ(out.text, want);
    EXPECT_EQ(out.moves, 0);
  }
}

}  // namespace
}  // namespace kvd::cli
