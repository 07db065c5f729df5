#include "market_data/stream_decoder.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <simdjson.h>

#include "infrastructure/json_number.hpp"

namespace orvane {
namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void fail_json(simdjson::error_code err) {
  throw StreamMessageError(std::string("invalid JSON: ") + simdjson::error_message(err));
}

template <class T>
T take(simdjson::simdjson_result<T>&& r) {
  T v;
  if (const auto err = std::move(r).get(v)) fail_json(err);
  return v;
}

void reset(FieldValue& f) { f = FieldValue{}; }

// Nothing but white space follows the value just read.
bool at_end(od::document& doc) {
  const char* location = nullptr;
  return doc.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
}

void reset(LevelsField& l) {
  l.shape = LevelsField::Shape::Absent;
  l.bad_index = 0;
  l.levels.clear();  // keeps its capacity
}

void reset(EventFields& ev) {
  ev.present = false;
  for (FieldValue* f : {&ev.e, &ev.s, &ev.u, &ev.last_update_id, &ev.p, &ev.q, &ev.m, &ev.T, &ev.i, &ev.r, &ev.E})
    reset(*f);
  reset(ev.b);
  reset(ev.a);
}

// A list or map counts as true when it holds anything, as Python's truth
// test of the field would.
bool non_empty_container(std::string_view raw) {
  std::size_t inner = 0;
  for (const char c : raw)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') ++inner;
  return inner > 2;
}

// A real number of the message, read exactly (exact_double).
double exact_real(od::value v) {
  double value = 0.0;
  if (const auto err = exact_double(v, value)) fail_json(err);
  return value;
}

void read_scalar(od::value v, FieldValue& out) {
  out = FieldValue{};
  switch (take(v.type())) {
    case od::json_type::number: {
      od::number n = take(v.get_number());
      out.kind = FieldValue::Kind::Number;
      switch (n.get_number_type()) {
        case od::number_type::signed_integer:
          out.integer = n.get_int64();
          out.number = static_cast<double>(*out.integer);
          break;
        case od::number_type::unsigned_integer:
          out.number = static_cast<double>(n.get_uint64());
          break;
        case od::number_type::floating_point_number:
          out.number = exact_real(v);
          break;
      }
      return;
    }
    case od::json_type::string:
      out.kind = FieldValue::Kind::Text;
      out.text = take(v.get_string());
      return;
    case od::json_type::boolean:
      out.kind = FieldValue::Kind::Bool;
      out.flag = take(v.get_bool());
      return;
    case od::json_type::null:
      out.kind = FieldValue::Kind::Null;
      return;
    case od::json_type::array:
      out.kind = FieldValue::Kind::Other;
      out.flag = non_empty_container(take(take(v.get_array()).raw_json()));
      return;
    case od::json_type::object:
      out.kind = FieldValue::Kind::Other;
      out.flag = non_empty_container(take(take(v.get_object()).raw_json()));
      return;
  }
}

// Levels that are not in the exchange's own form (the fast reader below
// takes those): numbers as exact_real reads them, texts for the book's own
// reader (Python's float rules).
LevelValue level_value(od::value v) {
  switch (take(v.type())) {
    case od::json_type::number: return LevelValue(exact_real(v));
    case od::json_type::string: return LevelValue(take(v.get_string()));
    default: return LevelValue();
  }
}

// A side in the exchange's own form, [["p","q"],["p","q"],...] without
// white space and with plain texts, read straight from the message text.
// False for anything else: the general reader below then takes the side.
bool scan_levels(std::string_view raw, std::vector<RawLevel>& out) {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  const char* p = raw.data();
  const char* const end = p + raw.size();
  const auto text = [&](LevelValue& value) {
    if (p == end || *p != '"') return false;
    const char* const start = ++p;
    while (p != end && *p != '"') {
      if (*p == '\\') return false;  // escapes: the general reader unescapes
      ++p;
    }
    if (p == end) return false;
    const std::string_view t(start, static_cast<std::size_t>(p - start));
    ++p;
    double number = 0.0;
    value = read_short_decimal(t, number) ? LevelValue(number) : LevelValue(t);
    return true;
  };
  out.clear();
  if (p == end || *p++ != '[') return false;
  if (p != end && *p == ']') return ++p == end;
  for (;;) {
    RawLevel level;
    if (p == end || *p++ != '[' || !text(level.price) || p == end || *p++ != ',' || !text(level.qty) || p == end ||
        *p++ != ']')
      return false;
    out.push_back(level);
    if (p == end) return false;
    const char c = *p++;
    if (c == ']') return p == end;
    if (c != ',') return false;
  }
}

// Reads one side; false when the fast form did not fit and the message must
// be read again with `fast` off.
bool read_levels(od::value v, LevelsField& out, bool fast) {
  reset(out);
  if (take(v.type()) != od::json_type::array) {
    out.shape = LevelsField::Shape::NotAList;
    return true;
  }
  out.shape = LevelsField::Shape::Ok;
  od::array levels = take(v.get_array());
  if (fast) return scan_levels(take(levels.raw_json()), out.levels);
  std::size_t index = 0;
  for (auto item : levels) {
    od::value level = take(std::move(item));
    if (take(level.type()) != od::json_type::array) {
      out.shape = LevelsField::Shape::NotAPair;
      out.bad_index = index;
      return true;  // the parent's iteration skips what is left
    }
    RawLevel raw;
    std::size_t n = 0;
    for (auto element : take(level.get_array())) {
      od::value ev = take(std::move(element));
      if (n == 0) raw.price = level_value(ev);
      if (n == 1) raw.qty = level_value(ev);
      ++n;
    }
    if (n != 2) {
      out.shape = LevelsField::Shape::NotAPair;
      out.bad_index = index;
      return true;
    }
    out.levels.push_back(raw);
    ++index;
  }
  return true;
}

bool read_event(od::value v, EventFields& ev, bool fast) {
  if (take(v.type()) != od::json_type::object) throw StreamMessageError("event is not a JSON object");
  reset(ev);
  ev.present = true;
  od::object obj = take(v.get_object());
  for (auto item : obj) {
    od::field field = take(std::move(item));
    const std::string_view key = take(field.unescaped_key());
    if (key.size() == 1) {
      FieldValue* target = nullptr;
      switch (key[0]) {
        case 'e': target = &ev.e; break;
        case 's': target = &ev.s; break;
        case 'u': target = &ev.u; break;
        case 'p': target = &ev.p; break;
        case 'q': target = &ev.q; break;
        case 'm': target = &ev.m; break;
        case 'T': target = &ev.T; break;
        case 'i': target = &ev.i; break;
        case 'r': target = &ev.r; break;
        case 'E': target = &ev.E; break;
        case 'b':
          if (!read_levels(field.value(), ev.b, fast)) return false;
          continue;
        case 'a':
          if (!read_levels(field.value(), ev.a, fast)) return false;
          continue;
        default: continue;
      }
      read_scalar(field.value(), *target);
    } else if (key == "lastUpdateId") {
      read_scalar(field.value(), ev.last_update_id);
    }
  }
  return true;
}

// One pass over a whole message; false when a side did not fit the fast
// form, and the message must be read again with `fast` off.
bool read_message(od::document& doc, EventFields& ev, bool fast) {
  reset(ev);
  od::object envelope;
  if (const auto err = doc.get_object().get(envelope)) {
    if (err == simdjson::INCORRECT_TYPE) throw StreamMessageError("message is not a JSON object");
    fail_json(err);
  }
  for (auto item : envelope) {
    od::field field = take(std::move(item));
    if (take(field.unescaped_key()) == "data" && !read_event(field.value(), ev, fast)) return false;
  }
  if (!at_end(doc)) throw StreamMessageError("invalid JSON: content after the message");
  return true;
}

// The same for an event map given on its own.
bool read_lone_event(od::document& doc, EventFields& ev, bool fast) {
  reset(ev);
  od::value root;
  if (doc.get_value().get(root)) throw StreamMessageError("event is not a JSON object");
  if (!read_event(root, ev, fast)) return false;
  if (!at_end(doc)) throw StreamMessageError("invalid JSON: content after the event");
  return true;
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Under a fuzzer: the fast form of the depth sides is only a shortcut, so
// whatever it read, the general reader must read alike.
bool same_real(std::optional<double> x, std::optional<double> y) {
  if (!x || !y) return x.has_value() == y.has_value();
  return *x == *y || (std::isnan(*x) && std::isnan(*y));
}

bool same_field(const FieldValue& x, const FieldValue& y) {
  return x.kind == y.kind && same_real(x.number, y.number) && x.integer == y.integer && x.text == y.text &&
         x.flag == y.flag;
}

bool same_levels(const LevelsField& x, const LevelsField& y) {
  if (x.shape != y.shape || x.bad_index != y.bad_index || x.levels.size() != y.levels.size()) return false;
  for (std::size_t i = 0; i < x.levels.size(); ++i)
    if (!same_real(read_real(x.levels[i].price), read_real(y.levels[i].price)) ||
        !same_real(read_real(x.levels[i].qty), read_real(y.levels[i].qty)))
      return false;
  return true;
}

void same_as_general(std::string_view text, const EventFields& fast,
                     bool (*reader)(od::document&, EventFields&, bool)) {
  static od::parser parser;  // the fuzzer runs on one thread
  const simdjson::padded_string padded(text);
  EventFields general;
  bool whole = false;
  std::string error;
  try {
    od::document doc = take(parser.iterate(padded));
    whole = reader(doc, general, false);
  } catch (const StreamMessageError& e) {
    error = e.what();
  }
  bool same = whole && fast.present == general.present && same_levels(fast.b, general.b) &&
              same_levels(fast.a, general.a);
  const FieldValue EventFields::*const fields[] = {&EventFields::e, &EventFields::s, &EventFields::u,
                                                   &EventFields::last_update_id, &EventFields::p, &EventFields::q,
                                                   &EventFields::m, &EventFields::T, &EventFields::i,
                                                   &EventFields::r, &EventFields::E};
  for (const auto f : fields) same = same && same_field(fast.*f, general.*f);
  if (same) return;
  std::fprintf(stderr, "stream message read differently by the fast and the general reader: %s\n%.*s\n",
               error.c_str(), static_cast<int>(text.size()), text.data());
  std::abort();
}
#endif

}  // namespace

struct StreamDecoder::Impl {
  od::parser parser;
  std::string buffer;  // the message, copied with the padding simdjson reads past its end
  EventFields fields;

  od::document load(std::string_view text) {
    buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(text);
    return reload();
  }
  // The buffer's text from its start again.
  od::document reload() { return take(parser.iterate(std::string_view(buffer), buffer.capacity())); }

  // Levels are first read in the exchange's own form; a side in any other
  // form has the whole text read again by the general reader.
  const EventFields& decode(std::string_view text, bool (*reader)(od::document&, EventFields&, bool)) {
    od::document doc = load(text);
    if (reader(doc, fields, true)) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
      same_as_general(text, fields, reader);
#endif
      return fields;
    }
    od::document again = reload();
    reader(again, fields, false);
    return fields;
  }
};

StreamDecoder::StreamDecoder() : impl_(std::make_unique<Impl>()) {}
StreamDecoder::~StreamDecoder() = default;

const EventFields& StreamDecoder::decode_message(std::string_view message) {
  return impl_->decode(message, read_message);
}

const EventFields& StreamDecoder::decode_event(std::string_view event_json) {
  return impl_->decode(event_json, read_lone_event);
}

std::string StreamDecoder::event_text(std::string_view message) {
  // A parser of its own: the fields of the last decode point into the main
  // parser's buffers and must survive this call.
  od::parser parser;
  const simdjson::padded_string padded(message);
  od::document doc;
  od::object envelope;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(envelope)) return "{}";
  std::string text = "{}";
  for (auto item : envelope) {
    od::field field;
    std::string_view key;
    if (std::move(item).get(field) || field.unescaped_key().get(key)) break;
    if (key != "data") continue;
    od::object event;
    std::string_view raw;
    if (!field.value().get_object().get(event) && !event.raw_json().get(raw)) text.assign(raw);
  }
  return text;
}

}  // namespace orvane
