/*
 * Serialises an ordered_json tree by appending to one caller-owned string. dump_json switches on
 * the value's type and calls itself for array items and object members, passing the same style
 * down. Keys and string values both go through dump_json_string, which escapes what needs it with
 * help from a UTF-8 decoder, while reals go to dump_json_real and on to append_py_repr. No state
 * outlives a call.
 */
#include "infrastructure/json_text.hpp"

#include <charconv>
#include <cmath>

#include "infrastructure/text_format.hpp"

namespace orvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; malformed bytes decode as U+FFFD.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // An invalid lead byte or a sequence cut off by the end advances by one byte, so the caller's
  // loop still makes progress.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed: in C3 41 the 41 is read again and comes out as a plain A.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  i += len;
  return cp;
}

}  // namespace

void dump_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII goes out in one run.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run reached the end, so there is no s[i] left to read below.
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u(out, c);
      ++i;
    } else if (!ensure_ascii) {
      // Decoding serves only to find how many bytes to copy; the source bytes go out unchanged.
      const std::size_t start = i;
      decode_utf8(s, i);
      out.append(s.substr(start, i - start));
    } else {
      const unsigned cp = decode_utf8(s, i);
      if (cp >= 0x10000) {
        const unsigned v = cp - 0x10000;
        append_u(out, 0xD800 | (v >> 10));
        append_u(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u(out, cp);
      }
    }
  }
  out.push_back('"');
}

void dump_json_real(std::string& out, double v) {
  // append_py_repr would write nan or inf here, which JSON does not allow.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_py_repr(out, v);
}

void dump_json(std::string& out, const nlohmann::ordered_json& value, const JsonStyle& style) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out
      // of room.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_float:
      dump_json_real(out, value.get<double>());
      return;
    case value_t::string:
      dump_json_string(out, value.get_ref<const std::string&>(), style.ensure_ascii);
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const nlohmann::ordered_json::array_t&>()) {
        if (!first) out += style.item_separator;
        first = false;
        dump_json(out, item, style);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
        if (!first) out += style.item_separator;
        first = false;
        dump_json_string(out, k, style.ensure_ascii);
        out += style.key_separator;
        dump_json(out, v, style);
      }
      out.push_back('}');
      return;
    }
    case value_t::binary:
      out += "null";
      return;
  }
}

std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style) {
  std::string out;
  dump_json(out, value, style);
  return out;
}

}  // namespace orvane
