#include "kvd/cli/printer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/cli/sink.h"

namespace kvd::cli {
namespace {

// Notes, at each write, where the printer gathers its text.
class GatheredSink final : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    if (printer != nullptr) {
      const std::string* gathered = &printer->Gathered();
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

// Each write, and from `failFrom` on a full disk.
class WritesSink final : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    if (writes.size() >= failFrom) return Error::FromErrno(ENOSPC);
    writes.emplace_back(bytes);
    return Error();
  }
  std::vector<std::string> writes;
  std::size_t failFrom = SIZE_MAX;
};

// Text put in place joins the lines around it in order and goes out in whole blocks, as
// text handed over does; once the listing has failed it is not even put together.
TEST(PrinterTest, TextPutInPlaceJoinsTheListing) {
  const auto put = [](std::string_view text, int* calls) {
    return [text, calls](std::string* gathered) {
      ++*calls;
      gathered->append(text);
    };
  };
  WritesSink out;
  StringSink err;
  Printer p(out, err, 8);
  int calls = 0;
  ASSERT_TRUE(p.Line("ab"));
  ASSERT_TRUE(p.AppendInPlace(put("cdefghij\n", &calls)));
  EXPECT_EQ(out.writes, (std::vector<std::string>{"ab\ncdefg"}));
  ASSERT_TRUE(p.Line("k"));
  ASSERT_TRUE(p.Flush());
  EXPECT_EQ(out.writes, (std::vector<std::string>{"ab\ncdefg", "hij\nk\n"}));
  EXPECT_EQ(calls, 1);

  out.failFrom = out.writes.size();
  EXPECT_FALSE(p.AppendInPlace(put("0123456789\n", &calls)));
  EXPECT_FALSE(p.AppendInPlace(put("more\n", &calls)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.Text(), "failed to write output: no space left on device\n");
}

}  // namespace
}  // namespace kvd::cli
