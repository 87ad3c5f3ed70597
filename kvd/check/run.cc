#include "kvd/check/run.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "kvd/analysis/queue_backlog.h"
#include "kvd/analysis/queue_check.h"
#include "kvd/analysis/salvage.h"
#include "kvd/base/atomic_file.h"
#include "kvd/base/str_cat.h"
#include "kvd/check/inputs.h"
#include "kvd/check/json_report.h"
#include "kvd/check/options.h"
#include "kvd/check/prom_report.h"
#include "kvd/check/queue_summary.h"
#include "kvd/check/report.h"
#include "kvd/check/salvage_dir.h"
#include "kvd/check/stats.h"
#include "kvd/check/text_report.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/cli/printer.h"
#include "kvd/cli/progress.h"
#include "kvd/cli/quote.h"
#include "kvd/cli/status.h"
#include "kvd/format/queue.h"
#include "kvd/timefmt/local_zone.h"

namespace kvd::check {
namespace {

using cli::Printer;
using cli::Progress;
using cli::QuoteIfNeeded;

// Output is gathered in blocks and written out after every file's report, so that a long
// run over a directory shows each report as soon as it is done.
constexpr size_t outputBlock = 64 * 1024;

enum class Format {
  Text,
  JSON,
  Quiet
};

struct Run {
  const Options& options;
  Env& env;
  Printer& printer;
  Progress& progress;
  Format format;
  std::optional<absl::TimeZone> zone;  // for the text report, settled once
  std::string salvageDir;              // absolute; empty without -salvage
  std::string positionFile;            // absolute; empty without -pos
  std::string promFile;                // absolute, or "-"; empty without -prom
  std::optional<PromReport> prom;
  LaterFiles laterFiles;
};

CheckOptions checkOptions(Run& r, const Input& input, std::optional<StatsCollector>* stats) {
  CheckOptions co;
  co.now = r.env.NowSeconds();
  // The text report reads the bytes around a break again when it shows them; kept with
  // every break, they would take up to 8 KiB each.
  co.scan.contextBytes = 0;
  co.scan.onProgress = [&progress = r.progress](int64_t done, int64_t end) { progress.Update(done, end); };
  if (r.options.stats) {
    stats->emplace();
    co.scan.onRecord = [collector = &stats->value()](const ScannedRecord& record) { collector->Add(record.payload); };
  }
  if (!r.positionFile.empty()) {
    co.positionFiles.push_back(r.positionFile);
  } else if (std::string sibling = PositionFileOf(input.path); !sibling.empty()) {
    // A directory's listing already told; a file given by name is looked at now.
    if (input.listed ? input.hasPosition : r.env.Files().Stat(sibling).Ok()) {
      co.positionFiles.push_back(std::move(sibling));
    }
  }
  return co;
}

FileReport checkFile(Run& r, const Input& input) {
  std::optional<StatsCollector> stats;
  const CheckOptions co = checkOptions(r, input, &stats);
  r.progress.Begin(input.path);
  FileReport report;
  report.path = input.path;
  report.nameOK = input.nameOK;
  report.check = CheckQueueFile(r.env.Files(), input.path, co);
  r.progress.End();
  report.laterFile = input.laterFile;
  if (!input.listed && input.nameOK && report.check.scan && AbandonedTail(*report.check.scan, true) != nullptr) {
    report.laterFile = r.laterFiles.Has(input.path);
  }
  report.status = FileStatus(report.check, report.laterFile);
  if (stats && report.check.scan) report.stats = stats->Stats();
  if (!r.salvageDir.empty() && NeedsSalvage(report.check)) {
    report.salvage = Salvage(r.env.Files(), report.check, r.salvageDir);
    // A copy that was asked for and not made must not pass for success.
    if (!report.salvage->copied || !report.salvage->positionErr.Ok()) {
      report.status = std::max(report.status, statusDamage);
    }
  }
  return report;
}

bool printReport(Run& r, const FileReport& report, bool first) {
  switch (r.format) {
    case Format::Quiet:
      return true;
    case Format::JSON:
      break;
    case Format::Text:
      if (!r.zone) r.zone = timefmt::ZoneForTZ(r.env.Variable("TZ"), r.env.Files());
      if (!first) r.printer.Line("");
      WriteTextReport(report, {r.options.context, *r.zone}, r.printer);
      return r.printer.Flush();
  }
  // The JSON line ends in a line feed of its own.
  return r.printer.Append(JSONReport(report, r.options.stats)) && r.printer.Flush();
}

Format formatOf(const Options& options) {
  // The metrics then take standard output for themselves.
  if (options.quiet || options.prom == "-") return Format::Quiet;
  return options.json ? Format::JSON : Format::Text;
}

// The paths of -pos, -salvage and -prom, already absolute, checked against the inputs;
// false after a diagnostic, with the status the error earns.
bool resolveOptionPaths(Run& r, const Inputs& inputs, int* status) {
  const Options& o = r.options;
  if (!o.pos.empty()) {
    if (inputs.files.size() != 1 || o.paths.size() != 1 || inputs.files[0].listed) {
      r.printer.Diagnostic("-pos needs exactly one queue file, given by name");
      *status = statusUsage;
      return false;
    }
    r.positionFile = o.pos;
  }
  if (!o.salvage.empty()) {
    if (Error err = PrepareSalvageDirectory(o.salvage, inputs.files, r.env); !err.Ok()) {
      r.printer.Diagnostic(StrCat("invalid -salvage directory: ", QuoteIfNeeded(err.Message())));
      *status = cli::StatusOf(err);
      return false;
    }
    r.salvageDir = o.salvage;
  }
  r.promFile = o.prom;
  return true;
}

// When each position file's content last changed: what tells a consumer that stopped.
std::vector<std::optional<int64_t>> positionsModified(Run& r, const FileReport& report) {
  std::vector<std::optional<int64_t>> modified;
  for (const PositionAudit& audit : report.check.positions) {
    const Result<FileInfo> info = r.env.Files().Stat(audit.path);
    modified.push_back(info.Ok() ? std::optional(info.Value().modifiedTime) : std::nullopt);
  }
  return modified;
}

Error writeMetrics(Run& r, const RunMetrics& run, cli::Sink& out) {
  const auto toFile = [&](WritableFile& file) {
    return r.prom->Write(run, [&file](std::string_view piece) {
      return file.Append({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    });
  };
  // Goes straight to `out`, past the printer. formatOf has chosen Quiet in this case, so no report
  // text mixes with the metrics.
  if (r.promFile == "-") return r.prom->Write(run, [&out](std::string_view piece) { return out.Write(piece); });
  return ReplaceFileForReaders(r.env.Files(), r.promFile, toFile);
}

// The summary of the queue whose files are being checked, given as a directory or a queue.
struct Tallying {
  std::optional<QueueTally> tally;
  // Its files still to come.
  size_t remaining = 0;
  // The text report's summary lines, which come after every file's report.
  std::vector<std::string> lines;
};

QueueFileFacts factsOf(const FileReport& report, const std::optional<int64_t>& positionModified) {
  const QueueFileCheck& check = report.check;
  const PositionAudit* audit = check.positions.empty() ? nullptr : &check.positions[0];
  return {report.path, check.openError.Ok() ? check.size : 0, report.status == statusDamage,
          BacklogFileOf(check, audit), positionModified};
}

// Ends the queue's summary once its last file is in; false when the output fails.
bool tallyFile(Run& r, const Inputs& inputs, const Input& input, const FileReport* report,
               const std::vector<std::optional<int64_t>>& modified, Tallying* t) {
  if (input.queue == noQueue) return true;
  const QueueInput& q = inputs.queues[input.queue];
  if (!t->tally) {
    t->tally.emplace(q.directory, q.name);
    t->remaining = q.files;
  }
  // A file that is gone is no part of the queue any longer.
  if (report != nullptr) t->tally->Add(factsOf(*report, modified.empty() ? std::nullopt : modified[0]));
  if (--t->remaining > 0) return true;
  const QueueSummary summary = t->tally->Summary();
  t->tally.reset();
  switch (r.format) {
    case Format::Quiet:
      return true;
    case Format::Text:
      t->lines.push_back(QueueSummaryLine(summary, r.env.NowSeconds()));
      return true;
    case Format::JSON:
      break;
  }
  return r.printer.Append(QueueJSONReport(summary, r.env.NowSeconds())) && r.printer.Flush();
}

// `complete` tells whether every file was checked.
int checkAll(Run& r, const Inputs& inputs, bool* complete) {
  int status = statusClean;
  for (const Error& err : inputs.errors) {
    r.printer.Diagnostic(QuoteIfNeeded(err.Message()));
    if (r.prom) r.prom->AddUnexamined();
    status = std::max(status, cli::StatusOf(err));
  }
  for (const std::string& dir : inputs.emptyDirectories) {
    r.printer.Diagnostic(StrCat("no queue files in ", QuoteIfNeeded(dir)));
  }
  bool first = true;
  Tallying tallying;
  const auto stop = [&] {
    *complete = false;
    return std::max(status, statusDamage);
  };
  for (const Input& input : inputs.files) {
    const FileReport report = checkFile(r, input);
    if (input.listed && report.check.openError.Category() == ErrorCategory::NotFound) {
      r.printer.Diagnostic(StrCat("note: ", QuoteIfNeeded(input.path), " was removed before it could be checked"));
      if (!tallyFile(r, inputs, input, nullptr, {}, &tallying)) return stop();
      continue;
    }
    status = std::max(status, report.status);
    const bool summed = input.queue != noQueue;
    const std::vector<std::optional<int64_t>> modified =
        r.prom || summed ? positionsModified(r, report) : std::vector<std::optional<int64_t>>();
    if (r.prom) r.prom->Add(report, input.path, modified);
    if (!printReport(r, report, first)) return stop();
    first = false;
    if (!tallyFile(r, inputs, input, &report, modified, &tallying)) return stop();
  }
  if (!tallying.lines.empty()) {
    if (!first) r.printer.Line("");
    for (const std::string& line : tallying.lines) r.printer.Line(line);
    if (!r.printer.Flush()) return stop();
  }
  return status;
}

}  // namespace

int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env, const Terminal& terminal) {
  ParsedOptions parsed = ParseOptions(args, out, err);
  if (parsed.outcome == cli::ParseOutcome::Error) return statusUsage;
  if (parsed.outcome != cli::ParseOutcome::Ok) return statusClean;

  Printer printer(out, err, outputBlock);
  Options& o = parsed.options;
  if (Error resolved = cli::ResolvePaths({&o.paths}, {&o.pos, &o.salvage, o.prom == "-" ? nullptr : &o.prom}, env);
      !resolved.Ok()) {
    printer.Diagnostic(StrCat("failed to resolve path: ", QuoteIfNeeded(resolved.Message())));
    return cli::StatusOf(resolved);
  }
  Progress progress(err, terminal.progress, [&env] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(env.MonotonicTime()).count();
  });
  const int64_t startedAt = env.NowSeconds();
  const std::chrono::nanoseconds started = env.MonotonicTime();
  Run r{parsed.options,         env, printer, progress, formatOf(parsed.options),
        std::nullopt,           "",  "",      "",       std::nullopt,
        LaterFiles(env.Files())};
  const Inputs inputs = CollectInputs(parsed.options.paths, env);
  int status = statusClean;
  bool complete = true;
  if (!resolveOptionPaths(r, inputs, &status)) return status;
  if (!r.promFile.empty()) r.prom.emplace(inputs.files.size());
  status = checkAll(r, inputs, &complete);
  if (!printer.Flush()) status = std::max(status, statusDamage);
  // Metrics of a check that stopped short would pass files it never reached for gone.
  if (r.prom && complete) {
    const RunMetrics run{startedAt, (env.MonotonicTime() - started).count()};
    if (Error e = writeMetrics(r, run, out); !e.Ok()) {
      printer.Diagnostic(StrCat("failed to write metrics: ", QuoteIfNeeded(e.Message())));
      status = std::max(status, statusDamage);
    }
  }
  return status;
}

}  // namespace kvd::check
