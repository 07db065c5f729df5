// The history bootstrap: the ratio history rebuilt at start from the
// recorder's hourly files, one sample per 300 s of frame time, with the same
// data-gap rule as the live sampling.
//
// The files are large (a day is about 300 MB of order books), and of each
// record only `ts` and two legs' mark and best prices matter. Each file is
// read in blocks and each line parsed with simdjson's DOM parser; the files
// are scanned side by side and their priced frames merged in name order, so
// the sampling and the gap rule still see one sequence.
//
// A line counts only when it is one whole JSON value: the parser validates
// every part of the line, also the parts no price is taken from. A reader
// that skipped those parts unread would take a line damaged in the middle
// (a torn write, a cut line run into the next) for a record, and could read
// one leg's price from another symbol's entry.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <simdjson.h>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/history_bootstrap.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

namespace dom = simdjson::dom;

constexpr std::size_t kBlockSize = 1 << 20;  // bytes read at a time; lines are ~4 KB
constexpr unsigned kMaxThreads = 8;
constexpr double kDataGapSec = 3600.0;

// A record of the wrong shape: the rest of its file is skipped.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string errno_text(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

bool is_blank(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

enum class Verdict { skip, frame };

std::optional<dom::element> last_field(dom::object object, std::string_view key) {
  std::optional<dom::element> found;
  for (auto field : object)
    if (field.key == key) found = field.value;
  return found;
}

bool truthy(dom::element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE:
      return false;
    case dom::element_type::BOOL:
      return e.get_bool().value_unsafe();
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe() != 0.0;
    case dom::element_type::STRING:
      return !e.get_string().value_unsafe().empty();
    case dom::element_type::ARRAY:
      return e.get_array().value_unsafe().size() != 0;
    case dom::element_type::OBJECT:
      return e.get_object().value_unsafe().size() != 0;
  }
  return true;
}

// A value read as a real the way the rest of the system reads one: numbers,
// flags, and texts that hold a number.
double to_real(dom::element e, const std::string& what) {
  switch (e.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case dom::element_type::BOOL:
      return e.get_bool().value_unsafe() ? 1.0 : 0.0;
    case dom::element_type::STRING: {
      const std::string_view text = e.get_string().value_unsafe();
      if (const auto d = parse_py_float(text)) return *d;
      throw FileError("could not convert string to float: '" + std::string(text) + "' (" + what + ")");
    }
    default:
      throw FileError(what + " is not a number");
  }
}

double first_price_full(dom::element side, const std::string& what) {
  if (!side.is_array()) throw FileError(what + " is not a list");
  const dom::element level = side.get_array().value_unsafe().at(0).value_unsafe();
  if (!level.is_array() || level.get_array().value_unsafe().size() == 0)
    throw FileError(what + " level is not a (price, quantity) pair");
  return to_real(level.get_array().value_unsafe().at(0).value_unsafe(), what + " price");
}

double leg_price_full(dom::element leg, const std::string& symbol) {
  if (!leg.is_object()) throw FileError("entry of " + symbol + " is not a map");
  const dom::object fields = leg.get_object().value_unsafe();
  const auto mark = last_field(fields, "mark");
  double price = mark ? to_real(*mark, "mark of " + symbol) : 0.0;
  if (price <= 0.0) {
    const auto bids = last_field(fields, "bids");
    const auto asks = last_field(fields, "asks");
    if (bids && asks && truthy(*bids) && truthy(*asks))
      price = (first_price_full(*bids, "bids of " + symbol) + first_price_full(*asks, "asks of " + symbol)) / 2.0;
  }
  return price;
}

// Reads one history file; one per thread, reusing its buffers and parsers.
class HistoryScanner {
 public:
  HistoryScanner(const std::string& sym_a, const std::string& sym_b) : sym_a_(sym_a), sym_b_(sym_b) {}

  HistoryFileScan scan(const std::filesystem::path& file) {
    HistoryFileScan result;
    result.frames.reserve(3700);  // one line a second for an hour
    line_number_ = 0;
    const std::string path = file.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result.error = errno_text(errno, path);
      return result;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
      read_lines(fd, path, result.frames);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    ::close(fd);
    return result;
  }

  // The same for a file's whole text held in memory.
  HistoryFileScan scan(std::string_view text) {
    HistoryFileScan result;
    line_number_ = 0;
    try {
      if (!buffer_ || capacity_ < text.size()) grow(text.size());
      if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
      lines_in_buffer(text.size(), true, result.frames);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  }

 private:
  // Hands every line of the file to `line`, in blocks of kBlockSize; a line
  // longer than the buffer grows it. Every line handed over is followed by
  // simdjson's padding within the buffer.
  void read_lines(int fd, const std::string& path, std::vector<PricedFrame>& frames) {
    if (capacity_ == 0) grow(kBlockSize);
    std::size_t filled = 0;
    bool eof = false;
    while (!eof) {
      if (filled == capacity_) grow(capacity_ * 2);
      const ssize_t n = ::read(fd, buffer_.get() + filled, capacity_ - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno_text(errno, path));
      }
      if (n == 0) eof = true;
      const std::size_t end = filled + static_cast<std::size_t>(n);
      const std::size_t start = lines_in_buffer(end, eof, frames);
      if (eof) break;
      std::memmove(buffer_.get(), buffer_.get() + start, end - start);
      filled = end - start;
    }
  }

  // Hands every whole line of the buffer's first `end` bytes to `line`, and
  // at the end of the input the last line without a line end too. Returns
  // where the unfinished line begins.
  std::size_t lines_in_buffer(std::size_t end, bool eof, std::vector<PricedFrame>& frames) {
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buffer_.get() + start, '\n', end - start);
      if (!nl) break;
      const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
      line(buffer_.get() + start, stop - start, frames);
      start = stop + 1;
    }
    if (eof && start < end) {
      line(buffer_.get() + start, end - start, frames);
      start = end;
    }
    return start;
  }

  void grow(std::size_t capacity) {
    auto bigger = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (buffer_) std::memcpy(bigger.get(), buffer_.get(), capacity_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  void line(const char* p, std::size_t n, std::vector<PricedFrame>& frames) {
    ++line_number_;
    if (is_blank(p, n)) return;
    PricedFrame frame{};
    if (read_record(p, n, frame) == Verdict::frame) frames.push_back(frame);
  }

  // A line that is not JSON is skipped; a record of the wrong shape ends the
  // file.
  Verdict read_record(const char* p, std::size_t n, PricedFrame& frame) {
    dom::element root;
    const auto error = dom_.parse(p, n, false).get(root);
    if (error == simdjson::UTF8_ERROR)
      throw FileError("'utf-8' codec can't decode line " + std::to_string(line_number_));
    if (error != simdjson::SUCCESS) return Verdict::skip;
    if (!root.is_object()) throw FileError("line " + std::to_string(line_number_) + " is not a map");
    const dom::object record = root.get_object().value_unsafe();
    const auto data = last_field(record, "data");
    if (!data) return Verdict::skip;
    if (!data->is_object()) throw FileError("data of line " + std::to_string(line_number_) + " is not a map");
    const auto leg_a = last_field(data->get_object().value_unsafe(), sym_a_);
    const auto leg_b = last_field(data->get_object().value_unsafe(), sym_b_);
    if (!leg_a || !leg_b) return Verdict::skip;
    const double a = leg_price_full(*leg_a, sym_a_);
    const double b = leg_price_full(*leg_b, sym_b_);
    if (!(a > 0.0 && b > 0.0)) return Verdict::skip;
    const auto ts = last_field(record, "ts");
    frame = PricedFrame{ts ? to_real(*ts, "ts") : 0.0, a, b};
    return Verdict::frame;
  }

  const std::string& sym_a_;
  const std::string& sym_b_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t line_number_ = 0;
  dom::parser dom_;
};

}  // namespace

std::vector<std::filesystem::path> newest_history_files(const std::filesystem::path& folder, int count) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 13 && name.starts_with("redede_") && name.ends_with(".jsonl")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (count > 0 && names.size() > static_cast<std::size_t>(count))
    names.erase(names.begin(), names.end() - count);
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const auto& name : names) files.push_back(folder / name);
  return files;
}

HistoryFileScan scan_history_file(const std::filesystem::path& file, const std::string& sym_a,
                                  const std::string& sym_b) {
  HistoryScanner scanner(sym_a, sym_b);
  return scanner.scan(file);
}

HistoryFileScan scan_history_text(std::string_view text, const std::string& sym_a, const std::string& sym_b) {
  HistoryScanner scanner(sym_a, sym_b);
  return scanner.scan(text);
}

std::vector<HistoryFileScan> scan_history_files(const std::vector<std::filesystem::path>& files,
                                                const std::string& sym_a, const std::string& sym_b,
                                                unsigned threads) {
  std::vector<HistoryFileScan> results(files.size());
  if (files.empty()) return results;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(files.size()));

  // Each worker takes the next file not yet taken; each result has its own
  // slot, so the workers share nothing else.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    HistoryScanner scanner(sym_a, sym_b);
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      try {
        results[i] = scanner.scan(files[i]);
      } catch (const std::exception& e) {
        results[i].error = e.what();
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones running share the files.
  }
  work();
  for (auto& w : workers) w.join();
  return results;
}

void PairsTrader::_bootstrap_history(int lookback_hours) {
  const std::filesystem::path folder = std::filesystem::path("data") / "history";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    print(_stamp() + "[BOOTSTRAP] No history dir found \u2014 cold start");
    return;
  }
  const auto files = newest_history_files(folder, lookback_hours);
  if (files.empty()) {
    print(_stamp() + "[BOOTSTRAP] No JSONL files found \u2014 cold start");
    return;
  }
  print(_stamp() + "[BOOTSTRAP] Parsing " + std::to_string(lookback_hours) +
        " hours of history data (approx 350MB). This may take 15-30 seconds...");

  const auto scans = scan_history_files(files, sym_a, sym_b);

  // One sequence over all files in name order: the gap test compares
  // consecutive samples across file borders too.
  double last_ts = 0.0;
  long count = 0;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    for (const PricedFrame& f : scans[i].frames) {
      if (!(f.ts - last_ts >= SAMPLE_INTERVAL_SEC)) continue;
      if (last_ts > 0.0 && f.ts - last_ts > kDataGapSec) {
        ratio_history.clear();
        count = 0;
      }
      ratio_history.push_back(std::log(f.price_a) - std::log(f.price_b));
      last_ts = f.ts;
      ++count;
    }
    if (scans[i].error)
      print(_stamp() + "[BOOTSTRAP] Skipped file " + files[i].filename().string() + ": " + *scans[i].error);
  }
  if (last_ts > 0.0) last_sample_ts = last_ts;
  print(_stamp() + "[BOOTSTRAP] Loaded " + std::to_string(count) + " ratio samples from history");
}

}  // namespace orvane
