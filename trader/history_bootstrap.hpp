#pragma once
// Reading the recorder's hourly history files for the trader's ratio
// history: each file scanned on its own (side by side on a few threads),
// keeping of every record only its time and the two legs' prices.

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

// What one file gave: its priced frames in line order and, when a record of
// the wrong shape (or a read error) ended the reading early, the error text;
// the frames before it stay.
struct HistoryFileScan {
  std::vector<PricedFrame> frames;
  std::optional<std::string> error;
};

// The names in `folder` that match "redede_*.jsonl", sorted by name (which is
// time order); the last `count` of them when `count` is positive. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> newest_history_files(const std::filesystem::path& folder, int count);

// Blank lines and lines that are not one whole JSON value are skipped: the
// newest line of the file being written may be incomplete.
HistoryFileScan scan_history_file(const std::filesystem::path& file, const std::string& sym_a,
                                  const std::string& sym_b);

// The same reading for the whole text of a history file held in memory.
HistoryFileScan scan_history_text(std::string_view text, const std::string& sym_a, const std::string& sym_b);

// The scans of `files`, in their order, made on up to `threads` threads
// (0: one per core, at most 8).
std::vector<HistoryFileScan> scan_history_files(const std::vector<std::filesystem::path>& files,
                                                const std::string& sym_a, const std::string& sym_b,
                                                unsigned threads = 0);

}  // namespace orvane
