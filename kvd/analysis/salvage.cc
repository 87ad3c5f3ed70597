#include "kvd/analysis/salvage.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "kvd/base/atomic_file.h"
#include "kvd/base/path.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/format/framing.h"
#include "kvd/format/kvd.pb.h"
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

// A copy is never wider open than what it copies; the special bits do not travel.
uint32_t permissionBits(uint32_t mode) { return mode & 0777; }

bool sameHeader(const FQueueHeader& a, const FQueueHeader& b) {
  return a.Version == b.Version && a.MaxCount == b.MaxCount && a.CreatedTime == b.CreatedTime &&
         a.OutdateTime == b.OutdateTime && a.unknownFields == b.unknownFields;
}

// Copies the header block as it stands, once it is seen to say what it said to the check.
Error copyHeaderBlock(File& file, const QueueFileCheck& check, WritableFile* copy) {
  std::array<uint8_t, 4 + maxHeaderSize> bytes{};
  const std::span<uint8_t> block(bytes.data(), static_cast<size_t>(check.header.size));
  const ReadOutcome r = ReadFull(file, block);
  if (r.err.Is(errEOF) || r.err.Is(errUnexpectedEOF)) return fileChanged(check.path);
  if (!r.err.Ok()) return r.err;
  FQueueHeader header;
  if (4 + static_cast<int64_t>(coding::DecodeBigEndian32(block.data())) != check.header.size ||
      !UnmarshalFQueueHeader(block.subspan(4), &header).Ok() || !sameHeader(header, check.header.header)) {
    return fileChanged(check.path);
  }
  return copy->Append(block);
}

bool sameBreak(const Break& a, const Break& b) {
  return a.offset == b.offset && a.record == b.record && a.kind == b.kind && a.expected == b.expected &&
         a.found == b.found && a.resyncOffset == b.resyncOffset && a.skippedBytes == b.skippedBytes &&
         a.unreadableOffset == b.unreadableOffset && a.unreadableBytes == b.unreadableBytes &&
         a.framedOffset == b.framedOffset && a.framedRecords == b.framedRecords && a.recordsAfter == b.recordsAfter &&
         a.payloadBytesAfter == b.payloadBytesAfter;
}

// Whether a second scan found the file as the check did: the same records, and the same
// breaks where the check kept them.
bool sameScan(const ScanResult& a, const ScanResult& b) {
  if (a.dataStart != b.dataStart || a.end != b.end || a.records != b.records || a.payloadBytes != b.payloadBytes ||
      a.firstRunEnd != b.firstRunEnd || a.endKind != b.endKind || a.breakCount != b.breakCount ||
      a.recoveredRecords != b.recoveredRecords || a.recoveredPayloadBytes != b.recoveredPayloadBytes ||
      a.breaks.size() != b.breaks.size()) {
    return false;
  }
  for (size_t i = 0; i < a.breaks.size(); ++i) {
    if (!sameBreak(a.breaks[i], b.breaks[i])) return false;
  }
  return true;
}

// Reads the very file that was checked again, from its start to the check's end, and
// copies its header block and every intact record, each one framed anew, which gives back
// its bytes exactly. Its name may name another file by now; the open file is what the
// report speaks of. What was changed in place shows as a scan that differs.
Error copyIntact(const QueueFileCheck& check, WritableFile* copy) {
  File& file = *check.file;
  // A file cut shorter than the check found it would otherwise surface as a failed read.
  Result<int64_t> size = file.Size();
  if (!size.Ok()) return size.Err();
  if (size.Value() < check.size) return fileChanged(check.path);
  if (Result<int64_t> start = file.Seek(0, Whence::Start); !start.Ok()) return start.Err();
  if (Error err = copyHeaderBlock(file, check, copy); !err.Ok()) return err;

  Error writeError;
  ScanOptions options;
  options.contextBytes = 0;
  options.maxBreaks = check.scan->breaks.size();
  options.onRecord = [&](const ScannedRecord& record) {
    if (!writeError.Ok()) return;
    std::array<uint8_t, FqueuePrefixSize> prefix{};
    EncodeRecordPrefix(prefix.data(), static_cast<uint32_t>(record.payload.size()));
    writeError = copy->Append(prefix);
    if (writeError.Ok()) writeError = copy->Append(record.payload);
  };
  const ScanResult again = ScanRecords(file, check.header.size, check.size, options);
  if (!writeError.Ok()) return writeError;
  if (!sameScan(again, *check.scan)) {
    // A read that fails now and did not before says more than "changed".
    return !again.readError.Ok() && check.scan->readError.Ok() ? again.readError : fileChanged(check.path);
  }
  return Error();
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
// which corrects a count that disagreed. It is as open as the consumer's own file, or, when
// that is gone, as the copy.
Error writePosition(FileSystem& fs, const std::string& path, const PositionAudit& audit, uint32_t copyMode) {
  if (audit.recordsBefore > std::numeric_limits<uint32_t>::max()) {
    return Error::New(ErrorCategory::Data,
                      StrCat("create ", path, ": ", audit.recordsBefore, " records do not fit a position file"));
  }
  const Result<FileInfo> original = fs.Stat(audit.path);
  const uint32_t mode = original.Ok() ? permissionBits(original.Value().mode) : copyMode;
  const Position position{audit.position->currentOffset, static_cast<uint32_t>(audit.recordsBefore)};
  return CreateFileAtomically(fs, path, mode,
                              [&](WritableFile& file) { return file.Append(EncodePosition(position)); });
}

}  // namespace

bool NeedsSalvage(const QueueFileCheck& check) { return check.scan && check.scan->breakCount > 0; }

SalvageReport Salvage(FileSystem& fs, const QueueFileCheck& check, const std::string& dir) {
  SalvageReport report;
  report.copyPath = inDirectory(dir, check.path);
  if (!check.scan || check.file == nullptr) {
    report.err = Error::New(ErrorCategory::Data, StrCat(check.path, ": no records to salvage"));
    return report;
  }
  const Result<FileInfo> info = check.file->Info();
  if (!info.Ok()) {
    report.err = info.Err();
    return report;
  }
  const uint32_t mode = permissionBits(info.Value().mode);

  report.err = CreateFileAtomically(fs, report.copyPath, mode, [&](WritableFile& copy) {
    Error err = copyIntact(check, &copy);
    report.keptBytes = copy.Size();
    return err;
  });
  if (!report.err.Ok()) {
    report.keptBytes = 0;
    return report;
  }
  report.copied = true;
  report.keptRecords = check.scan->records + check.scan->recoveredRecords;
  report.droppedBytes = check.size - report.keptBytes;

  // The copy is complete and stays even when its position file cannot be written.
  if (const PositionAudit* audit = translatablePosition(check)) {
    const std::string path = inDirectory(dir, audit->path);
    report.positionErr = writePosition(fs, path, *audit, mode);
    if (report.positionErr.Ok()) report.positionPath = path;
  }
  return report;
}

}  // namespace kvd
