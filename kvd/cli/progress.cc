#include "kvd/cli/progress.h"

#include <algorithm>
#include <utility>

#include "kvd/base/str_cat.h"
#include "kvd/cli/number_text.h"
#include "kvd/cli/quote.h"

namespace kvd::cli {
namespace {

// A check that ends sooner shows nothing at all.
constexpr int64_t quietMillis = 1000;
// Redrawing more often only costs the terminal work nobody can read.
constexpr int64_t redrawMillis = 100;
// One short of 80 columns: a line that fills the last column wraps on some terminals, and
// "\r" would then no longer return to its start.
constexpr size_t maxWidth = 79;

// The path as it can stand on one line: quoted where it holds what a terminal would act
// on, and no more than `width` bytes, its end kept, since the file's name says the most.
std::string fitPath(std::string_view path, size_t width) {
  const std::string shown = QuoteIfNeeded(path);
  if (shown.size() <= width) return shown;
  size_t from = shown.size() - (width - 3);
  // Not in the middle of a character.
  while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xC0) == 0x80) ++from;
  return "..." + shown.substr(from);
}

}  // namespace

Progress::Progress(Sink& err, bool terminal, std::function<int64_t()> monotonicMillis)
    : err_(err), terminal_(terminal), clock_(std::move(monotonicMillis)) {}

void Progress::Begin(std::string_view path) {
  End();
  if (!terminal_) return;
  active_ = true;
  path_ = path;
  beginMillis_ = clock_();
}

void Progress::Update(int64_t done, int64_t total) {
  if (!active_) return;
  const int64_t now = clock_();
  if (now - beginMillis_ <= quietMillis) return;
  if (shownWidth_ > 0 && now - drawnMillis_ < redrawMillis) return;
  drawnMillis_ = now;
  draw(line(done, total, now - beginMillis_));
}

void Progress::End() {
  if (shownWidth_ > 0) (void)err_.Write(StrCat('\r', std::string(shownWidth_, ' '), '\r'));
  shownWidth_ = 0;
  active_ = false;
}

std::string Progress::line(int64_t done, int64_t total, int64_t elapsedMillis) const {
  const double rate = static_cast<double>(done) * 1000 / static_cast<double>(elapsedMillis);
  const std::string figures = StrCat(HumanSize(static_cast<uint64_t>(std::max<int64_t>(done, 0))), " / ",
                                     HumanSize(static_cast<uint64_t>(std::max<int64_t>(total, 0))), "  ",
                                     Percent(done, total), "  ", HumanSize(static_cast<uint64_t>(rate)), "/s");
  return StrCat(fitPath(path_, maxWidth - figures.size() - 2), "  ", figures);
}

void Progress::draw(const std::string& text) {
  // Blanks over what is left of a longer line drawn before.
  const size_t blanks = shownWidth_ > text.size() ? shownWidth_ - text.size() : 0;
  (void)err_.Write(StrCat('\r', text, std::string(blanks, ' ')));
  shownWidth_ = text.size() + blanks;
}

}  // namespace kvd::cli
