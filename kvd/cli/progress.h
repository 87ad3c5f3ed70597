// A one-line progress indicator on a terminal, for work on files that takes a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kvd/cli/sink.h"

namespace kvd::cli {

// Shows how far the work on one file has come: its path, the bytes done and the total,
// the share done and the rate. Only on a terminal, since in a log or a pipe the
// redrawn line would be garbage; and only once a file has taken more than a second, so
// that a quick check leaves the screen untouched. Writes go to the error sink, and a
// failed write is ignored: the indicator is a courtesy, never a reason to stop.
class Progress {
 public:
  Progress(Sink& err, bool terminal, std::function<int64_t()> monotonicMillis);
  ~Progress() { End(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A new file; ends the line of the one before.
  void Begin(std::string_view path);
  // Bytes done out of `total` for the file begun last.
  void Update(int64_t done, int64_t total);
  // Erases the line, if one is shown, so that what is written next starts on a clean
  // line. Call it before the file's report and before any message.
  void End();

 private:
  std::string line(int64_t done, int64_t total, int64_t elapsedMillis) const;
  void draw(const std::string& text);

  Sink& err_;
  bool terminal_;
  std::function<int64_t()> clock_;
  bool active_ = false;
  std::string path_;
  int64_t beginMillis_ = 0;
  int64_t drawnMillis_ = 0;
  // The width of the line on screen, 0 when none is shown.
  size_t shownWidth_ = 0;
};

}  // namespace kvd::cli
