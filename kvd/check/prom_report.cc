/*
 * Turns check reports into metric text: gathered file by file, then written family by family. Add
 * boils a report down to a FileSample, whose path stays a view into the caller's string. Write
 * works out one index list, sorted by path and without repeats, that the file, position and run
 * writers walk; sumQueues takes from it only which files count, and feeds them to a QueueTally in
 * queue order. The writers share one Exposition, which passes text on in pieces and holds on to
 * the first error, so Finish must come last to send the remainder and return that error.
 */
#include "kvd/check/prom_report.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <numeric>
#include <tuple>

#include "kvd/base/str_cat.h"
#include "kvd/check/queue_summary.h"
#include "kvd/cli/quote.h"
#include "kvd/format/queue_order.h"
#include "kvd/json/payload_kind.h"

namespace kvd::check {
namespace {

using FileSample = PromReport::FileSample;
using PositionSample = PromReport::PositionSample;

// Pieces of about this size go to the writer: few calls, no more held than one, and large
// enough that a file's own write buffer passes them on without a copy.
constexpr size_t pieceSize = 1024 * 1024;

// Indexed by FileSample::end. The first five must follow the numeric values of RunEnd, because Add
// stores the enumerator itself; 5 is endKinds - 2 and 6 is endKinds - 1.
constexpr std::array<std::string_view, PromReport::endKinds> endNames = {
    "clean", "torn_tail", "zero_tail", "damaged", "read_error", "abandoned_tail", "unreadable"};
// A kind's place here is its index in FileSample::breaks. Damaged must stay first: Add puts the
// breaks that have no details into slot 0.
constexpr std::array<RunEnd, 4> breakKinds = {RunEnd::Damaged, RunEnd::TornTail, RunEnd::ZeroTail, RunEnd::ReadError};
// A kind missing here would get no sample in kvd_position_audit, and a position file with that
// verdict would show only zeros.
constexpr std::array<PositionKind, 5> positionKinds = {PositionKind::Ok, PositionKind::Unreadable,
                                                       PositionKind::PastEnd, PositionKind::NotOnBoundary,
                                                       PositionKind::CountMismatch};
// The statuses a file can have; 2 is the run's own, for a usage error.
constexpr std::array<int, 4> fileStatuses = {statusClean, statusTail, statusPosition, statusDamage};

// The escapes a label value needs inside its double quotes.
void appendEscaped(std::string* out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\n':
        out->append("\\n");
        break;
      default:
        out->push_back(c);
    }
  }
}

// The fields of the name of a queue file at `path`.
std::array<std::string_view, 5> nameFields(std::string_view path) {
  // The fields are views into `path`, not copies; Add relies on that to work out where the
  // sequence field lies.
  return QueueNameFields(path.substr(path.rfind('/') + 1));
}

std::string_view nameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The last slash is dropped, except for a file in the root: "/q/a" gives "/q", and "/a" gives "/".
std::string_view directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Whole nanoseconds as seconds, exactly: a double would round them away.
std::string seconds(int64_t nanos) {
  // Before the epoch the remainder takes the sign, and -0.5 has a whole part of 0.
  const std::string sign = nanos < 0 ? "-" : "";
  // Negating as unsigned avoids overflow for the lowest int64_t, whose magnitude of 2^63 has no
  // signed form.
  const uint64_t magnitude = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  const std::string whole = StrCat(sign, magnitude / 1000000000);
  const uint64_t fraction = magnitude % 1000000000;
  if (fraction == 0) return whole;
  std::string digits = StrCat(fraction);
  // Leading zeros belong to the fraction: 1050000000 leaves 50000000, padded to 050000000 and then
  // trimmed to 05, which gives 1.05.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return StrCat(whole, ".", digits);
}

// The exposition text, handed to the writer in pieces.
class Exposition {
 public:
  // Only a reference to `write` is kept, so the function must outlive this object. The extra 4096
  // bytes are room for the sample that carries the text past pieceSize, since the size is tested
  // only after a whole sample.
  explicit Exposition(const std::function<Error(std::string_view)>& write) : write_(write) {
    text_.reserve(pieceSize + 4096);
  }

  // Must come before the family's samples, and is written even when none follow. `help` goes out
  // unescaped, so it must hold no newline or backslash.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    StrAppend(&text_, "# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n");
  }

  // A sample of `name` with the labels already written by `labels` (label="value",...).
  template <typename Labels>
  void Sample(std::string_view name, const Labels& labels, std::string_view value) {
    StrAppend(&text_, name, "{");
    labels(&text_);
    // A sample without labels takes no braces.
    if (text_.back() == '{') {
      // `labels` wrote nothing, so the open brace becomes the space before the value. Written
      // labels end in a double quote and cannot be mistaken for this case.
      text_.back() = ' ';
    } else {
      text_.append("} ");
    }
    StrAppend(&text_, value, "\n");
    if (text_.size() >= pieceSize) flush();
  }

  template <typename Labels>
  void Sample(std::string_view name, const Labels& labels, int64_t value) {
    // The lowest int64_t takes 20 characters, so to_chars cannot run out of room.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    Sample(name, labels, std::string_view(digits.data(), static_cast<size_t>(end - digits.data())));
  }

  // Sends what is left below pieceSize. Without this call the end of the text would be lost, as no
  // destructor writes it.
  Error Finish() {
    flush();
    return err_;
  }

 private:
  void flush() {
    // After a failed write the text is still built but thrown away here: `write_` is not called
    // again, and the first error is kept.
    if (err_.Ok() && !text_.empty()) err_ = write_(text_);
    text_.clear();
  }

  const std::function<Error(std::string_view)>& write_;
  std::string text_;
  Error err_;
};

// A label whose value is one of the fixed names, which need no escapes.
void label(std::string* out, std::string_view name, std::string_view value, bool first = false) {
  StrAppend(out, first ? "" : ",", name, "=\"", value, "\"");
}

// Plain ASCII needs neither quoting nor escapes: most paths, taken at the speed of a copy.
bool plain(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up and double quotes are turned away for LabelText's sake too, which may
    // quote such a text. What passes is what LabelText and appendEscaped would leave unchanged.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c == '"' || c == '\n') return false;
  }
  return true;
}

// A label whose value comes from outside: a path or a field of a file name.
void nameLabel(std::string* out, std::string_view name, std::string_view value, bool first = false) {
  StrAppend(out, first ? "" : ",", name, "=\"");
  if (plain(value)) {
    out->append(value);
  } else {
    // LabelText comes first, because the quotes and backslashes its quoted form brings in must be
    // escaped in turn.
    appendEscaped(out, LabelText(value));
  }
  out->push_back('"');
}

// The returned function refers to `f`, so it must run while the sample stays in place. A name that
// was not accepted has seqSize 0 and gets an empty seq label rather than none, so the label names
// are the same for each file.
auto fileLabels(const FileSample& f) {
  return [&f](std::string* out) {
    const std::string_view seq = f.path.substr(f.seqAt, f.seqSize);
    // The sequence field is part of the path, so one flag, worked out for the whole path, serves
    // both labels.
    if (f.plainLabels) {
      StrAppend(out, "file=\"", f.path, "\",seq=\"", seq, "\"");
    } else {
      nameLabel(out, "file", f.path, true);
      nameLabel(out, "seq", seq);
    }
  };
}

std::optional<std::string> count(int64_t v) { return StrCat(v); }

// The views point into the files' paths, so a key is good only as long as those are. The directory
// is part of the key because queues of the same name in two directories are different queues.
struct QueueKey {
  std::string_view directory, source, dest, method;
  bool operator<(const QueueKey& o) const {
    return std::tie(directory, source, dest, method) < std::tie(o.directory, o.source, o.dest, o.method);
  }
};

// What the backlog rule takes of a file, from what was kept of it: its sibling position
// file is the first.
QueueFileFacts factsOf(const FileSample& f) {
  QueueFileFacts facts;
  facts.path = f.path;
  facts.size = f.size;
  facts.damaged = f.status == statusDamage;
  BacklogFile& b = facts.backlog;
  b.scanned = f.scanned;
  // runBytes already has the start of the data taken off, so dataStart is left at its default.
  b.firstRunEnd = f.runBytes;
  b.records = f.records;
  b.createdTime = f.createdTime;
  // Without a position file `position` stays empty, which is how QueueTally knows not to take the
  // file for the consumer's current one.
  if (!f.positions.empty()) {
    const PositionSample& p = f.positions.front();
    PositionAudit& audit = b.position.emplace();
    audit.kind = p.kind;
    if (p.offset) audit.position = Position{*p.offset, 0};
    audit.lagRecords = p.lagRecords;
    audit.lagBytes = p.lagBytes;
    facts.positionModified = p.modifiedTime;
  }
  return facts;
}

// Each queue's files checked in the run, in the queue's order whatever the order given.
std::map<QueueKey, QueueSummary> sumQueues(const std::vector<FileSample>& files, const std::vector<uint32_t>& unique) {
  // In the order checked, which for a directory or a queue given is already the queue's.
  std::vector<bool> once(files.size());
  // Marks let the loop below keep the order in which files were added, whereas `unique` is sorted
  // by path.
  for (const uint32_t i : unique) once[i] = true;
  std::map<QueueKey, std::vector<uint32_t>> members;
  // Repeats and files whose names were not accepted are passed over; the latter still get their
  // own file series.
  for (uint32_t i = 0; i < files.size(); ++i) {
    if (!once[i] || !files[i].nameOK) continue;
    const auto fields = nameFields(files[i].path);
    members[{directoryOf(files[i].path), fields[0], fields[1], fields[2]}].push_back(i);
  }
  std::map<QueueKey, QueueSummary> queues;
  for (auto& [key, indexes] : members) {
    const auto inOrder = [&files](uint32_t a, uint32_t b) {
      return QueueFileOrder(nameOf(files[a].path), nameOf(files[b].path));
    };
    // The tally takes the last file with a position file as current and what follows as later, so
    // a wrong order would give a wrong backlog. Testing first spares the sort where the order
    // already holds.
    if (!std::is_sorted(indexes.begin(), indexes.end(), inOrder)) std::sort(indexes.begin(), indexes.end(), inOrder);
    QueueTally tally((std::string(key.directory)), StrCat(key.source, ".", key.dest, ".", key.method));
    for (const uint32_t i : indexes) tally.Add(factsOf(files[i]));
    // Frees this queue's indexes at once; clear() would hold the memory until the map goes.
    indexes = std::vector<uint32_t>();
    queues.emplace(key, tally.Summary());
  }
  return queues;
}

void writeQueues(Exposition& x, const std::map<QueueKey, QueueSummary>& queues) {
  using QueueValue = std::optional<std::string> (*)(const QueueSummary&);
  struct Gauge {
    std::string_view name, help;
    QueueValue value;
  };
  static const Gauge gauges[] = {
      {"kvd_queue_files", "Queue files checked in the queue.", [](const QueueSummary& q) { return count(q.files); }},
      {"kvd_queue_size_bytes", "Size of the queue's files.", [](const QueueSummary& q) { return count(q.bytes); }},
      {"kvd_queue_damaged_files", "The queue's files with status 4: damage, or a file that cannot be read.",
       [](const QueueSummary& q) { return count(q.damagedFiles); }},
      {"kvd_queue_lag_records",
       "Records the consumer has still to read: the rest of its current file's first run and every record of the "
       "later files checked; absent when unknown.",
       [](const QueueSummary& q) { return q.backlog.records ? count(*q.backlog.records) : std::nullopt; }},
      {"kvd_queue_lag_bytes", "Bytes of the records the consumer has still to read; absent when unknown.",
       [](const QueueSummary& q) { return q.backlog.bytes ? count(*q.backlog.bytes) : std::nullopt; }},
      {"kvd_queue_position_modified_timestamp_seconds",
       "When the position file of the consumer's current file last changed: a consumer that stopped moving.",
       [](const QueueSummary& q) {
         return q.positionModified ? std::optional(seconds(*q.positionModified)) : std::nullopt;
       }},
      {"kvd_queue_backlog_created_timestamp_seconds",
       "The header's creation time of the oldest file holding records still to read; absent when none wait.",
       [](const QueueSummary& q) { return q.oldestFile ? count(q.oldestCreated) : std::nullopt; }},
  };
  const auto queueLabels = [](const QueueKey& key) {
    return [&key](std::string* out) {
      nameLabel(out, "directory", key.directory, true);
      nameLabel(out, "source", key.source);
      nameLabel(out, "dest", key.dest);
      nameLabel(out, "method", key.method);
    };
  };
  for (const Gauge& g : gauges) {
    x.Family(g.name, "gauge", g.help);
    for (const auto& [key, summary] : queues) {
      // An unknown value gets no sample: a lag of 0 would read as a consumer that has caught up.
      if (const std::optional<std::string> v = g.value(summary)) x.Sample(g.name, queueLabels(key), *v);
    }
  }
  constexpr std::string_view current = "kvd_queue_current_file";
  x.Family(current, "gauge", "The consumer's current file, the queue's last with a position file: 1.");
  for (const auto& [key, summary] : queues) {
    if (!summary.currentFile) continue;
    x.Sample(
        current,
        [&queueLabels, &key = key, &summary = summary](std::string* out) {
          queueLabels(key)(out);
          nameLabel(out, "file", *summary.currentFile);
          nameLabel(out, "seq", summary.currentSeq);
        },
        "1");
  }
}

using FileValue = std::optional<int64_t> (*)(const FileSample&);

// Values that exist only when the records were scanned, the header was read, or the
// consumer's offset is a boundary of the first run.
std::optional<int64_t> ifScanned(const FileSample& f, int64_t v) { return f.scanned ? std::optional(v) : std::nullopt; }
// Add copies the times and the expired flag whether or not a header was read; this test keeps
// those of an unread header out of the output.
std::optional<int64_t> ifHeader(const FileSample& f, int64_t v) {
  return f.headerRead ? std::optional(v) : std::nullopt;
}
// The lags are stored whatever the verdict, but mean something only for a measured offset;
// otherwise the sample is left out.
std::optional<int64_t> ifMeasured(const PositionSample& p, int64_t v) {
  return p.measured ? std::optional(v) : std::nullopt;
}

void writeFileGauges(Exposition& x, const std::vector<FileSample>& files, const std::vector<uint32_t>& unique) {
  struct Gauge {
    std::string_view name, help;
    FileValue value;
  };
  // kvd_file_header_ok and kvd_file_status have a value for each file, so one that cannot be
  // opened still shows up. The other gauges leave out what was not learned.
  static const Gauge gauges[] = {
      {"kvd_file_size_bytes", "Size of the queue file when it was checked.",
       [](const FileSample& f) { return f.opened ? std::optional(f.size) : std::nullopt; }},
      {"kvd_file_records", "Intact records of the first run: those a listing of the whole file shows.",
       [](const FileSample& f) { return ifScanned(f, f.records); }},
      {"kvd_file_payload_bytes", "Payload bytes of the first run's records.",
       [](const FileSample& f) { return ifScanned(f, f.payloadBytes); }},
      {"kvd_file_recovered_records", "Intact records found after the first run's break.",
       [](const FileSample& f) { return ifScanned(f, f.recoveredRecords); }},
      {"kvd_file_header_ok", "1 when the header block was read and passes validation.",
       [](const FileSample& f) { return std::optional<int64_t>(f.headerOK); }},
      {"kvd_file_expired", "1 when the header's out-of-date time lies before the check.",
       [](const FileSample& f) { return ifHeader(f, f.expired); }},
      {"kvd_file_created_timestamp_seconds", "The header's creation time.",
       [](const FileSample& f) { return ifHeader(f, f.createdTime); }},
      {"kvd_file_outdate_timestamp_seconds", "The header's out-of-date time.",
       [](const FileSample& f) { return ifHeader(f, f.outdateTime); }},
      {"kvd_file_status",
       "The file's status: 0 clean, 1 only a torn or zero tail, 3 a position file unreadable or in disagreement, "
       "4 damage or a file that cannot be read.",
       [](const FileSample& f) { return std::optional<int64_t>(f.status); }},
  };
  for (const Gauge& g : gauges) {
    x.Family(g.name, "gauge", g.help);
    for (const uint32_t i : unique) {
      if (const std::optional<int64_t> v = g.value(files[i])) x.Sample(g.name, fileLabels(files[i]), *v);
    }
  }
}

void writeFileBreaksAndEnds(Exposition& x, const std::vector<FileSample>& files, const std::vector<uint32_t>& unique) {
  constexpr std::string_view breaks = "kvd_file_breaks";
  x.Family(breaks, "gauge",
           "Places where a run of intact records ends other than cleanly, by kind; "
           "those past the first 1000 count as damaged.");
  for (const uint32_t i : unique) {
    const FileSample& f = files[i];
    // Zeros here would say that an unscanned file has no breaks. The end family below does give it
    // samples, with unreadable at 1.
    if (!f.scanned) continue;
    for (size_t k = 0; k < breakKinds.size(); ++k) {
      x.Sample(
          breaks,
          [&](std::string* out) {
            fileLabels(f)(out);
            label(out, "kind", RunEndName(breakKinds[k]));
          },
          f.breaks[k]);
    }
  }
  constexpr std::string_view end = "kvd_file_end";
  x.Family(end, "gauge",
           "How the file's first run ends, 1 for the one that holds; unreadable when it was not scanned.");
  for (const uint32_t i : unique) {
    const FileSample& f = files[i];
    // One sample for each name, with a single 1 among them: for end == 1, torn_tail reads 1 and
    // the other six read 0.
    for (size_t k = 0; k < endNames.size(); ++k) {
      x.Sample(
          end,
          [&](std::string* out) {
            fileLabels(f)(out);
            label(out, "end", endNames[k]);
          },
          f.end == k ? "1" : "0");
    }
  }
}

void writePositions(Exposition& x, const std::vector<FileSample>& files, const std::vector<uint32_t>& unique) {
  using PositionValue = std::optional<int64_t> (*)(const PositionSample&);
  struct Gauge {
    std::string_view name, help;
    PositionValue value;
  };
  // The offset and the events count are shown whatever the verdict, as long as the position file
  // gave them; the lags need a measured offset.
  static const Gauge gauges[] = {
      {"kvd_position_offset_bytes", "The offset the consumer's position file holds.",
       [](const PositionSample& p) { return p.offset; }},
      {"kvd_position_processed_events", "The processed events count the position file holds.",
       [](const PositionSample& p) { return p.processedEvents; }},
      {"kvd_position_lag_records", "Records from the consumer's offset to the end of the first run.",
       [](const PositionSample& p) { return ifMeasured(p, p.lagRecords); }},
      {"kvd_position_lag_bytes", "Bytes from the consumer's offset to the end of the first run.",
       [](const PositionSample& p) { return ifMeasured(p, p.lagBytes); }},
  };
  const auto positionLabels = [](const FileSample& f, const PositionSample& p) {
    return [&f, &p](std::string* out) {
      fileLabels(f)(out);
      if (p.plainPath) {
        StrAppend(out, ",position=\"", p.path, "\"");
      } else {
        nameLabel(out, "position", p.path);
      }
    };
  };
  // Goes by file in path order, then by position file in the report's order. A file without
  // position files adds nothing to these families.
  const auto each = [&](const auto& sample) {
    for (const uint32_t i : unique) {
      for (const PositionSample& p : files[i].positions) sample(files[i], p);
    }
  };
  for (const Gauge& g : gauges) {
    x.Family(g.name, "gauge", g.help);
    each([&](const FileSample& f, const PositionSample& p) {
      if (const std::optional<int64_t> v = g.value(p)) x.Sample(g.name, positionLabels(f, p), *v);
    });
  }
  // A position file gets five samples, one for each entry of positionKinds: CountMismatch, the
  // last, gives 0, 0, 0, 0, 1.
  constexpr std::string_view audit = "kvd_position_audit";
  x.Family(audit, "gauge", "The verdict on the position file, 1 for the one that holds.");
  each([&](const FileSample& f, const PositionSample& p) {
    for (const PositionKind kind : positionKinds) {
      x.Sample(
          audit,
          [&](std::string* out) {
            positionLabels(f, p)(out);
            label(out, "kind", PositionKindName(kind));
          },
          p.kind == kind ? "1" : "0");
    }
  });
  // Written as text by seconds(), so the nanoseconds survive. An unknown time gets no sample.
  constexpr std::string_view modified = "kvd_position_modified_timestamp_seconds";
  x.Family(modified, "gauge", "When the position file's content last changed: a consumer that stopped moving.");
  each([&](const FileSample& f, const PositionSample& p) {
    if (p.modifiedTime) x.Sample(modified, positionLabels(f, p), seconds(*p.modifiedTime));
  });
}

void writeRun(Exposition& x, const RunMetrics& run, const std::vector<FileSample>& files,
              const std::vector<uint32_t>& unique, int64_t unexamined) {
  const auto none = [](std::string*) {};
  x.Family("kvd_check_run_timestamp_seconds", "gauge", "When the check began.");
  x.Sample("kvd_check_run_timestamp_seconds", none, run.startedAt);
  x.Family("kvd_check_run_duration_seconds", "gauge", "How long the check took.");
  x.Sample("kvd_check_run_duration_seconds", none, seconds(run.durationNanos));
  x.Family("kvd_check_files", "gauge", "Files checked, by status; paths that could not be examined count as 4.");
  for (const int status : fileStatuses) {
    // Paths that could not be examined have no FileSample, so they enter here: two files of status
    // 4 and one such path give 3.
    int64_t count = status == statusDamage ? unexamined : 0;
    for (const uint32_t i : unique) count += files[i].status == status;
    x.Sample(
        "kvd_check_files", [status](std::string* out) { label(out, "status", StrCat(status), true); }, count);
  }
}

// Indexes of the files in order of their paths, each path once: the first report of a file
// given twice, which would otherwise make every one of its series twice.
std::vector<uint32_t> uniqueFiles(const std::vector<FileSample>& files) {
  std::vector<uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  // The index breaks ties, as std::sort may reorder equal elements. Paths b, a, b sort to the
  // indexes 1, 0, 2, and std::unique then drops 2, keeping the first report of b.
  std::sort(order.begin(), order.end(),
            [&files](uint32_t a, uint32_t b) { return std::tie(files[a].path, a) < std::tie(files[b].path, b); });
  order.erase(std::unique(order.begin(), order.end(),
                          [&files](uint32_t a, uint32_t b) { return files[a].path == files[b].path; }),
              order.end());
  return order;
}

PositionSample positionSample(const PositionAudit& audit, std::optional<int64_t> modified) {
  PositionSample p;
  p.path = audit.path;
  // Tested once because a position file can have ten samples with this path: four gauges, five
  // verdicts and the modified time.
  p.plainPath = plain(p.path);
  p.kind = audit.kind;
  if (audit.position) {
    p.offset = audit.position->currentOffset;
    p.processedEvents = audit.position->processedEvents;
  }
  // CountMismatch still gives usable lags, unlike the verdicts for an offset past the end or off a
  // boundary, or for an unreadable position file.
  p.measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  p.lagRecords = audit.lagRecords;
  p.lagBytes = audit.lagBytes;
  p.modifiedTime = modified;
  return p;
}

}  // namespace

std::string LabelText(std::string_view text) {
  // Without the second test two different files could end up with the same label, and so with the
  // same series.
  return json::IsUTF8(text) && !text.starts_with('"') ? std::string(text) : cli::Quote(text);
}

PromReport::PromReport(size_t expectedFiles) { files_.reserve(expectedFiles); }

void PromReport::Add(const FileReport& report, std::string_view path,
                     const std::vector<std::optional<int64_t>>& positionModified) {
  const QueueFileCheck& check = report.check;
  FileSample& f = files_.emplace_back();
  f.path = path;
  f.nameOK = report.nameOK;
  if (f.nameOK) {
    const std::string_view seq = nameFields(path)[3];
    // Field 3 points into `path` itself, so the difference of the pointers is its offset, from
    // which fileLabels cuts it out again.
    f.seqAt = static_cast<uint32_t>(seq.data() - path.data());
    f.seqSize = static_cast<uint32_t>(seq.size());
  }
  f.plainLabels = plain(path);
  f.opened = check.openError.Ok();
  f.headerRead = f.opened && check.headerRead;
  f.headerOK = f.headerRead && check.headerError.Ok();
  f.expired = check.expired;
  f.status = static_cast<uint8_t>(report.status);
  f.size = check.size;
  f.createdTime = check.header.header.CreatedTime;
  f.outdateTime = check.header.header.OutdateTime;
  // Stands unless there is a scan: 6, the index of unreadable in endNames.
  f.end = endKinds - 1;
  if (check.scan) {
    const ScanResult& scan = *check.scan;
    f.scanned = true;
    // An abandoned tail takes the place of the scan's own end kind and is stored as 5; otherwise
    // the RunEnd value is the index.
    f.end = AbandonedTailOf(report) != nullptr ? endKinds - 2 : static_cast<uint8_t>(scan.endKind);
    f.records = scan.records;
    f.runBytes = scan.firstRunEnd - scan.dataStart;
    f.payloadBytes = scan.payloadBytes;
    f.recoveredRecords = scan.recoveredRecords;
    // Only breaks kept with details can be sorted by kind; the rest are known by number alone.
    // With breakCount 1500 and 1000 details, slot 0 gets 500 more.
    for (const Break& b : scan.breaks) {
      const auto kind = std::find(breakKinds.begin(), breakKinds.end(), b.kind);
      if (kind != breakKinds.end()) ++f.breaks[static_cast<size_t>(kind - breakKinds.begin())];
    }
    // Every break but the last is damage or a read error, which the details no longer tell
    // apart.
    f.breaks[0] += scan.breakCount - static_cast<int64_t>(scan.breaks.size());
  }
  f.positions.reserve(check.positions.size());
  // Times are matched to position files by index; a position file past the end of
  // `positionModified` has no known time.
  for (size_t i = 0; i < check.positions.size(); ++i) {
    f.positions.push_back(
        positionSample(check.positions[i], i < positionModified.size() ? positionModified[i] : std::nullopt));
  }
}

Error PromReport::Write(const RunMetrics& run, const std::function<Error(std::string_view)>& write) const {
  // Worked out once and shared, so that the families agree on which report of a repeated file they
  // show.
  const std::vector<uint32_t> unique = uniqueFiles(files_);
  Exposition x(write);
  writeQueues(x, sumQueues(files_, unique));
  writeFileGauges(x, files_, unique);
  writeFileBreaksAndEnds(x, files_, unique);
  writePositions(x, files_, unique);
  writeRun(x, run, files_, unique, unexamined_);
  return x.Finish();
}

}  // namespace kvd::check
