/*
 * Checks the path of a failed exchange answer: status and optional code select a kind, the kind
 * selects the exception type thrown, and the exception keeps the details for its printed form. The
 * quoting used in that form is tested separately.
 */
#include "exchange/errors.hpp"

#include <gtest/gtest.h>

namespace orvane::exchange {
namespace {

// Status 400 alone says little, so the code picks the kind: -2019 means InsufficientFunds and
// -2011 OrderNotFound. Status 418 is the exception, overriding even -2019. An unlisted code gives
// ExchangeError, whereas an answer with no code at all is judged by its status.
TEST(ErrorKinds, ExchangeAnswersAreClassifiedByCodeThenStatus) {
  struct Case {
    const char* name;
    int status;
    std::optional<int> code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"bad signature", 400, -1022, ErrorKind::AuthenticationError},
      {"wrong key", 401, -2015, ErrorKind::AuthenticationError},
      {"401 without a code", 401, std::nullopt, ErrorKind::AuthenticationError},
      {"timestamp outside the window", 400, -1021, ErrorKind::InvalidNonce},
      {"margin insufficient", 400, -2019, ErrorKind::InsufficientFunds},
      {"post-only would trade", 400, -5022, ErrorKind::InvalidOrder},
      {"reduce-only refused", 400, -2022, ErrorKind::InvalidOrder},
      {"notional too small", 400, -4164, ErrorKind::InvalidOrder},
      {"precision", 400, -1111, ErrorKind::InvalidOrder},
      {"off tick", 400, -4014, ErrorKind::InvalidOrder},
      {"unknown order", 400, -2011, ErrorKind::OrderNotFound},
      {"invalid symbol", 400, -1121, ErrorKind::BadSymbol},
      {"missing parameter", 400, -1102, ErrorKind::BadRequest},
      {"rate limit by status", 429, -1003, ErrorKind::RateLimitExceeded},
      {"ban wins over any code", 418, -2019, ErrorKind::DDoSProtection},
      {"firewall", 403, std::nullopt, ErrorKind::DDoSProtection},
      {"unknown error code", 400, -1000, ErrorKind::ExchangeNotAvailable},
      {"backend time-out", 400, -1007, ErrorKind::RequestTimeout},
      {"service unavailable", 503, std::nullopt, ErrorKind::ExchangeNotAvailable},
      {"gateway time-out", 504, std::nullopt, ErrorKind::RequestTimeout},
      {"unlisted code", 400, -4046, ErrorKind::ExchangeError},
      {"404 without a code", 404, std::nullopt, ErrorKind::BadRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.status, c.code), c.kind) << c.name;
}

// EXPECT_THROW also accepts derived types, so these lines prove that a handler for the broader
// type catches the narrower error, as InvalidOrder does for OrderNotFound.
TEST(ErrorKinds, EachKindIsThrownAsItsOwnTypeWithinItsFamily) {
  EXPECT_THROW(throw_error(ErrorKind::OrderNotFound, "m"), InvalidOrder);
  EXPECT_THROW(throw_error(ErrorKind::RateLimitExceeded, "m"), DDoSProtection);
  EXPECT_THROW(throw_error(ErrorKind::RequestTimeout, "m"), NetworkError);
  EXPECT_THROW(throw_error(ErrorKind::InsufficientFunds, "m"), ExchangeError);
  try {
    // The code comes before the status here, the reverse of classify. Both are integers, so
    // swapped arguments would still compile.
    throw_error(ErrorKind::InsufficientFunds, "binanceusdm {\"code\":-2019}", -2019, 400, "Margin is insufficient.");
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind_name(), "InsufficientFunds");
    EXPECT_EQ(e.code(), -2019);
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.exchange_message(), "Margin is insufficient.");
    EXPECT_EQ(e.repr(), "InsufficientFunds('binanceusdm {\"code\":-2019}')");
  }
}

// Single quotes are the default, and double quotes are used when the text holds a single quote but
// no double one. With both present, single quotes stay and the inner ones are escaped. A control
// character without a short escape is written in hex, as \x01.
TEST(ErrorKinds, RepresentationQuotesLikePython) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"line\nbreak\ttab", "'line\\nbreak\\ttab'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\x01", "'\\x01'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace orvane::exchange
