// A decoded JSON document held flat: one array of nodes in document order, so that a
// document of any size costs a handful of allocations rather than one per value.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/json/escape.h"

namespace kvd::json {

// The longest text a document is read from. Every offset, length and index in a Node fits
// in its field for such a text, decoded strings included (decoding at most triples a
// string: one invalid byte becomes three). Payloads are far smaller.
inline constexpr std::size_t maxTextSize = std::size_t{16} << 20;

// Numbers come in three kinds: NumberText for those whose text in the source is already
// their written form, Decimal for others that keep their digits (see json::Number),
// Number for the rest.
enum class Kind : std::uint8_t {
  Null,
  False,
  True,
  Number,
  Decimal,
  NumberText,
  String,
  Array,
  Object
};

// One value, in eight bytes: a big document is mostly nodes, and the fewer bytes they take
// the less memory it costs to hold and to walk. A container is followed directly by its
// whole subtree, so the next sibling of a node is the node after its subtree; an object's
// subtree holds each member as its key (a String node) directly followed by the value.
struct Node {
  Kind kind : 4 = Kind::Null;
  // For strings: whether the text was decoded into the document's arena rather than
  // taken as it stands from the source. Only keys that hold escapes or invalid UTF-8
  // are: their order depends on their decoded text. Other such strings are kept as they
  // stand, escapes and all, and decoded as they are written.
  bool decoded : 1 = false;
  // For strings from the source: the text needs no escapes when written, so the source
  // bytes from quotation mark to quotation mark are the written form.
  bool escapeFree : 1 = false;
  // String, NumberText: its length in bytes. Object: its number of distinct keys.
  std::uint32_t size : 26 = 0;
  // String, NumberText: offset of the text in the source or arena.
  // Number, Decimal: index of the value in Document::numbers.
  // Array: index of the node after the subtree.
  // Object with keys: index of its first entry in Document::members, where the entry
  // before it is the index of the node after the subtree.
  std::uint32_t data = 0;

  static constexpr std::uint32_t maxSize = (std::uint32_t{1} << 26) - 1;

  // Within maxTextSize every size fits; the mask only tells the compiler so.
  void SetSize(std::size_t n) { size = static_cast<std::uint32_t>(n) & maxSize; }
};

struct Document {
  // The text that was read; strings that needed no decoding point into it.
  std::string_view source;
  // Pre-order; nodes[0] is the top-level value.
  std::vector<Node> nodes;
  // For each object with keys: the index of the node after its subtree, then the node
  // indices of its keys in ascending key order, one per distinct key (the last
  // occurrence); Node::data and Node::size select the keys.
  std::vector<std::uint32_t> members;
  // Number: the double's bits. Decimal: the digits with the sign in the top bit, then
  // the power of ten as a two's complement bit pattern. Few numbers need either: most
  // are written as they stand in the source.
  std::vector<std::uint64_t> numbers;
  // Strings that differ from their source text once decoded.
  std::string arena;

  static constexpr std::uint64_t decimalSignBit = std::uint64_t{1} << 63;

  // The text of a string node: for keys and for strings that are decoded or escape-free
  // their decoded text, for others the text as it stands in the source, which may hold
  // escapes and invalid UTF-8 (Decoded gives theirs).
  std::string_view Text(const Node& node) const {
    const char* const from = node.decoded ? arena.data() : source.data();
    return {from + node.data, node.size};
  }

  std::string Decoded(const Node& node) const {
    return node.decoded || node.escapeFree ? std::string(Text(node)) : DecodeStringText(Text(node));
  }

  double Number(const Node& node) const { return std::bit_cast<double>(numbers[node.data]); }
  bool DecimalNegative(const Node& node) const { return (numbers[node.data] & decimalSignBit) != 0; }
  std::uint64_t DecimalDigits(const Node& node) const { return numbers[node.data] & ~decimalSignBit; }
  int DecimalPower(const Node& node) const {
    return static_cast<int>(std::bit_cast<std::int64_t>(numbers[node.data + 1]));
  }

  // The node after the subtree of nodes[index].
  std::uint32_t Next(std::uint32_t index) const {
    const Node& node = nodes[index];
    switch (node.kind) {
      case Kind::Array:
        return node.data;
      case Kind::Object:
        return node.size == 0 ? index + 1 : members[node.data - 1];
      default:
        return index + 1;
    }
  }

  void Clear() {
    source = {};
    nodes.clear();
    members.clear();
    numbers.clear();
    arena.clear();
  }
};

}  // namespace kvd::json
