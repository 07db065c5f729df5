// The history bootstrap: the ratio history rebuilt at start from the
// recorder's hourly files, one sample per 300 s of frame time, with the same
// data-gap rule as the live sampling.
//
// A day of files is about 300 MB of order books, of which a sample needs one
// line in 300. Only a line whose `ts` is at least 300 s after the last sample
// can change anything: a line closer than that does nothing, whole or
// damaged, priced or not. So the reading goes in two passes:
//  - a first pass over each file, files side by side on a few threads: big
//    reads into one reused buffer, lines found with memchr, and of each line
//    only the `ts` that the recorder writes first ({"ts": <number>, "data":
//    {...). A line that does not begin so (or holds bytes that are not
//    UTF-8) is parsed in full there and then, as it would be without the
//    shortcut; what it gives does not depend on the samples before it.
//  - the sampling, one file after the other in name order as their first
//    passes finish: a line known by its `ts` alone is read again from the
//    file and validated whole only when that `ts` is due.
//
// A line counts only when it is one whole JSON value: the parser validates
// every part of a candidate line, also the parts no price is taken from. A
// reader that skipped those parts unread would take a line damaged in the
// middle (a torn write, a cut line run into the next) for a record, and
// could read one leg's price from another symbol's entry.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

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
constexpr double kNotRead = std::numeric_limits<double>::quiet_NaN();

// A record of the wrong shape, or a read error: the rest of its file is
// skipped.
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

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A byte buffer followed by simdjson's padding, grown (never shrunk) to the
// longest line it has held: one per thread, so no line allocates.
class PaddedBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Keeps the first `keep` bytes.
  void reserve(std::size_t capacity, std::size_t keep = 0) {
    if (capacity <= capacity_) return;
    auto bigger = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (keep) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Calls line(p, n, offset) for each line of [data, data + size) that ends
// in '\n' (handed over without it) and, at the end of the input, for the
// last one without a line end. Returns how many bytes were handed over.
template <class Line>
std::size_t each_line(const char* data, std::size_t size, bool eof, Line&& line) {
  if (size == 0) return 0;
  std::size_t start = 0;
  while (const void* nl = std::memchr(data + start, '\n', size - start)) {
    const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    line(data + start, stop - start, start);
    start = stop + 1;
  }
  if (eof && start < size) {
    line(data + start, size - start, start);
    start = size;
  }
  return start;
}

// Reads the file behind `fd` in blocks of kBlockSize into `buffer` and hands
// them to blocks(data, size, offset, eof), which returns how many bytes it
// took; the rest (an unfinished line) is kept for the next block, and a line
// longer than the buffer grows it.
template <class Blocks>
void read_blocks(int fd, const std::string& path, PaddedBuffer& buffer, Blocks&& blocks) {
  buffer.reserve(kBlockSize);
  std::uint64_t offset = 0;  // of the buffer's first byte in the file
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.capacity()) buffer.reserve(buffer.capacity() * 2, filled);
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.capacity() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno, path));
    }
    const bool eof = n == 0;
    const std::size_t end = filled + static_cast<std::size_t>(n);
    const std::size_t taken = blocks(static_cast<const char*>(buffer.data()), end, offset, eof);
    if (eof) return;
    std::memmove(buffer.data(), buffer.data() + taken, end - taken);
    filled = end - taken;
    offset += taken;
  }
}

// Reads the bytes [offset, offset + n) of the file behind `fd` into `out`.
void read_at(int fd, const std::string& path, std::uint64_t offset, std::size_t n, char* out) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno, path));
    }
    if (got == 0) throw FileError("file shortened while read: '" + path + "'");
    done += static_cast<std::size_t>(got);
  }
}

// ---- one record read in full -------------------------------------------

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

enum class Verdict { skip, frame };

// Parses and validates one line whole; one per thread, reusing its parser
// and its line buffer.
class RecordReader {
 public:
  RecordReader(const std::string& sym_a, const std::string& sym_b) : sym_a_(sym_a), sym_b_(sym_b) {}

  // A buffer for a line of `n` bytes, to fill and then read with read_line.
  char* line_buffer(std::size_t n) {
    if (n > line_.capacity() || !line_.data()) line_.reserve(std::max({n, line_.capacity() * 2, std::size_t{4096}}));
    return line_.data();
  }

  // A line that is not JSON is skipped; a record of the wrong shape throws
  // FileError, which ends the file.
  Verdict read_line(std::size_t n, std::size_t line_number, PricedFrame& frame) {
    dom::element root;
    const auto error = dom_.parse(line_.data(), n, false).get(root);
    if (error == simdjson::UTF8_ERROR)
      throw FileError("'utf-8' codec can't decode line " + std::to_string(line_number));
    if (error != simdjson::SUCCESS) return Verdict::skip;
    if (!root.is_object()) throw FileError("line " + std::to_string(line_number) + " is not a map");
    const dom::object record = root.get_object().value_unsafe();
    const auto data = last_field(record, "data");
    if (!data) return Verdict::skip;
    if (!data->is_object()) throw FileError("data of line " + std::to_string(line_number) + " is not a map");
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

  Verdict read(const char* p, std::size_t n, std::size_t line_number, PricedFrame& frame) {
    if (n) std::memcpy(line_buffer(n), p, n);
    return read_line(n, line_number, frame);
  }

 private:
  const std::string& sym_a_;
  const std::string& sym_b_;
  PaddedBuffer line_;
  dom::parser dom_;
};

// ---- the sampling ---------------------------------------------------------

class Sampler {
 public:
  bool due(double ts) const { return ts - read_.last_ts >= PairsTrader::SAMPLE_INTERVAL_SEC; }

  void offer(const PricedFrame& f) {
    if (!due(f.ts)) return;
    if (read_.last_ts > 0.0 && f.ts - read_.last_ts > kDataGapSec) {
      read_.ratios.clear();
      read_.cleared = true;
    }
    read_.ratios.push_back(std::log(f.price_a) - std::log(f.price_b));
    read_.last_ts = f.ts;
  }

  HistoryRead& result() { return read_; }

 private:
  HistoryRead read_;
};

// ---- the full reading -------------------------------------------------------

class FullScanner {
 public:
  FullScanner(const std::string& sym_a, const std::string& sym_b) : reader_(sym_a, sym_b) {}

  HistoryFileScan scan(const std::filesystem::path& file) {
    HistoryFileScan result;
    result.frames.reserve(3700);  // one line a second for an hour
    line_number_ = 0;
    const std::string path = file.string();
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      result.error = errno_text(errno, path);
      return result;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
      read_blocks(fd.get(), path, buffer_, [&](const char* data, std::size_t size, std::uint64_t, bool eof) {
        return each_line(data, size, eof, [&](const char* p, std::size_t n, std::size_t) { line(p, n, result); });
      });
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  }

  HistoryFileScan scan(std::string_view text) {
    HistoryFileScan result;
    line_number_ = 0;
    try {
      each_line(text.data(), text.size(), true,
                [&](const char* p, std::size_t n, std::size_t) { line(p, n, result); });
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  }

 private:
  void line(const char* p, std::size_t n, HistoryFileScan& result) {
    ++line_number_;
    if (is_blank(p, n)) return;
    PricedFrame frame{};
    if (reader_.read(p, n, line_number_, frame) == Verdict::frame) result.frames.push_back(frame);
  }

  RecordReader reader_;
  PaddedBuffer buffer_;
  std::size_t line_number_ = 0;
};

// ---- the fast reading: first pass -------------------------------------------

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The `ts` of a line that begins the way the recorder writes every record,
// {"ts": <number>, "data": {, with any JSON white space between the parts;
// none for any other line, and for a number that does not fit a double.
std::optional<double> leading_ts(const char* p, std::size_t n) {
  const char* const end = p + n;
  const auto space = [&] {
    while (p < end && json_space(*p)) ++p;
  };
  const auto take = [&](std::string_view part) {
    space();
    if (static_cast<std::size_t>(end - p) < part.size() || std::memcmp(p, part.data(), part.size()) != 0) return false;
    p += part.size();
    return true;
  };
  if (!take("{") || !take("\"ts\"") || !take(":")) return std::nullopt;
  space();
  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const char* const number = p;
  if (p < end && *p == '-') ++p;
  if (p == end || !digit(*p)) return std::nullopt;
  if (*p++ != '0')
    while (p < end && digit(*p)) ++p;
  if (p < end && *p == '.') {
    if (++p == end || !digit(*p)) return std::nullopt;
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    if (++p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return std::nullopt;
    while (p < end && digit(*p)) ++p;
  }
  double ts = 0.0;
  const auto [stop, error] = std::from_chars(number, p, ts);
  if (error != std::errc() || stop != p) return std::nullopt;
  if (!take(",") || !take("\"data\"") || !take(":") || !take("{")) return std::nullopt;
  return ts;
}

// A line as the first pass leaves it: a record read in full, or a line
// known by its leading `ts` alone (prices kNotRead), to be read in full
// only if that `ts` turns out due.
struct IndexedLine {
  double ts;
  double price_a;
  double price_b;
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t number;  // from 1, blank lines counted
  bool read() const { return !std::isnan(price_a); }
};

struct FileIndex {
  std::vector<IndexedLine> lines;
  std::optional<std::string> error;  // what ended the first pass, after `lines`
};

// The first pass; one per thread.
class LineIndexer {
 public:
  LineIndexer(const std::string& sym_a, const std::string& sym_b) : reader_(sym_a, sym_b) {}

  void index(int fd, const std::string& path, FileIndex& out) {
    out.lines.reserve(4096);  // an hour of lines
    number_ = 0;
    try {
      read_blocks(fd, path, buffer_, [&](const char* data, std::size_t size, std::uint64_t offset, bool eof) {
        return block(data, size, offset, eof, out);
      });
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  }

  void index(std::string_view text, FileIndex& out) {
    number_ = 0;
    try {
      block(text.data(), text.size(), 0, true, out);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  }

 private:
  std::size_t block(const char* data, std::size_t size, std::uint64_t offset, bool eof, FileIndex& out) {
    std::size_t whole = size;  // the block's whole lines end here
    if (!eof) {
      const void* nl = ::memrchr(data, '\n', size);
      if (!nl) return 0;
      whole = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
    }
    // '\n' is never part of a longer UTF-8 sequence, so valid bytes make
    // every line in them valid; only where they are not is each line tried.
    const bool utf8 = simdjson::validate_utf8(data, whole);
    return each_line(data, whole, eof, [&](const char* p, std::size_t n, std::size_t at) {
      line(p, n, offset + at, utf8 || simdjson::validate_utf8(p, n), out);
    });
  }

  void line(const char* p, std::size_t n, std::uint64_t offset, bool utf8, FileIndex& out) {
    ++number_;
    // Bytes that are not UTF-8 end the file when the parser gets to report
    // them: such a line is read in full whatever its `ts`.
    if (utf8)
      if (const auto ts = leading_ts(p, n)) {
        out.lines.push_back({*ts, kNotRead, kNotRead, offset, n, number_});
        return;
      }
    if (is_blank(p, n)) return;
    PricedFrame frame{};
    if (reader_.read(p, n, number_, frame) == Verdict::frame)
      out.lines.push_back({frame.ts, frame.price_a, frame.price_b, offset, n, number_});
  }

  RecordReader reader_;
  PaddedBuffer buffer_;
  std::uint64_t number_ = 0;
};

// ---- the fast reading: the sampling -----------------------------------------

// One file's turn: records read in full are offered as they are; a line
// known by its `ts` alone is fetched (fetch(line, buffer)) and read in full
// when that `ts` is due, and passed over otherwise. Returns the error that
// ended the file, if one did.
template <class Fetch>
std::optional<std::string> sample_file(const FileIndex& index, Sampler& sampler, RecordReader& reader,
                                       Fetch&& fetch) {
  try {
    for (const IndexedLine& line : index.lines) {
      if (line.read()) {
        sampler.offer({line.ts, line.price_a, line.price_b});
        continue;
      }
      if (!sampler.due(line.ts)) continue;
      fetch(line, reader.line_buffer(line.length));
      PricedFrame frame{};
      if (reader.read_line(line.length, line.number, frame) == Verdict::frame) sampler.offer(frame);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return index.error;
}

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

HistoryRead read_history_files(const std::vector<std::filesystem::path>& files, const std::string& sym_a,
                               const std::string& sym_b, unsigned threads) {
  struct Slot {
    std::string path;
    FileDescriptor fd;  // kept open for the second reads
    FileIndex index;
    bool ready = false;  // under `mutex`
  };
  std::vector<Slot> slots(files.size());
  std::mutex mutex;
  std::condition_variable indexed;
  std::atomic<std::size_t> next{0};

  // Takes the next file not yet taken, in name order, through its first
  // pass; false when none is left.
  const auto index_next = [&](LineIndexer& indexer) {
    const std::size_t i = next.fetch_add(1);
    if (i >= slots.size()) return false;
    Slot& slot = slots[i];
    try {
      slot.path = files[i].string();
      slot.fd = FileDescriptor(::open(slot.path.c_str(), O_RDONLY | O_CLOEXEC));
      if (slot.fd.get() < 0) {
        slot.index.error = errno_text(errno, slot.path);
      } else {
        ::posix_fadvise(slot.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        indexer.index(slot.fd.get(), slot.path, slot.index);
      }
    } catch (const std::exception& e) {
      slot.index.error = e.what();
    }
    {
      const std::lock_guard lock(mutex);
      slot.ready = true;
    }
    indexed.notify_all();
    return true;
  };

  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  threads = std::clamp<unsigned>(threads, 1u, static_cast<unsigned>(std::max<std::size_t>(files.size(), 1)));
  std::vector<std::jthread> helpers;  // joined before the slots go
  helpers.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t)
      helpers.emplace_back([&] {
        LineIndexer indexer(sym_a, sym_b);
        while (index_next(indexer)) {
        }
      });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones running share the files.
  }

  // This thread samples the files in name order, each as soon as its first
  // pass is done, and takes first passes itself while it would wait.
  LineIndexer indexer(sym_a, sym_b);
  RecordReader reader(sym_a, sym_b);
  Sampler sampler;
  HistoryRead& read = sampler.result();
  read.errors.resize(files.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (slots[k].ready) break;
      }
      if (!index_next(indexer)) {
        std::unique_lock lock(mutex);
        indexed.wait(lock, [&] { return slots[k].ready; });
        break;
      }
    }
    Slot& slot = slots[k];
    read.errors[k] = sample_file(slot.index, sampler, reader, [&](const IndexedLine& line, char* out) {
      read_at(slot.fd.get(), slot.path, line.offset, line.length, out);
    });
    slot.fd.close();
    std::vector<IndexedLine>().swap(slot.index.lines);
  }
  return std::move(read);
}

HistoryRead read_history_texts(const std::vector<std::string_view>& texts, const std::string& sym_a,
                               const std::string& sym_b) {
  LineIndexer indexer(sym_a, sym_b);
  RecordReader reader(sym_a, sym_b);
  Sampler sampler;
  HistoryRead& read = sampler.result();
  read.errors.resize(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    FileIndex index;
    indexer.index(texts[k], index);
    read.errors[k] = sample_file(index, sampler, reader, [&](const IndexedLine& line, char* out) {
      if (line.length) std::memcpy(out, texts[k].data() + line.offset, line.length);
    });
  }
  return std::move(read);
}

HistoryFileScan scan_history_file(const std::filesystem::path& file, const std::string& sym_a,
                                  const std::string& sym_b) {
  FullScanner scanner(sym_a, sym_b);
  return scanner.scan(file);
}

HistoryFileScan scan_history_text(std::string_view text, const std::string& sym_a, const std::string& sym_b) {
  FullScanner scanner(sym_a, sym_b);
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
    FullScanner scanner(sym_a, sym_b);
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      try {
        results[i] = scanner.scan(files[i]);
      } catch (const std::exception& e) {
        results[i].error = e.what();
      }
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones running share the files.
  }
  work();
  return results;
}

HistoryRead sample_history(const std::vector<HistoryFileScan>& scans) {
  Sampler sampler;
  HistoryRead& read = sampler.result();
  for (const HistoryFileScan& scan : scans) {
    for (const PricedFrame& f : scan.frames) sampler.offer(f);
    read.errors.push_back(scan.error);
  }
  return std::move(read);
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

  // One sequence over all files in name order: the gap test compares
  // consecutive samples across file borders too.
  const HistoryRead read = read_history_files(files, sym_a, sym_b);
  if (read.cleared) ratio_history.clear();
  for (const double ratio : read.ratios) ratio_history.push_back(ratio);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (read.errors[i])
      print(_stamp() + "[BOOTSTRAP] Skipped file " + files[i].filename().string() + ": " + *read.errors[i]);
  if (read.last_ts > 0.0) last_sample_ts = read.last_ts;
  print(_stamp() + "[BOOTSTRAP] Loaded " + std::to_string(read.ratios.size()) + " ratio samples from history");
}

}  // namespace orvane
