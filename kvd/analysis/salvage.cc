#include "kvd/analysis/salvage.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "kvd/base/path.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/format/framing.h"
#include "kvd/format/position_file.h"

namespace kvd {
namespace {

std::string inDirectory(const std::string& dir, const std::string& path) {
  const size_t slash = path.rfind('/');
  return CleanPath(StrCat(dir, "/", slash == std::string::npos ? path : path.substr(slash + 1)));
}

Error fileChanged(const std::string& path) {
  return Error::New(ErrorCategory::Data, StrCat(path, ": file changed while salvaging"));
}

// Copies the header block as it stands.
Error copyHeaderBlock(File& file, const QueueFileCheck& check, WritableFile* copy) {
  std::array<uint8_t, 4 + maxHeaderSize> bytes{};
  const std::span<uint8_t> block(bytes.data(), static_cast<size_t>(check.header.size));
  const ReadOutcome r = ReadFull(file, block);
  if (r.err.Is(errEOF) || r.err.Is(errUnexpectedEOF)) return fileChanged(check.path);
  if (!r.err.Ok()) return r.err;
  if (4 + static_cast<int64_t>(coding::DecodeBigEndian32(block.data())) != check.header.size) {
    return fileChanged(check.path);
  }
  return copy->Append(block);
}

bool sameRecords(const ScanResult& a, const ScanResult& b) {
  return a.records == b.records && a.payloadBytes == b.payloadBytes && a.recoveredRecords == b.recoveredRecords &&
         a.recoveredPayloadBytes == b.recoveredPayloadBytes && a.breakCount == b.breakCount;
}

// Reads the file again up to the check's end and copies its header block and every intact
// record, each one framed anew, which gives back its bytes exactly.
Error copyIntact(FileSystem& fs, const QueueFileCheck& check, WritableFile* copy) {
  Result<std::unique_ptr<File>> opened = fs.Open(check.path);
  if (!opened.Ok()) return opened.Err();
  File& file = *opened.Value();
  // A file cut shorter than the check found it would otherwise surface as a failed read.
  Result<int64_t> size = file.Size();
  if (!size.Ok()) return size.Err();
  if (size.Value() < check.size) return fileChanged(check.path);
  if (Error err = copyHeaderBlock(file, check, copy); !err.Ok()) return err;

  Error writeError;
  ScanOptions options;
  options.contextBytes = 0;
  options.maxBreaks = 0;
  options.onRecord = [&](const ScannedRecord& record) {
    if (!writeError.Ok()) return;
    std::array<uint8_t, FqueuePrefixSize> prefix{};
    EncodeRecordPrefix(prefix.data(), static_cast<uint32_t>(record.payload.size()));
    writeError = copy->Append(prefix);
    if (writeError.Ok()) writeError = copy->Append(record.payload);
  };
  const ScanResult again = ScanRecords(file, check.header.size, check.size, options);
  if (!writeError.Ok()) return writeError;
  if (!sameRecords(again, *check.scan)) {
    // A read that fails now and did not before says more than "changed".
    return !again.readError.Ok() ? again.readError : fileChanged(check.path);
  }
  return Error();
}

// On disk before it counts as written: a copy whose bytes could be lost must not pass for
// one.
Error finish(WritableFile& file) {
  if (Error err = file.Sync(); !err.Ok()) return err;
  return file.Close();
}

// The first position that the copy can carry over: one on a record boundary of the first
// run, which the copy holds at the same offsets.
const PositionAudit* translatablePosition(const QueueFileCheck& check) {
  for (const PositionAudit& audit : check.positions) {
    if ((audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch) && audit.position) {
      return &audit;
    }
  }
  return nullptr;
}

// The position in the copy: the same offset, and the records before it counted in the copy,
// which corrects a count that disagreed.
Error writePosition(FileSystem& fs, const std::string& path, const PositionAudit& audit) {
  if (audit.recordsBefore > std::numeric_limits<uint32_t>::max()) {
    return Error::New(ErrorCategory::Data,
                      StrCat("create ", path, ": ", audit.recordsBefore, " records do not fit a position file"));
  }
  Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive(path, newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();
  const Position position{audit.position->currentOffset, static_cast<uint32_t>(audit.recordsBefore)};
  if (Error err = file.Append(EncodePosition(position)); !err.Ok()) return err;
  return finish(file);
}

}  // namespace

bool NeedsSalvage(const QueueFileCheck& check) { return check.scan && check.scan->breakCount > 0; }

SalvageReport Salvage(FileSystem& fs, const QueueFileCheck& check, const std::string& dir) {
  SalvageReport report;
  report.copyPath = inDirectory(dir, check.path);
  if (!check.scan) {
    report.err = Error::New(ErrorCategory::Data, StrCat(check.path, ": no records to salvage"));
    return report;
  }

  Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive(report.copyPath, newFileMode);
  if (!created.Ok()) {
    report.err = created.Err();
    return report;
  }
  {
    // Destroyed before any return below: a copy that failed is then already gone.
    std::unique_ptr<WritableFile> copy = std::move(created).Value();
    report.err = copyIntact(fs, check, copy.get());
    if (report.err.Ok()) report.err = finish(*copy);
    if (!report.err.Ok()) return report;
    report.keptBytes = copy->Size();
  }
  report.keptRecords = check.scan->records + check.scan->recoveredRecords;
  report.droppedBytes = check.size - report.keptBytes;

  // The copy is complete and stays even when its position file cannot be written.
  if (const PositionAudit* audit = translatablePosition(check)) {
    const std::string path = inDirectory(dir, audit->path);
    report.err = writePosition(fs, path, *audit);
    if (report.err.Ok()) report.positionPath = path;
  }
  if (Error err = fs.SyncDirectory(dir); !err.Ok() && report.err.Ok()) report.err = err;
  return report;
}

}  // namespace kvd
