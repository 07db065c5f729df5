/*
 * Pulls two leg prices and a time out of one JSON text in a single forward pass of simdjson's
 * on-demand parser. The root loop gathers marks, first book levels and time into locals, in
 * whatever order the keys come, and only after it does a book's mid stand in for a mark of 0 or
 * less. The helpers consume each value as they meet it, since the parser reads forward and does
 * not keep what it has passed. A value of the wrong type leaves through one throwing function,
 * while a record that cannot be used gives an empty result.
 */
#include "trader/market_snapshot.hpp"

#include <stdexcept>

#include <simdjson.h>

#include "infrastructure/json_number.hpp"

namespace orvane {
namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void bad_value(const std::string& what) { throw std::runtime_error("market snapshot: " + what); }

// Read exactly: simdjson's own double is far off for some long forms.
double number(od::value value, const std::string& what) {
  double d = 0.0;
  if (exact_double(value, d) != simdjson::SUCCESS) bad_value(what + " is not a number");
  return d;
}

// Which legs a key of `marks` or `books` names (a symbol may be both legs).
struct Legs {
  bool a;
  bool b;
  bool any() const { return a || b; }
};

// The first price of a side's first (price, quantity) pair; nothing for an
// empty side.
std::optional<double> first_price(od::value side, const std::string& what) {
  od::array levels;
  if (side.get_array().get(levels) != simdjson::SUCCESS) bad_value(what + " is not a list");
  // The first level decides: the body returns or throws, so deeper levels are neither read nor
  // checked.
  for (auto level : levels) {
    od::array pair;
    if (level.get_array().get(pair) != simdjson::SUCCESS) bad_value(what + " level is not a pair");
    // Returns on the first element, so the line after this loop is reached only for an empty pair.
    // The quantity is not looked at: [100.5, 3] gives 100.5.
    for (auto price : pair) {
      od::value v;
      if (price.get(v) != simdjson::SUCCESS) bad_value(what + " level is malformed");
      return number(v, what + " price");
    }
    bad_value(what + " level is empty");
  }
  return std::nullopt;
}

struct Book {
  std::optional<double> bid;
  std::optional<double> ask;
};

Book read_book(od::value value, const std::string& symbol) {
  od::object book;
  if (value.get_object().get(book) != simdjson::SUCCESS) bad_value("book of " + symbol + " is not a map");
  // Both sides start empty, and a side that is absent or an empty list stays so, which later rules
  // out the mid.
  Book result;
  for (auto field : book) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) bad_value("malformed book of " + symbol);
    if (key == "bids")
      result.bid = first_price(field.value(), "bids of " + symbol);
    else if (key == "asks")
      result.ask = first_price(field.value(), "asks of " + symbol);
  }
  return result;
}

double read_mark_price(od::value value, const std::string& symbol) {
  od::object mark;
  if (value.get_object().get(mark) != simdjson::SUCCESS) bad_value("mark of " + symbol + " is not a map");
  // An entry without `mark_price` keeps this 0.0, the value that lets the book's mid take over.
  double price = 0.0;
  for (auto field : mark) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) bad_value("malformed mark of " + symbol);
    if (key == "mark_price") price = number(field.value(), "mark_price of " + symbol);
  }
  return price;
}

}  // namespace

std::optional<LegPrices> snapshot_leg_prices(std::string_view record_text, const std::string& sym_a,
                                             const std::string& sym_b) {
  // One parser per thread: the main loop reads a snapshot every second and
  // reuses its buffers.
  thread_local od::parser parser;
  // The document borrows the parser's buffers and the caller's text, so no view or value taken
  // from it may outlive this call. The result carries plain numbers only.
  od::document doc;
  if (parser.iterate(record_text.data(), record_text.size(), record_text.size() + simdjson::SIMDJSON_PADDING)
          .get(doc) != simdjson::SUCCESS)
    return std::nullopt;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;

  bool has_marks = false;
  double mark[2] = {0.0, 0.0};
  Book book[2];
  std::optional<double> ts;
  // Values the rule reads are checked where they are read; one that does
  // not read at all (a malformed text) surfaces as simdjson's exception.
  try {
    for (auto field : root) {
      std::string_view key;
      // An unreadable key at the root ends with an empty result, whereas one inside a nested map
      // throws.
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
      if (key == "ts") {
        od::value value = field.value();
        // A null `ts` counts as no time and also drops one read earlier in the record.
        ts = value.is_null() ? std::nullopt : std::optional<double>(number(value, "ts"));
        continue;
      }
      const bool is_marks = key == "marks";
      if (!is_marks && key != "books") continue;
      od::value value = field.value();
      if (value.is_null()) {
        if (is_marks) has_marks = false;
        continue;
      }
      od::object map;
      if (value.get_object().get(map) != simdjson::SUCCESS) bad_value(std::string(key) + " is not a map");
      if (is_marks) {
        // A repeated `marks` replaces the earlier map as a whole: without the reset a leg missing
        // from the second would keep its price from the first.
        has_marks = true;
        mark[0] = mark[1] = 0.0;
      } else {
        book[0] = book[1] = Book{};
      }
      for (auto entry : map) {
        std::string_view symbol;
        if (entry.unescaped_key().get(symbol) != simdjson::SUCCESS) bad_value("malformed " + std::string(key));
        const Legs legs{symbol == sym_a, symbol == sym_b};
        // Entries of other symbols are passed over without a type check, so a wrongly typed one
        // there does not spoil the record.
        if (!legs.any()) continue;
        const std::string name(symbol);
        if (is_marks) {
          const double price = read_mark_price(entry.value(), name);
          if (legs.a) mark[0] = price;
          if (legs.b) mark[1] = price;
        } else {
          const Book b = read_book(entry.value(), name);
          if (legs.a) book[0] = b;
          if (legs.b) book[1] = b;
        }
      }
    }
  } catch (const simdjson::simdjson_error& e) {
    bad_value(std::string("malformed record (") + e.what() + ")");
  }
  if (!has_marks) return std::nullopt;

  LegPrices prices{mark[0], mark[1], ts};
  double* leg_price[2] = {&prices.mark_a, &prices.mark_b};
  // Each leg is settled alone. A mark of 0 with a first bid of 100 and a first ask of 102 becomes
  // 101; with one side empty the mark stays as it was read.
  for (int i = 0; i < 2; ++i) {
    if (*leg_price[i] <= 0.0 && book[i].bid && book[i].ask) *leg_price[i] = (*book[i].bid + *book[i].ask) / 2.0;
  }
  return prices;
}

}  // namespace orvane
