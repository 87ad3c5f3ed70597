// A decoded JSON document held flat: one array of nodes in document order, so that a
// document of any size costs a handful of allocations rather than one per value.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvd::json {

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

// One value. A container is followed directly by its whole subtree, so the next sibling
// of a node is the node after its subtree; an object's subtree holds each member as its
// key (a String node) directly followed by the value.
struct Node {
  Kind kind = Kind::Null;
  // For strings: whether the text was decoded into the document's arena rather than
  // taken as it stands from the source.
  bool decoded = false;
  // For strings from the source: the text needs no escapes when written, so the source
  // bytes from quotation mark to quotation mark are the written form.
  bool escapeFree = false;
  // String, NumberText: its length in bytes. Object: its number of distinct keys.
  // Decimal: the power of ten, as a two's complement bit pattern.
  std::uint32_t size = 0;
  // Number: the double's bits. Decimal: the digits, with the sign in the top bit.
  // String, NumberText: offset of the text in the source or arena.
  // Container: index of the node after the subtree (low half); for objects also the
  // index of its first entry in Document::members (high half).
  std::uint64_t data = 0;

  static constexpr std::uint64_t decimalSignBit = std::uint64_t{1} << 63;

  double Number() const { return std::bit_cast<double>(data); }
  bool DecimalNegative() const { return (data & decimalSignBit) != 0; }
  std::uint64_t DecimalDigits() const { return data & ~decimalSignBit; }
  int DecimalPower() const { return std::bit_cast<std::int32_t>(size); }
  std::uint32_t End() const { return static_cast<std::uint32_t>(data); }
  std::uint32_t FirstMember() const { return static_cast<std::uint32_t>(data >> 32); }
};

struct Document {
  // The text that was read; strings that needed no decoding point into it.
  std::string_view source;
  // Pre-order; nodes[0] is the top-level value.
  std::vector<Node> nodes;
  // For each object, the node indices of its keys in ascending key order, one per
  // distinct key (the last occurrence); Node::firstMember and Node::size select them.
  std::vector<std::uint32_t> members;
  // Strings that differ from their source text once decoded.
  std::string arena;

  std::string_view Text(const Node& node) const {
    const char* const from = node.decoded ? arena.data() : source.data();
    return {from + node.data, node.size};
  }

  // The node after the subtree of nodes[index].
  std::uint32_t Next(std::uint32_t index) const {
    const Node& node = nodes[index];
    return node.kind == Kind::Array || node.kind == Kind::Object ? node.End() : index + 1;
  }

  void Clear() {
    source = {};
    nodes.clear();
    members.clear();
    arena.clear();
  }
};

}  // namespace kvd::json
