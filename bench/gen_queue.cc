// Writes the benchmark's queue files, the same bytes on every run (fixed seed):
//   text-small  1,000,000 records of 100-byte text payloads (or --records N)
//   text-large  256 MiB of 4 KiB text payloads
//   json        200,000 JSON objects of about 550 bytes, float- and escape-heavy, plus
//               json.jsonl with the same documents one per line
//   json-big    one JSON payload of 10 MiB, plus json.big.json with the same document
//   json-deep   one payload of 10000 nested arrays
//   json-nested one payload of 2,500 arrays nested 1,000 deep, in one outer array (5 MB
//               whose indented form is 5 GB)
//   json-shapes one payload of 10 MiB in each of bench.shape.<shape>.1.log, the shapes
//               that cost a pretty-printer the most memory for their size: digits (an
//               array of one-digit numbers), towers (arrays 1,000 deep side by side),
//               members (one object of 600,000 members), empty (empty objects), strings
//               (one-letter strings), floats (doubles of full precision), and the worst
//               for sorting members: tiny (an object of short distinct keys), deep
//               (objects 9,999 deep side by side), same (one key over and over),
//               alternate (two keys by turns) and escaped (keys written with escapes and
//               invalid UTF-8)
//   many        1,000 small queue files (or --records N files) of 100 to 499 records of
//               100-byte text payloads, for the cost of checking a directory
//   queue       one queue of 1,000 files (or N) of 1,000 records of 100-byte text payloads,
//               bench.queue.text.<seq>.log, and the same records in one file beside it,
//               bench.joined.text.1.log, for the cost of reading a queue file by file
//   queue-large the same with 1,000-byte payloads: 1,000 files of 1 MB against one of 1 GB,
//               bench.queue.large.<seq>.log and bench.joined.large.1.log
//   resync      the cost of resynchronising after damage: a file of 256 MiB (or N MiB)
//               that after one damaged byte holds a plausible record prefix every 6
//               bytes, none of them where intact records begin again, and a clean file
//               of 4 KiB text payloads of the same size
//   names       100,000 queue files (or N) of one record each, for the memory a
//               directory's names take
//   breaks      2,000,000 breaks (or N): two intact one-byte records, then a stray byte,
//               over and over, for the memory of a report of very many breaks
//
//   gen_queue KIND OUT_DIR [--records N]
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "kvd/format/framing.h"
#include "kvd/testing/queue_file.h"

namespace {

// version 1, maxCount 1000, created 2025-12-15T12:00:00Z, outdated a day later.
const kvd::testing::QueueHeader header{
    .version = 1, .maxCount = 1000, .createdTime = 1765800000, .outdateTime = 1765886400};

// Writes one benchmark file; a file that could not be written in full ends the program.
class QueueWriter {
 public:
  explicit QueueWriter(const std::string& path) : writer_(path, header) {}
  ~QueueWriter() {
    if (const kvd::Error e = writer_.Close(); !e.Ok()) {
      std::cerr << "gen_queue: " << e.Message() << "\n";
      std::exit(1);
    }
  }
  void Add(std::string_view payload) { writer_.Add(payload); }

 private:
  kvd::testing::QueueFileWriter writer_;
};

std::mt19937_64 rng(20261215);

std::string text(size_t size) {
  static constexpr std::string_view words[] = {"queue",   "record", "offset",  "consumer", "billing", "event",
                                               "payload", "status", "pending", "refund",   "order",   "retry"};
  std::string s;
  while (s.size() < size) {
    if (!s.empty()) s += ' ';
    s += words[rng() % std::size(words)];
  }
  s.resize(size);
  return s;
}

// A double's shortest round-trip text, as a producer in JavaScript or Python writes it:
// mostly 15 to 17 digits, which no reader takes as written.
std::string shortest(double value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }

// An order with its customer, coordinates and sensor readings: prices and amounts of few
// digits, coordinates and measurements of full precision (some far below 1e-6 or above
// 1e21, written with an exponent), and strings with escapes of every kind.
std::string jsonObject() {
  static constexpr std::string_view names[] = {
      "Zoë Müller", "José Núñez", "Åsa Ødegård", "Li Wěi", "Ana \\\"Nina\\\" Silva", "Oğuz Çelik"};
  const auto n = [](uint64_t mod) { return std::to_string(rng() % mod); };
  std::string s =
      "{\"id\":" + n(10000000) + ",\"user\":{\"name\":\"" + std::string(names[rng() % 6]) + "\",\"email\":\"user" +
      n(100000) + "@example.com\",\"tags\":[\"vip\",\"tier-" + n(5) + "\",\"caf\\u00e9\"]},\"amount\":" + n(100000) +
      "." + n(100) + ",\"items\":[{\"sku\":\"A-" + n(1000) + "\",\"qty\":" + n(10) + ",\"price\":" + n(1000) +
      ".99},{\"sku\":\"B-" + n(1000) + "\",\"qty\":" + n(10) + ",\"price\":1.5e" + n(5) +
      "}],\"geo\":{\"lat\":" + shortest(uniform(-90, 90)) + ",\"lon\":" + shortest(uniform(-180, 180)) +
      ",\"alt\":" + shortest(uniform(0, 4000)) + "},\"readings\":[" + shortest(uniform(-40, 60)) + "," +
      shortest(uniform(0, 1)) + "," + shortest(uniform(1, 10) * 1e-9) + "," + shortest(uniform(1, 10) * 1e23) + "," +
      shortest(uniform(900, 1100)) + "],\"unit\":\"\\u00b0C \\/ hPa\",\"note\":\"line one\\nline two\\t<" +
      text(12 + rng() % 20) + "> \\\"ok\\\" \\ud83d\\ude00 \\u001b[0m\",\"ok\":" + (rng() % 2 ? "true" : "false") +
      ",\"ratio\":0.000" + n(1000) + ",\"parent\":null}";
  return s;
}

// Each shape is one payload of 10 MiB: `piece(i, &text)` appends its i-th element or
// member, between `open` and `close`.
template <typename Piece>
void writeShape(const std::string& dir, const std::string& shape, char open, char close, Piece piece) {
  constexpr size_t size = 10 << 20;
  std::string doc(1, open);
  std::string next;
  for (size_t i = 0;; ++i) {
    next.assign(i == 0 ? 0 : 1, ',');
    piece(i, &next);
    if (doc.size() + next.size() + 1 > size) break;
    doc += next;
  }
  doc += close;
  QueueWriter(dir + "/bench.shape." + shape + ".1.log").Add(doc);
}

// A key for each i, in no order, so that the members' order is all the sorting's.
void appendKey(size_t i, size_t letters, std::string* out) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  uint64_t x = (i * 0x9E3779B97F4A7C15) >> 20;
  for (size_t k = 0; k < letters; ++k, x >>= 6) out->push_back(alphabet[x % 64]);
}

// A member with a key of `letters` letters and the value 0.
void appendMember(size_t i, size_t letters, std::string* out) {
  out->push_back('"');
  appendKey(i, letters, out);
  out->append("\":0");
}

void writeShapes(const std::string& dir) {
  writeShape(dir, "digits", '[', ']',
             [](size_t, std::string* out) { out->push_back(static_cast<char>('0' + rng() % 10)); });
  const std::string tower = std::string(1000, '[') + std::string(1000, ']');
  writeShape(dir, "towers", '[', ']', [&tower](size_t, std::string* out) { out->append(tower); });
  writeShape(dir, "members", '{', '}', [](size_t i, std::string* out) {
    appendMember(i, 7, out);
    out->pop_back();
    out->append(std::to_string(100000 + rng() % 900000));
  });
  writeShape(dir, "empty", '[', ']', [](size_t, std::string* out) { out->append("{}"); });
  writeShape(dir, "strings", '[', ']', [](size_t, std::string* out) {
    out->push_back('"');
    out->push_back(static_cast<char>('a' + rng() % 26));
    out->push_back('"');
  });
  writeShape(dir, "floats", '[', ']', [](size_t, std::string* out) { out->append(shortest(uniform(-1000, 1000))); });
  // Keys of four letters: some 1.2 million members.
  writeShape(dir, "tiny", '{', '}', [](size_t i, std::string* out) { appendMember(i, 4, out); });
  // The least text an object nested in another can take, as deep as allowed.
  std::string deep;
  for (size_t level = 1; level < 10000; ++level) deep.append("{\"\":");
  deep.append("0");
  deep.append(9999, '}');
  writeShape(dir, "deep", '[', ']', [&deep](size_t, std::string* out) { out->append(deep); });
  writeShape(dir, "same", '{', '}', [](size_t, std::string* out) { out->append("\"k\":0"); });
  writeShape(dir, "alternate", '{', '}',
             [](size_t i, std::string* out) { out->append(i % 2 ? "\"b\":0" : "\"a\":0"); });
  writeShape(dir, "escaped", '{', '}', [](size_t i, std::string* out) {
    out->append(i % 2 ? "\"\\u0061" : "\"\\u00e9");
    appendKey(i, 3, out);
    if (i % 3 == 0) out->push_back('\xFF');
    out->append("\":0");
  });
}

void usage() {
  std::cerr
      << "usage: gen_queue "
         "text-small|text-large|json|json-big|json-deep|json-nested|json-shapes|many|queue|queue-large|resync|breaks|"
         "names "
         "OUT_DIR [--records N]\n";
  std::exit(2);
}

// The worst a search for intact records can meet: a prefix every 6 bytes, each declaring a
// payload too large for one read window, so that only the bytes far ahead of it can tell
// whether a record begins there; and none does, since every size is 1 more than a multiple
// of 6, which puts the record's end on the second byte of a prefix. Sizes shrink near the
// end so that every record still fits before it.
void writeHostile(const std::string& path, int64_t size) {
  std::string bytes = kvd::testing::HeaderBlock(header) + "X";
  bytes.reserve(static_cast<size_t>(size) + kvd::FqueuePrefixSize);
  while (static_cast<int64_t>(bytes.size()) < size) {
    const int64_t room = size - static_cast<int64_t>(bytes.size()) - 2 * kvd::FqueuePrefixSize;
    const int64_t most = std::min<int64_t>(kvd::maxMessageSize, room);
    int64_t payload =
        most > (256 << 10) ? (256 << 10) + static_cast<int64_t>(rng() % static_cast<uint64_t>(most - (256 << 10))) : 1;
    payload -= payload % 6 - 1;
    char prefix[kvd::FqueuePrefixSize];
    kvd::EncodeRecordPrefix(reinterpret_cast<uint8_t*>(prefix), static_cast<uint32_t>(payload));
    bytes.append(prefix, sizeof prefix);
  }
  bytes.resize(static_cast<size_t>(size));
  std::ofstream out(path, std::ios::binary);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    std::cerr << "gen_queue: cannot write " << path << "\n";
    std::exit(1);
  }
}

// Clean records of 4 KiB text up to `size` bytes, the last one shorter.
void writeClean(const std::string& path, int64_t size) {
  QueueWriter q(path);
  int64_t at = static_cast<int64_t>(kvd::testing::HeaderBlock(header).size());
  while (at + kvd::FqueuePrefixSize <= size) {
    const int64_t payload = std::min<int64_t>(4096, size - at - kvd::FqueuePrefixSize);
    q.Add(text(static_cast<size_t>(payload)));
    at += kvd::FqueuePrefixSize + payload;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) usage();
  const std::string kind = argv[1];
  const std::string dir = argv[2];
  long records = -1;
  if (argc == 5) {
    if (std::string_view(argv[3]) != "--records") usage();
    records = std::strtol(argv[4], nullptr, 10);
  }

  if (kind == "text-small") {
    QueueWriter q(dir + "/bench.text.small.1.log");
    for (long i = 0; i < (records < 0 ? 1000000 : records); ++i) q.Add(text(100));
  } else if (kind == "text-large") {
    QueueWriter q(dir + "/bench.text.large.1.log");
    for (long i = 0; i < (records < 0 ? 65536 : records); ++i) q.Add(text(4096));
  } else if (kind == "json") {
    QueueWriter q(dir + "/bench.json.objects.1.log");
    std::ofstream lines(dir + "/json.jsonl", std::ios::binary);
    for (long i = 0; i < (records < 0 ? 200000 : records); ++i) {
      const std::string doc = jsonObject();
      q.Add(doc);
      lines << doc << '\n';
    }
  } else if (kind == "json-big") {
    QueueWriter q(dir + "/bench.json.big.1.log");
    std::string doc = "[";
    while (doc.size() < 10 * 1024 * 1024 - 400) doc += jsonObject() + ",";
    doc += "{}]";
    q.Add(doc);
    std::ofstream(dir + "/json.big.json", std::ios::binary) << doc << '\n';
  } else if (kind == "json-deep") {
    QueueWriter q(dir + "/bench.json.deep.1.log");
    q.Add(std::string(10000, '[') + std::string(10000, ']'));
  } else if (kind == "json-nested") {
    QueueWriter q(dir + "/bench.json.nested.1.log");
    const std::string nested = std::string(1000, '[') + std::string(1000, ']');
    std::string doc = "[" + nested;
    for (int i = 1; i < 2500; ++i) doc += "," + nested;
    q.Add(doc + "]");
  } else if (kind == "json-shapes") {
    writeShapes(dir);
  } else if (kind == "many") {
    for (long file = 1; file <= (records < 0 ? 1000 : records); ++file) {
      QueueWriter q(dir + "/bench.many.small." + std::to_string(file) + ".log");
      // Sizes that differ from file to file, so that the largest is one file, not all.
      for (long i = 0; i < 100 + (file * 37) % 400; ++i) q.Add(text(100));
    }
  } else if (kind == "queue" || kind == "queue-large") {
    const bool large = kind == "queue-large";
    const std::string name = large ? "large" : "text";
    QueueWriter joined(dir + "/bench.joined." + name + ".1.log");
    for (long file = 1; file <= (records < 0 ? 1000 : records); ++file) {
      QueueWriter q(dir + "/bench.queue." + name + "." + std::to_string(file) + ".log");
      for (int i = 0; i < 1000; ++i) {
        const std::string payload = text(large ? 1000 : 100);
        q.Add(payload);
        joined.Add(payload);
      }
    }
  } else if (kind == "resync") {
    const int64_t size = (records < 0 ? 256 : records) << 20;
    writeHostile(dir + "/bench.resync.hostile.1.log", size);
    writeClean(dir + "/bench.resync.clean.1.log", size);
  } else if (kind == "names") {
    for (long file = 1; file <= (records < 0 ? 100000 : records); ++file) {
      QueueWriter q(dir + "/bench.names.small." + std::to_string(file) + ".log");
      q.Add(text(100));
    }
  } else if (kind == "breaks") {
    // The records come in pairs, so that each pair is a place where intact records begin
    // again after the stray byte before it.
    std::string pair(2 * (kvd::FqueuePrefixSize + 1), 'a');
    kvd::EncodeRecordPrefix(reinterpret_cast<uint8_t*>(pair.data()), 1);
    kvd::EncodeRecordPrefix(reinterpret_cast<uint8_t*>(pair.data()) + kvd::FqueuePrefixSize + 1, 1);
    std::string bytes = kvd::testing::HeaderBlock(header);
    for (long i = 0; i < (records < 0 ? 2000000 : records); ++i) bytes += pair + "X";
    bytes += pair;
    std::ofstream out(dir + "/bench.breaks.many.1.log", std::ios::binary);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      std::cerr << "gen_queue: cannot write the breaks file\n";
      std::exit(1);
    }
  } else {
    usage();
  }
  return 0;
}
