#pragma once
// Typed errors of the exchange client.
//
// Two families, as the callers need them: the exchange refused the request
// (ExchangeError and below) or the request may not have reached it / its
// answer did not reach us (NetworkError and below). Each error carries its
// kind's name, the exchange's error code and message when the exchange sent
// them, and the HTTP status.
//
// No error text ever holds the API key, the secret, a signature or a signed
// query string: messages name the method and the path only, and an answer
// that echoes any of them is scrubbed before it becomes a message.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::exchange {

enum class ErrorKind {
  ExchangeError,         // refused for a reason without a kind of its own
  AuthenticationError,   // key missing, wrong or without rights; bad signature
  InsufficientFunds,     // margin or balance too small
  InvalidOrder,          // the exchange's order rules refused it
  OrderNotFound,         // cancel or query of an order the exchange does not know
  BadSymbol,             // a symbol the exchange (or the markets table) does not know
  BadRequest,            // malformed parameters
  BadResponse,           // an answer that does not read as the exchange's JSON
  NetworkError,          // connection, TLS or transfer failed
  InvalidNonce,          // timestamp outside the receive window
  RequestTimeout,        // no answer within the request's time-out; outcome unknown
  ExchangeNotAvailable,  // 5xx, maintenance, server busy; outcome may be unknown
  DDoSProtection,        // 418 (IP banned) or the firewall's 403
  RateLimitExceeded,     // 429 or the exchange's rate-limit codes
};

// "InvalidOrder", "RateLimitExceeded", ...
const char* kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message, std::optional<int> code = std::nullopt, int http_status = 0,
        std::string exchange_message = {});

  ErrorKind kind() const { return kind_; }
  const char* kind_name() const { return exchange::kind_name(kind_); }
  // The exchange's error code (-2019, -1021, ...), when it sent one.
  std::optional<int> code() const { return code_; }
  // The exchange's own "msg", when it sent one.
  const std::string& exchange_message() const { return exchange_message_; }
  // 0 when no HTTP answer arrived.
  int http_status() const { return http_status_; }
  // The kind followed by the quoted message, as Python shows an exception:
  // InvalidOrder('binanceusdm {"code":-5022,"msg":"..."}').
  std::string repr() const;

 private:
  ErrorKind kind_;
  std::optional<int> code_;
  int http_status_;
  std::string exchange_message_;
};

// The exchange refused the request.
class ExchangeError : public Error {
 public:
  using Error::Error;
};
class AuthenticationError : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};
class InsufficientFunds : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};
class InvalidOrder : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};
class OrderNotFound : public InvalidOrder {
 public:
  using InvalidOrder::InvalidOrder;
};
class BadSymbol : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};
class BadRequest : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};
class BadResponse : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};

// The request or its answer was lost, delayed or refused for load reasons;
// a retry later may succeed. For an order, its outcome may be unknown.
class NetworkError : public Error {
 public:
  using Error::Error;
};
class InvalidNonce : public NetworkError {
 public:
  using NetworkError::NetworkError;
};
class RequestTimeout : public NetworkError {
 public:
  using NetworkError::NetworkError;
};
class ExchangeNotAvailable : public NetworkError {
 public:
  using NetworkError::NetworkError;
};
class DDoSProtection : public NetworkError {
 public:
  using NetworkError::NetworkError;
};
class RateLimitExceeded : public DDoSProtection {
 public:
  using DDoSProtection::DDoSProtection;
};

// Throws the class that belongs to `kind`.
[[noreturn]] void throw_error(ErrorKind kind, std::string message, std::optional<int> code = std::nullopt,
                              int http_status = 0, std::string exchange_message = {});

// The kind of an exchange answer: by the exchange's code when it sent a
// known one, else by the HTTP status. `code` absent for answers without one.
ErrorKind classify(int http_status, std::optional<int> code);

// Python's repr() of a text: quoted, with the escapes Python uses.
std::string py_quote(std::string_view text);

// What an error text shows of a foreign text: py_quote of its first `limit`
// bytes (never cutting a UTF-8 character), with "..." after when it is
// longer. No error text holds a whole value from outside.
std::string excerpt(std::string_view text, std::size_t limit = 40);

}  // namespace orvane::exchange
