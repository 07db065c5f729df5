/*
 * Turns each frame into one line of text and appends it to the file of the frame's UTC hour,
 * dropping old files as the hours change. A write first makes sure the right file is open, then
 * builds the whole line in memory, and only then touches the file. The descriptor, hour index,
 * hour name and line-end flag describe the same open file and are set together after a successful
 * open. A failed write closes the file, so the next one goes through the opening path again.
 */
#include "market_data/history_recorder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "infrastructure/json_text.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/error_report.hpp"

namespace orvane {
namespace {

// An operating-system failure as it reads in the log: "[Errno 21] Is a
// directory: 'data/history/x'".
class OsError : public std::runtime_error {
 public:
  OsError(int error_number, const std::string& path) : std::runtime_error(os_error_text(error_number, path)) {}
};

double system_wall() { return now_seconds(); }

// The system may take only part of the text, so the loop drops what was taken and goes on with the
// rest. An interrupted call repeats with the same bytes; after any other error, earlier parts stay
// in the file.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, {});
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_history_line(std::string& out, const Frame& frame) {
  out += "{\"ts\": ";
  dump_json_real(out, frame.ts);
  out += ", \"data\": {";
  bool first = true;
  for (const auto& [symbol, record] : frame.data) {
    if (!first) out += ", ";
    first = false;
    dump_json_string(out, symbol, true);
    out += ": {\"bids\": ";
    append_json(out, record.book.bids);
    out += ", \"asks\": ";
    append_json(out, record.book.asks);
    out += ", \"trades\": ";
    append_json(out, record.trades);
    out += ", \"mark\": ";
    // A symbol without a mark record gets 0.0 here and for funding, so a reader cannot tell that
    // from a real zero.
    dump_json_real(out, record.mark ? record.mark->mark_price : 0.0);
    out += ", \"funding\": ";
    dump_json_real(out, record.mark ? record.mark->funding_rate : 0.0);
    out += ", \"htf\": ";
    append_json(out, record.htf);
    out += '}';
  }
  out += "}}";
}

std::string history_hour(double ts) {
  if (!std::isfinite(ts)) throw std::invalid_argument("frame time is not a finite number");
  // Rounding down matters before 1970: -0.5 becomes -1, in hour 1969-12-31_23, where a bare cast
  // would give 0 and the next day.
  const auto whole = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!::gmtime_r(&whole, &tm)) throw std::invalid_argument("frame time out of range");
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H", &tm);
  return std::string(buf, n);
}

Recorder::Recorder(const std::filesystem::path& data_dir, bool cli_mode_, WallClock wall)
    : history_dir(data_dir / "history"), cli_mode(cli_mode_), wall_(wall ? std::move(wall) : WallClock(system_wall)) {
  std::filesystem::create_directories(history_dir);
}

Recorder::~Recorder() { close_file(); }

std::filesystem::path Recorder::current_file() const {
  if (fd_ < 0) return {};
  return history_dir / (HISTORY_PREFIX + current_hour + HISTORY_SUFFIX);
}

// The hour index keeps its old value, so it means something only while the descriptor is not
// negative.
void Recorder::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  current_hour.clear();
}

std::filesystem::path Recorder::_get_filepath(double ts) {
  if (!std::isfinite(ts)) throw std::invalid_argument("frame time is not a finite number");
  // Comparing whole hours spares formatting a date for each frame: 7199.9 gives 1 and 7200.0 gives
  // 2. An earlier hour switches files too.
  const auto hour = static_cast<std::int64_t>(std::floor(ts / 3600.0));
  if (fd_ >= 0 && hour == hour_index_) return current_file();

  const std::string name = history_hour(ts);
  // The name is worked out first, so a time that cannot be formatted throws with the old file
  // still open.
  close_file();
  const std::filesystem::path path = history_dir / (HISTORY_PREFIX + name + HISTORY_SUFFIX);
  // Read access too: the last byte tells whether the file ends mid-line.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw OsError(errno, path.string());
  struct stat st {};
  // An empty file, or one whose end cannot be read, counts as ending in a line end.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  // Only now is the hour current: a failed open is tried again next time.
  fd_ = fd;
  hour_index_ = hour;
  current_hour = name;
  needs_line_end_ = last != '\n';
  if (!cli_mode) _prune_history();
  return path;
}

void Recorder::write(const Frame& frame) noexcept {
  try {
    _get_filepath(frame.ts);
    line_.clear();
    if (needs_line_end_) line_ += '\n';
    append_history_line(line_, frame);
    line_ += '\n';
  } catch (const std::exception& e) {
    report("Recorder Error: ", e.what());
    return;
  } catch (...) {
    report("Recorder Error: ", "unknown error");
    return;
  }
  try {
    write_all(fd_, line_);
    // Cleared only after the full line is written; a frame that fails while being built leaves the
    // flag for the next.
    needs_line_end_ = false;
  } catch (const std::exception& e) {
    report("Recorder Error: ", e.what());
    // Part of the line may have reached the file: open it again next time,
    // which begins the next record on a fresh line.
    close_file();
  }
}

void Recorder::_prune_history() {
  try {
    const double cutoff = wall_() - HISTORY_RETENTION_SEC;
    DIR* dir = ::opendir(history_dir.c_str());
    if (!dir) throw OsError(errno, history_dir.string());
    // Closes the directory on the throwing paths as well.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
      // A null entry means either the end or an error, and only errno tells them apart, so it must
      // be zero before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) throw OsError(errno, history_dir.string());
        break;
      }
      const std::string_view name = entry->d_name;
      if (!name.starts_with(HISTORY_PREFIX) || !name.ends_with(HISTORY_SUFFIX)) continue;
      const std::filesystem::path path = history_dir / name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) throw OsError(errno, path.string());
      const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
      // With the clock at 2000000 the cutoff is 790400, and a file stamped exactly 790400 stays.
      // Written this way, a NaN cutoff deletes nothing.
      if (!(mtime < cutoff)) continue;
      if (::unlink(path.c_str()) != 0) throw OsError(errno, path.string());
      report("Pruned old history file: ", std::string(name));
    }
  } catch (const std::exception& e) {
    report("Error pruning history: ", e.what());
  }
}

void Recorder::report(const std::string& what, const std::string& description) noexcept {
  try {
    print("[" + ts_iso(wall_()) + "] " + what + description);
  } catch (...) {
    // Nowhere left to report to.
  }
}

}  // namespace orvane
