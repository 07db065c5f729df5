#pragma once
// Decoding of the combined market-data stream's messages.
//
// A message is an envelope {"stream": ..., "data": {event}}; the event's "e"
// names its kind. One pass over the message (simdjson on-demand) copies out
// every event field any handler reads, as it arrived; the handlers then
// decide what each value means. Conversions happen in the handlers so that
// an event they drop (unknown symbol, stale update id) can never fail over a
// field they would not have read.
//
// The parser and a padded copy buffer are kept in the decoder, so decoding a
// message allocates nothing once the buffers have grown. Texts in the result
// point into those buffers and stay valid until the next decode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "market_data/order_book.hpp"

namespace orvane {

// The message is no JSON object, is not JSON at all, or its "data" member is
// present but not an object. Ends the connection that delivered it.
class StreamMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One event field as it arrived.
struct FieldValue {
  enum class Kind : unsigned char { Absent, Null, Number, Text, Bool, Other };
  Kind kind = Kind::Absent;
  double number = 0.0;                 // Number
  std::optional<std::int64_t> integer; // Number written as an integer that fits
  std::string_view text;               // Text
  bool flag = false;                   // Bool; for Other: whether the list or map is non-empty

  bool absent_or_null() const { return kind == Kind::Absent || kind == Kind::Null; }
};

// A depth side ("b" or "a") as it arrived.
struct LevelsField {
  enum class Shape : unsigned char { Absent, Ok, NotAList, NotAPair };
  Shape shape = Shape::Absent;
  std::size_t bad_index = 0;  // NotAPair: the level that is not a two-element list
  std::vector<RawLevel> levels;
};

// The fields of one event that any handler reads; everything else is skipped.
struct EventFields {
  bool present = false;  // the message had a "data" member
  FieldValue e, s, u, last_update_id, p, q, m, T, i, r, E;
  LevelsField b, a;
};

class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Decodes one stream message. The envelope's "data" member is the event
  // (`present` false when there is none; a later duplicate member wins).
  const EventFields& decode_message(std::string_view message);
  // Decodes an event map given on its own.
  const EventFields& decode_event(std::string_view event_json);
  // The JSON text of the message's "data" member ("{}" when absent), as it
  // arrived; for the rare log line that shows a whole event.
  std::string event_text(std::string_view message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
