#pragma once
// The history writer of the recorder (module redede): market frames appended
// to hourly files, one JSON line per frame, files older than 14 days deleted.
//
//   <data_dir>/history/redede_YYYY-MM-DD_HH.jsonl   (UTC hour of the frame)
//
// A line is the history record {"ts": ..., "data": {symbol: {"bids": [[p, q],
// ...], "asks": [...], "trades": [trade record, ...], "mark": real, "funding":
// real, "htf": {timeframe: candle record}}}} written with ", " and ": ", every
// character outside ASCII as a \u escape and reals in their shortest
// round-trip form, then "\n". The trader reads these files while they grow
// and skips a line that does not decode.
//
// Threading: the recorder service hands each write to its history pool,
// which runs them one at a time in submission order; a Recorder is never
// used by two threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "market_data/frame.hpp"

namespace orvane {

inline constexpr double HISTORY_RETENTION_SEC = 1209600.0;  // 14 days
inline constexpr char HISTORY_PREFIX[] = "redede_";
inline constexpr char HISTORY_SUFFIX[] = ".jsonl";

// Appends the frame's history record (without a line end) to `out`.
void append_history_line(std::string& out, const Frame& frame);

// "YYYY-MM-DD_HH": the UTC date and hour that hold `ts` (seconds rounded
// down). Throws std::invalid_argument for a time that is not finite.
std::string history_hour(double ts);

class Recorder {
 public:
  // Wall-clock seconds since the epoch: the time pruning measures age from
  // and the log lines are stamped with. Called on the writing thread.
  using WallClock = std::function<double()>;

  // Creates <data_dir>/history (and missing parents); an existing folder is
  // fine, a failure reaches the caller. Without `wall`, the system clock.
  explicit Recorder(const std::filesystem::path& data_dir, bool cli_mode = false, WallClock wall = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends the frame's line to the file of its UTC hour, in one write (the
  // file is not buffered, so each record is on its way to the disk at once).
  // Never fails towards the caller: a failure prints "Recorder Error: " +
  // description and loses that frame.
  //
  // Recovery: the hour of a new file counts as current only once the file is
  // open, so a failed open is tried again by the next write of that hour;
  // after a failed write the file is closed and opened again by the next
  // write, which begins on a fresh line when the file does not end with one
  // (the same holds for a file that a killed process left mid-line). No
  // record runs on into a broken one.
  void write(const Frame& frame) noexcept;

  // The open file for `ts`: when the hour differs from the open file's (or
  // none is open), closes it, opens the file of that hour for appending and,
  // unless `cli_mode`, prunes. Throws when the file cannot be opened.
  std::filesystem::path _get_filepath(double ts);

  // Deletes every "redede_*.jsonl" of `history_dir` last modified strictly
  // earlier than now - 1209600 s, printing "Pruned old history file: <name>";
  // the first failure ends the pass with "Error pruning history: ...".
  void _prune_history();

  std::filesystem::path history_dir;
  bool cli_mode = false;
  // "YYYY-MM-DD_HH" of the open file; empty while none is open.
  std::string current_hour;

  // The open file's path; empty while none is open.
  std::filesystem::path current_file() const;

 private:
  void close_file() noexcept;
  void report(const std::string& what, const std::string& description) noexcept;

  WallClock wall_;
  int fd_ = -1;
  std::int64_t hour_index_ = 0;  // hours since the epoch of the open file
  bool needs_line_end_ = false;  // the open file does not end with a line end
  std::string line_;             // reused for every record
};

}  // namespace orvane
