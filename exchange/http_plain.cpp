/*
 * Hands a plain TCP socket to the shared round-trip code and returns its awaitable unchanged, so
 * every referenced argument must outlive the exchange.
 */
#include "exchange/http_io.ipp"

namespace orvane::exchange::detail {

boost::asio::awaitable<HttpResponse> round_trip(boost::asio::ip::tcp::socket& stream, boost::beast::flat_buffer& buffer,
                                                const HttpRequest& request, const std::string& host_header,
                                                RoundTrip& state) {
  return round_trip_on(stream, buffer, request, host_header, state);
}

}  // namespace orvane::exchange::detail
