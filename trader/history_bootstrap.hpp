#pragma once
// Reading the recorder's hourly history files for the trader's ratio
// history: one ratio sample per 300 s of frame time, emptied at a gap of more
// than 3600 s.
//
// Two readings give the same samples:
//  - the fast one, which the trader uses: a first pass over each file (files
//    side by side on a few threads) takes every line's `ts` from where the
//    recorder writes it and nothing else; the sampling then reads in full
//    only the lines that could become a sample;
//  - the full one, every line parsed and validated whole: the reference the
//    fast one is tested and fuzzed against.
// The one difference: a record the recorder never writes (a value of the
// wrong kind, such as a `mark` that is a text or a map, or a leg that is not
// a map; a second top-level `ts` after `data`), whole JSON that begins as the
// recorder's records do and lies less than 300 s after the last sample by
// its leading `ts`, is passed over unread by the fast reading, where the
// full one lets it end its file (or, for a second `ts`, takes the sample by
// that one). Due, it ends its file (or samples) in both.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A history record with a usable price for both legs: the leg's `mark`, else
// (at 0 or below) the mid of its first bid and first ask.
struct PricedFrame {
  double ts;
  double price_a;
  double price_b;
};

// What the bootstrap takes from its files.
struct HistoryRead {
  std::vector<double> ratios;  // ln(price A) - ln(price B) of the samples since the start or the last gap
  bool cleared = false;        // a gap emptied the history on the way
  double last_ts = 0.0;        // frame time of the last sample; 0 when none was taken
  // One entry per file, in file order: the error that ended its reading early
  // (a record of the wrong shape, a read error); the samples before it stay.
  std::vector<std::optional<std::string>> errors;
};

// The names in `folder` that match "redede_*.jsonl", sorted by name (which is
// time order); the last `count` of them when `count` is positive. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> newest_history_files(const std::filesystem::path& folder, int count);

// The fast reading of `files`, in their order, on up to `threads` threads
// (0: one per core, at most 8).
HistoryRead read_history_files(const std::vector<std::filesystem::path>& files, const std::string& sym_a,
                               const std::string& sym_b, unsigned threads = 0);

// The same reading for the whole texts of history files held in memory.
HistoryRead read_history_texts(const std::vector<std::string_view>& texts, const std::string& sym_a,
                               const std::string& sym_b);

// The full reading of one file: every line parsed and validated whole.
struct HistoryFileScan {
  std::vector<PricedFrame> frames;  // every priced record, in line order
  std::optional<std::string> error;
};

// Blank lines and lines that are not one whole JSON value are skipped: the
// newest line of the file being written may be incomplete.
HistoryFileScan scan_history_file(const std::filesystem::path& file, const std::string& sym_a,
                                  const std::string& sym_b);
HistoryFileScan scan_history_text(std::string_view text, const std::string& sym_a, const std::string& sym_b);

// The full scans of `files`, in their order, made on up to `threads` threads
// (0: one per core, at most 8).
std::vector<HistoryFileScan> scan_history_files(const std::vector<std::filesystem::path>& files,
                                                const std::string& sym_a, const std::string& sym_b,
                                                unsigned threads = 0);

// The sampling over full scans, in file order: the reference reading.
HistoryRead sample_history(const std::vector<HistoryFileScan>& scans);

}  // namespace orvane
