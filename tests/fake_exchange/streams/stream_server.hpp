#pragma once
// The exchange's routed market-data websocket streams, on 127.0.0.1, for
// tests and benchmarks.
//
// Paths, as the exchange serves them:
//   /public/stream?streams=a/b/...  depth streams ("<s>@depth20@100ms")
//   /market/stream?streams=a/b/...  aggregate trades ("<s>@aggTrade") and
//                                   mark prices ("<s>@markPrice@1s")
//   /stream?streams=...             accepted, then delivers nothing
// A route delivers only the streams of its kind that the connection asked
// for; every message is the exchange's envelope {"stream": ..., "data": ...}.
// Any other path is refused with HTTP 404.
//
// Scripted by the test: push events per stream, go silent, stop answering
// pings, drop connections, send any text (non-JSON). Counts connections,
// requested streams and pings per route. A generator pushes a plausible
// market at a steady rate for benchmarks; told a mark price for a symbol,
// it moves that symbol's market there and walks on from it.
//
// With the control paths on (enable_control, for the standalone program),
// a plain HTTP request (no websocket upgrade) drives it from another process;
// each answers JSON and closes the connection:
//   /_fake/mark?symbol=BTCUSDT&price=60360   the generator's mark (set_mark)
//   /_fake/silent?on=true|false              set_silent
//   /_fake/drop?route=public|market          drop_connections
//   /_fake/stats                             {"connections", "open", "messages",
//                                             "pings"}: each {"public", "market",
//                                             "unrouted"}
//
// Runs on the io_context it is given (the test's own loop, so it moves with
// a VirtualClock); one thread, no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/clock.hpp"
#include "tests/fake_exchange/streams/stream_messages.hpp"

namespace orvane::fake {

namespace net = boost::asio;

enum class Route { Public, Market, Unrouted };

struct GeneratorSettings {
  std::vector<std::string> symbols;  // exchange symbols ("BTCUSDT")
  Clock::duration depth_period = std::chrono::milliseconds(100);
  Clock::duration mark_period = std::chrono::seconds(1);
  // Trades per symbol pushed with each depth event; a fraction carries over
  // (1.25 gives five trades every four depth events).
  double trades_per_depth = 2;
  std::uint64_t seed = 1;
  // Standard deviation of each mid's random walk per depth event, in ticks;
  // 0: the marks stay where they were told.
  double walk_ticks = 2;
};

class StreamServer {
 public:
  explicit StreamServer(net::io_context& ioc, Clock& clock = system_clock());
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>": the stream root (VELMORA_FSTREAM_URL).
  std::string root_url() const;

  // Sends the envelope of `data_json` on `stream` to every open connection
  // of the stream's route that asked for it. Returns how many it reached
  // (0 while silent).
  std::size_t push(std::string_view stream, std::string_view data_json);
  // The same, building the event for stream symbol `s` ("btcusdt").
  std::size_t push_depth(std::string_view s, const DepthUpdate& d);
  std::size_t push_trade(std::string_view s, const AggTrade& t);
  std::size_t push_mark(std::string_view s, const MarkPrice& m);
  // Sends `text` as it is to every open connection of `route`.
  std::size_t push_raw(Route route, std::string text);

  // While silent, nothing is sent (pushes are dropped); connections stay
  // open and pings are still answered.
  void set_silent(bool silent);
  // Connections opened while this is on never read: their pings (and close
  // frames) go unanswered.
  void set_unresponsive(bool unresponsive);
  // Closes the sockets of the route's open connections, without a close
  // frame. Returns how many.
  std::size_t drop_connections(Route route);

  // Websocket connections accepted on the route since the start.
  std::size_t connections(Route route) const;
  std::size_t open_connections(Route route) const;
  // Per accepted connection of the route, in order: the streams it asked for.
  std::vector<std::vector<std::string>> requested_streams(Route route) const;
  // Ping frames received on the route's connections.
  std::size_t pings(Route route) const;
  // Messages sent on the route's connections.
  std::size_t messages_sent(Route route) const;

  // Pushes a plausible market for the settings' symbols on the server's
  // clock until stopped: every depth period a depth event and some trades per
  // symbol, every mark period a mark price per symbol.
  void start_generator(GeneratorSettings settings);
  void stop_generator();
  // The generator moves the symbol's ("BTCUSDT") market to this mark price
  // at its next step and walks on from there. A symbol it does not generate
  // is ignored.
  void set_mark(std::string_view symbol, double price);

  // Serves the /_fake/ control paths from now on.
  void enable_control();

  // Stops accepting and closes every connection.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvane::fake
