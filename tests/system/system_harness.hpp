#pragma once
// The system harness: the two workers as real processes against the
// standalone fakes, on loopback, in real time.
//
// A SystemRun owns a private temporary folder:
//   <root>/app   a copy of the installed folder (`cmake --install`: the
//                executable and the shipped velmora.yaml) with the run's
//                user_settings.yaml and generated history files under
//                data/history: what a user's folder looks like
//   <root>/out   the captured output (standard output and standard error) of
//                every process the run started, one file per start
// and the processes: fake_exchange (REST, control API), fake_streams (routed
// market streams, control API), and any number of recorder and trader
// starts. Every process is ended with SIGKILL by its own process id when the
// run ends, whatever happened (and by the kernel should the test process
// die first). Ports are chosen by the fakes and read from their first line.
//
// The API key and secret are new random texts in every run; the fake
// exchange learns them from a config file kept outside <root> and removed
// once it has read it, so that the secret scan (leaks) finds the secret only
// where something wrote it.
//
// Waits poll a condition with a real-time limit and fail at once when a
// process the run expects alive has ended, with the tail of its output.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/velmora_shm.hpp"

namespace orvane::systest {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- processes ---------------------------------------------------------------------

// A program started by the test: standard input from /dev/null, standard
// output and standard error appended to `output`.
class Process {
 public:
  Process(std::string name, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& cwd, fs::path output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const fs::path& output_path() const { return output_; }
  std::string output() const;
  // False once the process has ended (it is then reaped).
  bool running();
  // kill -9, then reaped.
  void kill9();
  void signal(int sig);
  // Waits up to `limit` for the end; the wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Name, state and the last lines of the output, for failure messages.
  std::string describe(std::size_t tail_chars = 3000);

 private:
  std::string name_;
  fs::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- plain HTTP to the fakes' control paths -------------------------------------------

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request on a new connection to 127.0.0.1:port ("Connection: close").
// Throws std::runtime_error when the peer cannot be reached or answers
// nothing within a few seconds.
HttpReply http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {});

// ---- records and files ------------------------------------------------------------

// The record of a block, read through a reader made for this one read and
// dropped at once: the test never keeps a block alive.
std::optional<Json> read_block_once(const std::string& name, std::size_t size);

// A whole file; empty when it cannot be read.
std::string read_text(const fs::path& path);

// The journal's rows (header first), split into fields.
std::vector<std::vector<std::string>> read_csv(const fs::path& path);

// One line per UTC hour file under data/history: a ratio history that the
// trader's bootstrap takes one sample of per line. Marks of leg A alternate
// between mark_a·e^(+dev) and mark_a·e^(−dev), so the samples' mean is
// ln(mark_a/mark_b) and their population deviation `dev`.
struct HistoryShape {
  int samples = 60;
  double spacing_sec = 300.0;
  double last_age_sec = 20.0;  // the newest line is this old
  double mark_a = 60000.0;
  double mark_b = 3000.0;
  double dev = 0.001;
};
void write_history(const fs::path& app, const HistoryShape& shape);

// ---- the run ------------------------------------------------------------------------

struct Market {
  double btc = 60000.0;
  double eth = 3000.0;
};

class SystemRun {
 public:
  // The z-score threshold the settings give the trader.
  static constexpr double kZEntry = 3.0;
  static constexpr double kNotional = 160.0;

  SystemRun();
  ~SystemRun();
  SystemRun(const SystemRun&) = delete;
  SystemRun& operator=(const SystemRun&) = delete;

  const fs::path& root() const { return root_; }
  // The fakes were started (there is something to scan at the end).
  bool started() const { return rest_port_ != 0; }
  fs::path app() const { return root_ / "app"; }
  const std::string& api_key() const { return api_key_; }
  const std::string& api_secret() const { return api_secret_; }
  // The run's own block names (the fixed names with a suffix the workers
  // are given too): a run never touches the blocks of a system that runs
  // for real on this machine, nor those of another run.
  const std::string& market_block() const { return market_block_; }
  const std::string& signals_block() const { return signals_block_; }
  // What a worker of this run is given: the fakes' addresses and the block
  // names' suffix.
  const std::string& rest_url() const { return rest_url_; }
  const std::string& stream_url() const { return stream_url_; }
  const std::string& shm_suffix() const { return shm_suffix_; }

  // Starts fake_exchange and fake_streams (BTC, ETH, SOL, BNB). The REST
  // books of BTC and ETH are set around the marks so that orders at the
  // marks rest until the test fills them.
  void start_fakes(const Market& market = {});

  // A new recorder or trader process in the app folder, with the endpoint
  // and key variables pointing at the fakes. Each start has its own output
  // file.
  Process& start_recorder() { return start_worker("recorder"); }
  Process& start_trader() { return start_worker("trader"); }
  // kill -9; the run no longer expects it alive.
  void kill9(Process& p);
  // SIGKILL for every worker still running (the fakes stay).
  void stop_workers();

  // ---- the market ----
  // Tells the streams the new marks (they hold them: the run starts the
  // streams without a random walk) and sets the REST marks and books to
  // match.
  void move_market(const Market& market);
  Market market() const { return market_; }

  // ---- fake exchange control ----
  Json exchange_get(const std::string& what);
  void exchange_post(const std::string& what, const Json& body);
  void add_fault(const Json& fault) { exchange_post("fault", fault); }
  void clear_faults() { exchange_post("clear_faults", Json::object()); }
  Json requests() { return exchange_get("requests"); }
  Json open_orders() { return exchange_get("orders"); }
  // Fills every resting order whose reduceOnly flag is `reduce_only`;
  // returns how many it filled.
  int fill_open_orders(bool reduce_only);
  // Signed position amount of an exchange symbol ("BTCUSDT").
  double position(const std::string& symbol);

  // ---- fake streams control ----
  Json stream_stats();
  void set_streams_silent(bool silent);

  // ---- what the workers publish ----
  std::optional<Json> market_record() const { return read_block_once(market_block_, SHM_SIZE); }
  // The signals block, read through the run's own reader (held, as the
  // control panel holds it).
  std::optional<Json> status_record();
  std::vector<std::vector<std::string>> journal() const;
  bool entry_state_exists() const;
  // Every recorder and trader output so far, in start order.
  std::string trader_output() const;

  // Waits until `done` holds; fails at once when an expected process ended.
  ::testing::AssertionResult wait_until(const std::string& what, const std::function<bool()>& done,
                                        std::chrono::seconds limit = 60s);

  // ---- flows shared by the runs ----
  // The recorder has published and the trader exports "SCANNING".
  ::testing::AssertionResult wait_scanning();
  // Moves leg A 0.6 % up (z about +6 against the generated history): the
  // trader opens a short spread; its two limit orders are filled through
  // the control API. Ends when the journal holds the entry row and the
  // status record says "IN SPREAD".
  ::testing::AssertionResult enter_short_spread();
  // Moves leg A back below the history's mean: the trader's exit chase posts
  // reduce-only orders, which are filled until both legs are flat. Ends when
  // the journal holds a close row after the entry, the entry-state file is
  // gone and the status record says "SCANNING".
  ::testing::AssertionResult exit_spread();

  // ---- secrets ----
  // Every place under root() that holds the API secret, the API key or one
  // of the signatures the fake exchange received: files (the diagnostics log
  // decoded record by record), outputs, logs. Empty when clean. Also fails
  // (with a line) when there was nothing to look for.
  std::vector<std::string> leaks();

 private:
  Process& start(std::string name, const std::vector<std::string>& argv, const fs::path& cwd,
                 const std::map<std::string, std::string>& env);
  Process& start_worker(const std::string& role);
  std::uint16_t announced_port(Process& p, const std::string& prefix);

  fs::path root_;
  std::string api_key_;
  std::string api_secret_;
  std::string shm_suffix_;
  std::string market_block_;
  std::string signals_block_;
  std::uint16_t rest_port_ = 0;
  std::uint16_t stream_port_ = 0;
  std::string rest_url_;
  std::string stream_url_;
  Market market_;
  std::vector<std::unique_ptr<Process>> fakes_;
  std::vector<std::unique_ptr<Process>> workers_;
  std::vector<Process*> expected_alive_;
  std::map<std::string, int> starts_;
  std::unique_ptr<SharedMemoryManager> signals_reader_;
};

// The fixture of every system run: the run, then at its end the workers
// stopped and the secret scan.
class SystemTest : public ::testing::Test {
 protected:
  void TearDown() override;
  SystemRun run;
};

// Fields of a logged request ("params" pairs) as a map.
std::map<std::string, std::string> params_of(const Json& request);

}  // namespace orvane::systest
