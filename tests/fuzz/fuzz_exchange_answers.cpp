// The exchange's REST answers as the client reads them: the input is one
// answer's body, read as the client reads every answer (read_answer) and
// then by each reader the client applies to one: positions, orders, the
// markets table and its rounding, tickers, order books, balances, candles,
// and the error code of a refusal. Its first line is also read as a
// Retry-After header.
//
// Checked:
//  - a body that nlohmann's own parser reads reads the same here (the same
//    keys in the same order, the same values), unless it nests deeper than
//    the limit or holds a number beyond a double or a 64-bit integer, or an
//    error code beyond an int; a read answer never nests deeper;
//  - nothing but the client's own errors leaves a reader (and the two
//    errors their contracts name: the markets table's for an answer
//    without a symbol list, the signed size's for a size that is no
//    number);
//  - a record's datetime is the ISO form of its timestamp;
//  - an amount or a price cut to a market's step or tick is plain decimal
//    text and a multiple of it, or the client's refusal of that order;
//  - a Retry-After holds between 0 and a week.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/markets.hpp"
#include "exchange/records.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using namespace orvane::exchange;
using fuzz::broken;
using fuzz::depth_of;

// nlohmann's ordered parser does quadratic work on big maps: the cross
// check is left to inputs of a few pages.
constexpr std::size_t kCrossCheckBytes = 64 * 1024;


// Runs one reader; its own errors are answers, anything else is a fault.
void reader(const char* what, std::string_view input, const std::function<void()>& read) {
  try {
    read();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    broken(std::string(what) + " let out " + e.what(), input);
  }
}

void check_time(const Json& record, const char* what, std::string_view input) {
  const Json& ts = record["timestamp"];
  const Json& dt = record["datetime"];
  if (ts.is_null() != dt.is_null()) broken(std::string(what) + ": timestamp and datetime disagree", input);
  if (ts.is_null()) return;
  if (!ts.is_number_integer() || !dt.is_string() || dt.get<std::string>() != iso8601(ts.get<std::int64_t>()) ||
      dt.get<std::string>().size() != 24)
    broken(std::string(what) + ": datetime is not the ISO form of its timestamp", input);
}

void check_rounding(const char* what, const std::function<std::string()>& round, const std::string& step_text,
                    std::string_view input) {
  std::string text;
  try {
    text = round();
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::InvalidOrder) broken(std::string(what) + " refused as " + e.kind_name(), input);
    return;
  } catch (const std::exception& e) {
    broken(std::string(what) + " let out " + e.what(), input);
  }
  const auto value = Decimal::parse(text);
  if (!value || text.find_first_of("eE") != std::string::npos)
    broken(std::string(what) + " is not plain decimal text: " + text, input);
  const auto step = Decimal::parse(step_text);
  if (!step || step->is_zero() || step->negative()) return;
  try {
    if (!value->multiple_of(*step)) broken(std::string(what) + " " + text + " is off its step " + step_text, input);
  } catch (const std::overflow_error&) {
    // Beyond the digits this check can compare; the client rounded it.
  }
}

void check_markets(const Json& root, std::string_view input) {
  Markets markets;
  try {
    markets = Markets::parse(root);
  } catch (const Error&) {
    return;
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "exchange info without a symbol list")
      broken(std::string("the markets table let out ") + e.what(), input);
    return;
  }
  for (const auto& symbol : markets.symbols()) {
    const Market& m = markets.market(symbol);
    (void)m.to_json();
    for (const double v : {0.043, 0.0016, 1.5, 123.456, 3012.625, 65000.05, 1e-8, 1e10}) {
      check_rounding("an amount", [&] { return amount_to_precision(m, v); }, m.step_size, input);
      check_rounding("a price", [&] { return price_to_precision(m, v); }, m.tick_size, input);
    }
  }
}

void check_records(const Json& root, std::string_view input) {
  const auto each_record = [&](const Json& raw) {
    reader("the position reader", input, [&] {
      const Json p = parse_position(raw, nullptr);
      if (p["info"] != raw) broken("a position's info is not its raw record", input);
      check_time(p, "a position", input);
      try {
        (void)signed_size(p);
      } catch (const std::invalid_argument&) {
      }
    });
    reader("the order reader", input, [&] { check_time(parse_order(raw, nullptr), "an order", input); });
  };
  if (root.is_array()) {
    for (const Json& e : root)
      if (e.is_object()) each_record(e);
    reader("the candle reader", input, [&] { (void)parse_ohlcv(root); });
  }
  if (!root.is_object()) return;
  each_record(root);
  reader("the ticker reader", input, [&] { check_time(parse_ticker(root, "BTC/USDT:USDT"), "a ticker", input); });
  reader("the order book reader", input,
         [&] { check_time(parse_order_book(root, "BTC/USDT:USDT"), "an order book", input); });
  reader("the balance reader", input, [&] { (void)parse_balance(root); });
  check_markets(root, input);
}

void check_read(const Answer& answer, std::string_view input) {
  if (answer.json && depth_of(*answer.json) > kMaxAnswerDepth) broken("an answer read past the depth limit", input);
  if (answer.json.has_value() == !answer.fault.empty()) broken("an answer both read and refused, or neither", input);
  // nlohmann takes a NUL byte for the end of its input.
  if (input.size() > kCrossCheckBytes || input.find('\0') != std::string_view::npos) return;
  const Json reference = Json::parse(input, nullptr, false);
  if (answer.json) {
    if (reference.is_discarded()) broken("an answer nlohmann refuses was read", input);
    if (reference != *answer.json) broken("an answer read otherwise than nlohmann reads it", input);
    return;
  }
  if (reference.is_discarded()) return;
  const bool allowed = depth_of(reference) > kMaxAnswerDepth ||
                       answer.fault.find("number") != std::string::npos ||
                       answer.fault == "an error code beyond the exchange's codes";
  if (!allowed) broken("an answer nlohmann reads was refused: " + answer.fault, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string header(input.substr(0, std::min<std::size_t>(input.find('\n'), 64)));
  const auto held = retry_after_seconds(header, 1750000000.0);
  if (held && !(*held >= 0.0 && *held <= kMaxRetryAfterSeconds)) broken("a Retry-After outside 0 to a week", input);

  const Answer answer = read_answer(input);
  check_read(answer, input);
  if (!answer.json) return 0;
  if (answer.code)
    for (const int status : {200, 400, 403, 418, 429, 503}) (void)kind_name(classify(status, answer.code));
  check_records(*answer.json, input);
  return 0;
}
