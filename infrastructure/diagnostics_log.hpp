#pragma once
// The diagnostics logger of the trader process and its record format.
//
// The trader has no log file of its own: its standard output and standard
// error go through one ObfuscatedLogger, which passes every write on to the
// console unchanged and, for every write that is not blank, hands the text
// to the log channel (the control panel's log view) and appends one record
// to the diagnostics log "system.orvanelog", which the user can export for
// support.
//
// Record: "[" + UTC time "%Y-%m-%dT%H:%M:%SZ" + "] " + the write's text,
// encoded as UTF-8, compressed as one zlib stream (RFC 1950) at level 6 with
// nothing carried over from other records, Base64 with the standard alphabet
// and "=" padding, then one line end. One record per line, in write order.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/output.hpp"
#include "platform/clock.hpp"

namespace orvane {

// Where the logger hands the text of each non-blank write: one item per
// write, no stamp, no line end added. Must never wait; an item it cannot
// take is dropped.
class LogChannel {
 public:
  virtual ~LogChannel() = default;
  virtual void put_nowait(std::string_view item) = 0;
};

class ObfuscatedLogger final : public OutputSink {
 public:
  // `terminal` is the process's standard output at this moment. The file is
  // not touched until the first record (it is then created with mode 0600).
  // `clock` stamps the records.
  explicit ObfuscatedLogger(std::string filename, std::shared_ptr<LogChannel> queue = nullptr,
                            Clock& clock = system_clock());

  // Console first, always (its errors reach the caller); then, unless the
  // text is blank, the channel and the diagnostics log, whose failures are
  // ignored: the record or item is lost and the next write tries again.
  // Safe from any thread: every record reaches the file as one whole line.
  void write(std::string_view text) override;
  // The console only: records are on disk when write returns.
  void flush() override;

  const std::string filename;
  const std::shared_ptr<LogChannel> queue;
  OutputSink* const terminal;

 private:
  Clock& clock_;
};

// White space only (Python's notion of it, Unicode spaces included), or
// empty.
bool is_blank(std::string_view text);

// One record's line (without its line end) for the given text and time.
std::string encode_diagnostics_record(std::string_view text, double wall_time);

// The text of one record: the line end removed, Base64 decoded, the zlib
// stream inflated. Throws std::invalid_argument for a line that is not a
// record.
std::string decode_diagnostics_record(std::string_view line);

// Every record of a diagnostics log's content, in order; empty lines are
// skipped. Throws std::invalid_argument at the first line that is not a
// record.
std::vector<std::string> decode_diagnostics_log(std::string_view content);

}  // namespace orvane
