#include "exchange/errors.hpp"

#include <cstdio>
#include <utility>

namespace orvane::exchange {
namespace {

struct CodeKind {
  int code;
  ErrorKind kind;
};

// The exchange's error codes that say more than their HTTP status. Codes not
// listed fall back to the status (classify).
constexpr CodeKind kCodeKinds[] = {
    {-1000, ErrorKind::ExchangeNotAvailable},  // unknown error while processing
    {-1001, ErrorKind::ExchangeNotAvailable},  // internal error; unable to process
    {-1002, ErrorKind::AuthenticationError},   // not authorized for this request
    {-1003, ErrorKind::RateLimitExceeded},     // too many requests
    {-1006, ErrorKind::ExchangeNotAvailable},  // unexpected answer from the message bus
    {-1007, ErrorKind::RequestTimeout},        // backend time-out: outcome unknown
    {-1008, ErrorKind::ExchangeNotAvailable},  // server overloaded
    {-1013, ErrorKind::InvalidOrder},          // a filter refused the order
    {-1015, ErrorKind::RateLimitExceeded},     // too many new orders
    {-1016, ErrorKind::ExchangeNotAvailable},  // service shutting down
    {-1021, ErrorKind::InvalidNonce},          // timestamp outside recvWindow / ahead of server
    {-1022, ErrorKind::AuthenticationError},   // signature not valid
    {-1100, ErrorKind::BadRequest},            // illegal characters in a parameter
    {-1101, ErrorKind::BadRequest},            // too many parameters
    {-1102, ErrorKind::BadRequest},            // mandatory parameter missing
    {-1103, ErrorKind::BadRequest},            // unknown parameter
    {-1104, ErrorKind::BadRequest},            // parameters not read
    {-1106, ErrorKind::BadRequest},            // parameter sent when not required
    {-1111, ErrorKind::InvalidOrder},          // precision over the asset's maximum
    {-1115, ErrorKind::InvalidOrder},          // invalid time in force
    {-1116, ErrorKind::InvalidOrder},          // invalid order type
    {-1117, ErrorKind::InvalidOrder},          // invalid side
    {-1121, ErrorKind::BadSymbol},             // invalid symbol
    {-1122, ErrorKind::BadSymbol},             // symbol not trading
    {-1131, ErrorKind::BadRequest},            // recvWindow too large
    {-2010, ErrorKind::InvalidOrder},          // new order rejected
    {-2011, ErrorKind::OrderNotFound},         // cancel rejected: unknown order
    {-2013, ErrorKind::OrderNotFound},         // order does not exist
    {-2014, ErrorKind::AuthenticationError},   // API key format invalid
    {-2015, ErrorKind::AuthenticationError},   // invalid key, IP or permissions
    {-2018, ErrorKind::InsufficientFunds},     // balance insufficient
    {-2019, ErrorKind::InsufficientFunds},     // margin insufficient
    {-2020, ErrorKind::InvalidOrder},          // unable to fill
    {-2021, ErrorKind::InvalidOrder},          // would trigger immediately
    {-2022, ErrorKind::InvalidOrder},          // reduce-only refused
    {-2024, ErrorKind::InsufficientFunds},     // position not sufficient
    {-2025, ErrorKind::InvalidOrder},          // too many open orders
    {-2027, ErrorKind::InvalidOrder},          // position limit at this leverage
    {-2028, ErrorKind::InsufficientFunds},     // leverage too small for the margin
    {-4003, ErrorKind::InvalidOrder},          // quantity ≤ 0
    {-4004, ErrorKind::InvalidOrder},          // quantity below minimum
    {-4005, ErrorKind::InvalidOrder},          // quantity above maximum
    {-4013, ErrorKind::InvalidOrder},          // price below minimum
    {-4014, ErrorKind::InvalidOrder},          // price not a multiple of the tick
    {-4015, ErrorKind::InvalidOrder},          // client order id not valid
    {-4016, ErrorKind::InvalidOrder},          // price above the allowed band
    {-4023, ErrorKind::InvalidOrder},          // quantity not a multiple of the step
    {-4024, ErrorKind::InvalidOrder},          // price below the allowed band
    {-4061, ErrorKind::InvalidOrder},          // position side does not match the account's mode
    {-4116, ErrorKind::InvalidOrder},          // client order id duplicated
    {-4131, ErrorKind::InvalidOrder},          // counterparty best price out of range
    {-4164, ErrorKind::InvalidOrder},          // notional below the minimum
    {-5021, ErrorKind::InvalidOrder},          // FOK order could not fill at once
    {-5022, ErrorKind::InvalidOrder},          // post-only (GTX) order would have traded at once
};

}  // namespace

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ExchangeError: return "ExchangeError";
    case ErrorKind::AuthenticationError: return "AuthenticationError";
    case ErrorKind::InsufficientFunds: return "InsufficientFunds";
    case ErrorKind::InvalidOrder: return "InvalidOrder";
    case ErrorKind::OrderNotFound: return "OrderNotFound";
    case ErrorKind::BadSymbol: return "BadSymbol";
    case ErrorKind::BadRequest: return "BadRequest";
    case ErrorKind::BadResponse: return "BadResponse";
    case ErrorKind::NetworkError: return "NetworkError";
    case ErrorKind::InvalidNonce: return "InvalidNonce";
    case ErrorKind::RequestTimeout: return "RequestTimeout";
    case ErrorKind::ExchangeNotAvailable: return "ExchangeNotAvailable";
    case ErrorKind::DDoSProtection: return "DDoSProtection";
    case ErrorKind::RateLimitExceeded: return "RateLimitExceeded";
  }
  return "ExchangeError";
}

Error::Error(ErrorKind kind, std::string message, std::optional<int> code, int http_status,
             std::string exchange_message)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      code_(code),
      http_status_(http_status),
      exchange_message_(std::move(exchange_message)) {}

std::string Error::repr() const { return std::string(kind_name()) + "(" + py_quote(what()) + ")"; }

void throw_error(ErrorKind kind, std::string message, std::optional<int> code, int http_status,
                 std::string exchange_message) {
  auto m = std::move(message);
  auto x = std::move(exchange_message);
  switch (kind) {
    case ErrorKind::ExchangeError: throw ExchangeError(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::AuthenticationError: throw AuthenticationError(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::InsufficientFunds: throw InsufficientFunds(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::InvalidOrder: throw InvalidOrder(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::OrderNotFound: throw OrderNotFound(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::BadSymbol: throw BadSymbol(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::BadRequest: throw BadRequest(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::BadResponse: throw BadResponse(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::NetworkError: throw NetworkError(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::InvalidNonce: throw InvalidNonce(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::RequestTimeout: throw RequestTimeout(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::ExchangeNotAvailable:
      throw ExchangeNotAvailable(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::DDoSProtection: throw DDoSProtection(kind, std::move(m), code, http_status, std::move(x));
    case ErrorKind::RateLimitExceeded: throw RateLimitExceeded(kind, std::move(m), code, http_status, std::move(x));
  }
  throw ExchangeError(ErrorKind::ExchangeError, std::move(m), code, http_status, std::move(x));
}

ErrorKind classify(int http_status, std::optional<int> code) {
  // The status of a ban or a rate limit wins over any code in the body: the
  // client must hold its requests either way.
  if (http_status == 418) return ErrorKind::DDoSProtection;
  if (http_status == 429) return ErrorKind::RateLimitExceeded;
  if (code) {
    for (const auto& ck : kCodeKinds)
      if (ck.code == *code) return ck.kind;
  }
  if (http_status == 401) return ErrorKind::AuthenticationError;
  // The exchange answers 403 when its web application firewall refuses us.
  if (http_status == 403) return ErrorKind::DDoSProtection;
  if (http_status == 408) return ErrorKind::RequestTimeout;
  // 504: the gateway gave up waiting for the backend; the request may still
  // have been carried out.
  if (http_status == 504) return ErrorKind::RequestTimeout;
  if (http_status >= 500) return ErrorKind::ExchangeNotAvailable;
  if (http_status >= 400) return code ? ErrorKind::ExchangeError : ErrorKind::BadRequest;
  return ErrorKind::ExchangeError;
}

std::string py_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(q);
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return py_quote(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return py_quote(text.substr(0, cut)) + "...";
}

}  // namespace orvane::exchange
