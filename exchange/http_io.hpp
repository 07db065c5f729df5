#pragma once
// One request and its answer on an open connection, for HttpTransport.
//
// Beast's HTTP reader and writer are the slowest code of the build to
// compile; they are instantiated once per stream type, each in its own
// translation unit (http_plain.cpp, http_tls.cpp), so the two compile side
// by side.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "exchange/http.hpp"

namespace orvane::exchange::detail {

struct RoundTrip {
  bool written = false;     // the whole request went out
  bool answered = false;    // some bytes of an answer arrived
  bool keep_alive = false;  // the connection may carry the next request
};

// Writes the request, reads the whole answer. `buffer` belongs to the
// connection: bytes read past one answer belong to the stream.
boost::asio::awaitable<HttpResponse> round_trip(boost::asio::ip::tcp::socket& stream, boost::beast::flat_buffer& buffer,
                                                const HttpRequest& request, const std::string& host_header,
                                                RoundTrip& state);
boost::asio::awaitable<HttpResponse> round_trip(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                                boost::beast::flat_buffer& buffer, const HttpRequest& request,
                                                const std::string& host_header, RoundTrip& state);

}  // namespace orvane::exchange::detail
