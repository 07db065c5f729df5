// The body of detail::round_trip, included by http_plain.cpp and
// http_tls.cpp only.

#include <cstdint>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "exchange/http_io.hpp"

namespace orvane::exchange::detail {
namespace {

// Largest answer we read: the full exchange info is a few megabytes.
constexpr std::uint64_t kBodyLimit = 64u * 1024 * 1024;

template <class Stream>
boost::asio::awaitable<HttpResponse> round_trip_on(Stream& stream, boost::beast::flat_buffer& buffer,
                                                   const HttpRequest& r, const std::string& host_header,
                                                   RoundTrip& state) {
  namespace http = boost::beast::http;
  namespace net = boost::asio;
  http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, "orvane/0.1");
  req.set(http::field::accept, "application/json");
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (r.fresh_connection) req.keep_alive(false);
  if (!r.content_type.empty()) req.set(http::field::content_type, r.content_type);
  req.body() = r.body;
  req.prepare_payload();
  co_await http::async_write(stream, req, net::use_awaitable);
  state.written = true;

  http::response_parser<http::string_body> parser;
  parser.body_limit(r.body_limit ? r.body_limit : kBodyLimit);
  try {
    co_await http::async_read(stream, buffer, parser, net::use_awaitable);
  } catch (...) {
    state.answered = parser.got_some() || buffer.size() != 0;
    throw;
  }
  state.answered = true;
  auto& msg = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  out.retry_after = std::string(msg[http::field::retry_after]);
  out.location = std::string(msg[http::field::location]);
  out.body = std::move(msg.body());
  state.keep_alive = msg.keep_alive();
  co_return out;
}

}  // namespace
}  // namespace orvane::exchange::detail
