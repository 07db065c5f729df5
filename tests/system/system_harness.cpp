/*
 * Runs the installed program end to end: recorder and trader processes work against a fake REST
 * exchange and fake streams on the loopback interface, while the test reads their shared-memory
 * records, journal and output. SystemRun first prepares a private folder with settings and
 * history; start_fakes must then come before start_worker, because the workers are given the URLs
 * the fakes announce. Each process writes to its own file, and wait_until polls a condition while
 * checking that the processes expected to live still do. TearDown stops the workers and searches
 * the folder for secrets before the fakes go.
 */
#include "tests/system/system_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "infrastructure/diagnostics_log.hpp"
#include "market_data/frame.hpp"
#include "market_data/history_recorder.hpp"

// start() walks this list to build the environment of the processes it launches.
extern char** environ;

namespace orvane::systest {

// A file that cannot be opened gives an empty text, so a journal or an output that does not exist
// yet simply reads as empty.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::string read_file(const fs::path& p) { return read_text(p); }

// Unlike reading, a file that cannot be opened for writing throws, so a run does not go on without
// its settings.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Each digit carries 4 random bits, so 64 digits make 256. Values this long do not turn up in a
// file by chance, which leaks() relies on.
std::string random_hex(std::size_t n) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so it needs a writable string; the folder it makes is
  // open to this user only.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string tail(const std::string& text, std::size_t n) { return text.size() <= n ? text : "..." + text.substr(text.size() - n); }

bool is_hex64(const std::string& s) {
  // isxdigit is defined for unsigned char values only, hence the parameter type of the lambda.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A price of the REST book, `ticks` whole ticks from `price` (rounded
// towards the far side so that the level never touches `price`).
double book_level(double price, double tick, double away) {
  // `away` is a signed fraction of the price, and its sign picks the side. A price of 60000 with
  // -0.003 gives a bid near 59820, rounded down to the tick; with +0.003 an ask near 60180,
  // rounded up.
  const double p = price * (1.0 + away);
  return away < 0 ? std::floor(p / tick) * tick : std::ceil(p / tick) * tick;
}

}  // namespace

// ---- Process ---------------------------------------------------------------------------

Process::Process(std::string name, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& cwd, fs::path output)
    : name_(std::move(name)), output_(std::move(output)) {
  // Everything the child needs is built before fork.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These pointers refer to the strings of argv and env_text. env_text is filled first, because
  // growing it afterwards could move its strings and leave the pointers dangling.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Both output streams share this descriptor, and appending keeps what is already in the file.
  // The close-on-exec flag stops the descriptor itself from leaking into other programs; the
  // copies made by dup2 do not carry the flag.
  const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) throw std::runtime_error("cannot open the output of " + name_);
  // Taken before the fork, so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process ended between fork and prctl, no death signal would come any more; a
    // changed parent gives that away. The exit statuses 125, 126 and 127 tell a lost parent, a
    // failed chdir and a failed execve apart.
    if (::getppid() != parent) ::_exit(125);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The folder changes before execve, so a relative program path would be looked up from cwd.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
}

Process::~Process() {
  // A process already reaped is left alone, as its number may have been given to another one.
  if (pid_ > 0 && !status_) kill9();
}

std::string Process::output() const { return read_file(output_); }

bool Process::running() {
  if (status_) return false;
  int st = 0;
  // waitpid gives 0 while the process runs and its pid once, when it has ended. That one answer
  // also reaps it, so the status is stored and later calls rely on it.
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

void Process::kill9() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Waits until the process is really gone, starting again when a signal interrupts the wait.
  // After this it can write no more output.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// On a timeout the result is empty and the process goes on running.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return status_;
}

std::string Process::describe(std::size_t tail_chars) {
  std::string state = "running";
  // running() is called first because it is what fills in status_ for a process that has just
  // ended.
  if (!running() && status_) {
    if (WIFEXITED(*status_))
      state = "exited with status " + std::to_string(WEXITSTATUS(*status_));
    else if (WIFSIGNALED(*status_))
      state = "ended by signal " + std::to_string(WTERMSIG(*status_));
  }
  return "--- " + name_ + " (pid " + std::to_string(pid_) + ", " + state + "), output:\n" +
         tail(output(), tail_chars) + "\n";
}

// ---- HTTP -------------------------------------------------------------------------------

HttpReply http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Closes the socket on every way out, including the exceptions below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Five seconds for each single send or receive, not for the whole exchange; when one runs out
  // the call fails and becomes an exception.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));

  // With "Connection: close" the end of the stream marks the end of the answer, so the loop below
  // reads until recv gives 0 and needs no length from the header.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed connection into an error instead of a SIGPIPE that would end the test process.
  for (std::size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port));
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const auto head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
    throw std::runtime_error("not an HTTP answer: " + tail(in, 200));
  HttpReply reply;
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 200 OK" gives 200. Other statuses are returned as
  // well, not thrown; the caller decides what they mean. The body starts after the four characters
  // of the blank line.
  reply.status = std::atoi(in.c_str() + 9);
  reply.body = in.substr(head_end + 4);
  return reply;
}

// ---- records and files --------------------------------------------------------------------

std::optional<Json> read_block_once(const std::string& name, std::size_t size) {
  // The reader lives for this one read only, so no hold on the block is left behind.
  SharedMemoryManager reader(false, name, size);
  return reader.read();
}

std::vector<std::vector<std::string>> read_csv(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  const std::string text = read_file(path);
  std::vector<std::string> row;
  std::string field;
  // `any` says that the current row has begun. A last row without a newline is therefore kept,
  // while a text that ends in a newline yields no extra empty row.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one: "x""y" becomes x"y. Commas and line breaks
      // there are part of the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
      continue;
    }
    // Outside quotes carriage returns are dropped, so both kinds of line ending give the same
    // rows.
    if (c == '"') {
      // Set here too, so that a last row made of just an empty quoted field still counts.
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      // A comma promises another field: a text that ends in "a," gives two fields, the second one
      // empty.
      any = true;
    } else if (c == '\r') {
    } else if (c == '\n') {
      row.push_back(std::move(field));
      // A moved-from string has no certain content, so it is cleared before the next field is
      // gathered.
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field.push_back(c);
      any = true;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

void write_history(const fs::path& app, const HistoryShape& shape) {
  const double now = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Counts back from now. With an age of 20 s, a spacing of 300 s and 3 samples, the lines lie
  // 620, 320 and 20 s in the past, oldest first.
  const double first = now - shape.last_age_sec - (shape.samples - 1) * shape.spacing_sec;
  struct Leg {
    const char* symbol;
    double price;
    double tick;
  };
  Recorder recorder(app / "data", /*cli_mode=*/true);
  for (int k = 0; k < shape.samples; ++k) {
    const double ts = first + k * shape.spacing_sec;
    // Even samples lie above the mark and odd ones below: 60000 with a dev of 0.001 gives about
    // 60060.03 and 59940.03. An even number of samples puts the mean of the log ratios at
    // ln(mark_a / mark_b).
    const double a = shape.mark_a * std::exp(k % 2 == 0 ? shape.dev : -shape.dev);
    const Leg legs[] = {{"BTC/USDT:USDT", a, 0.1},
                        {"ETH/USDT:USDT", shape.mark_b, 0.01},
                        {"SOL/USDT:USDT", 150.0, 0.01},
                        {"BNB/USDT:USDT", 600.0, 0.01}};
    std::vector<std::pair<std::string, SymbolRecord>> data;
    for (const auto& leg : legs) {
      SymbolRecord r;
      const MarkRecord mark{leg.price, leg.price, 0.0001, ts, ts + 3600.0};
      // The best bid and ask lie one tick either side of the price, so the mid is the price
      // itself.
      r.book.bids = {{leg.price - leg.tick, 1.5}, {leg.price - 2 * leg.tick, 3.0}};
      r.book.asks = {{leg.price + leg.tick, 1.5}, {leg.price + 2 * leg.tick, 3.0}};
      r.book.mid = leg.price;
      r.book.mark = mark;
      r.mark = mark;
      data.emplace_back(leg.symbol, std::move(r));
    }
    // The program's own Recorder writes the lines, so the history has the format the recorder
    // produces.
    recorder.write(Frame(ts, std::move(data), Json::object()));
  }
}

// ---- SystemRun ------------------------------------------------------------------------------

SystemRun::SystemRun() : root_(make_temp_dir("orvane-system-")) {
  // What a user's folder holds after ./run.sh: the installed folder, then
  // the run's own settings and history.
  fs::copy(ORVANE_INSTALLED_DIR, app(), fs::copy_options::recursive);
  // Must exist before the first start(), since Process creates its output file there but no
  // folder.
  fs::create_directories(root_ / "out");
  api_key_ = "systest-key-" + random_hex(24);
  api_secret_ = random_hex(64);
  // The process id and random digits together keep the blocks of runs at the same time apart.
  shm_suffix_ = "sys" + std::to_string(::getpid()) + random_hex(6);
  market_block_ = std::string(SHM_NAME) + "_" + shm_suffix_;
  signals_block_ = std::string(SIGNALS_SHM_NAME) + "_" + shm_suffix_;
  // The entry threshold of 3.0 is what the price move in enter_short_spread() has to exceed.
  write_file(app() / "user_settings.yaml",
             "symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\npairs_trading:\n  notional_per_leg: 160.0\n"
             "  z_entry_threshold: 3.0\n");
  write_history(app(), HistoryShape{});
}

SystemRun::~SystemRun() {
  // The test's own reader lets go first, then the workers end before the fakes they talk to.
  signals_reader_.reset();
  workers_.clear();  // each killed by its destructor
  fakes_.clear();
  // Every process of the run is gone: its block names (left behind by a
  // kill -9, or held to the end) go too.
  for (const std::string& name :
       {market_block_, signals_block_, std::string(TRADER_HOLD_NAME) + "_" + shm_suffix_}) {
    ::shm_unlink(("/" + name).c_str());
    ::shm_unlink(("/" + name + ".lock").c_str());
  }
  // Only the folder is kept for a later look; the shared-memory names are already gone by now.
  if (std::getenv("ORVANE_KEEP_SYSTEM_RUN")) {
    std::printf("system run kept in %s\n", root_.c_str());
    return;
  }
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Process& SystemRun::start(std::string name, const std::vector<std::string>& argv, const fs::path& cwd,
                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    // Nothing of the developer's own set-up reaches the processes.
    if (key.rfind("VELMORA_", 0) == 0 || key.rfind("BINANCE_", 0) == 0) continue;
    env[key] = entry.substr(eq + 1);
  }
  // Applied after the filter, so these values win and can set the very names that were left out
  // above.
  for (const auto& [k, v] : extra) env[k] = v;
  // A second start of "trader" becomes "trader-2", with its own output file, so a restart does not
  // mix its text with the first one's.
  const int n = ++starts_[name];
  const std::string label = name + "-" + std::to_string(n);
  auto p = std::make_unique<Process>(label, argv, env, cwd, root_ / "out" / (label + ".txt"));
  // Taken before the pointer moves into its list. The Process stays at the same heap address when
  // the list grows, so this reference and the pointer in expected_alive_ remain valid.
  Process& ref = *p;
  if (name == "recorder" || name == "trader")
    workers_.push_back(std::move(p));
  else
    fakes_.push_back(std::move(p));
  expected_alive_.push_back(&ref);
  return ref;
}

std::uint16_t SystemRun::announced_port(Process& p, const std::string& prefix) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string out = p.output();
    const auto nl = out.find('\n');
    // Only a newline shows that the first line is complete; without it a port number could be read
    // half written.
    if (nl != std::string::npos) {
      if (out.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line\n" + p.describe());
      const std::string url = out.substr(prefix.size(), nl - prefix.size());
      // The port is the number after the last colon: a URL that ends in ":40123" gives 40123.
      return static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    }
    if (!p.running()) throw std::runtime_error("ended before it listened\n" + p.describe());
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("did not announce its port\n" + p.describe());
}

void SystemRun::start_fakes(const Market& market) {
  // The secret reaches the fake in a file outside root(), gone once read.
  const fs::path config_dir = make_temp_dir("orvane-fake-config-");
  Json cfg = {{"api_key", api_key_},
              {"api_secret", api_secret_},
              {"marks", {{"BTCUSDT", market.btc}, {"ETHUSDT", market.eth}}}};
  write_file(config_dir / "config.json", cfg.dump());
  Process& rest = start("fake_exchange", {FAKE_EXCHANGE_EXE, "--port", "0", "--config", (config_dir / "config.json").string()},
                        root_, {});
  try {
    // The announcement is taken as the sign that the fake has read its configuration, so the
    // folder goes only after it, and on failure too, since the file holds the secret.
    rest_port_ = announced_port(rest, "fake_exchange listening on ");
  } catch (...) {
    fs::remove_all(config_dir);
    throw;
  }
  fs::remove_all(config_dir);
  rest_url_ = "http://127.0.0.1:" + std::to_string(rest_port_);

  Process& streams = start("fake_streams",
                           {FAKE_STREAMS_EXE, "--symbols", "BTCUSDT,ETHUSDT,SOLUSDT,BNBUSDT", "--trades-per-depth", "1.25",
                            "--walk-ticks", "0"},
                           root_, {});
  stream_port_ = announced_port(streams, "fake_streams listening on ");
  stream_url_ = "ws://127.0.0.1:" + std::to_string(stream_port_);
  // Needs both ports, so it comes last.
  move_market(market);
}

// The role is also the name given to start(), which files "recorder" and "trader" as workers and
// other names as fakes.
Process& SystemRun::start_worker(const std::string& role) {
  return start(role, {(app() / "orvane").string(), "--worker=" + role}, app(),
               {{"VELMORA_FAPI_URL", rest_url_},
                {"VELMORA_FSTREAM_URL", stream_url_},
                {"BINANCE_API_KEY", api_key_},
                {"BINANCE_API_SECRET", api_secret_},
                {"VELMORA_SHM_SUFFIX", shm_suffix_}});
}

void SystemRun::kill9(Process& p) {
  // Taken off the list first, or wait_until would report this intended end as a failure.
  std::erase(expected_alive_, &p);
  p.kill9();
}

void SystemRun::stop_workers() {
  // The Process objects stay in the list after the kill, so their output can still be read.
  // Calling this twice does no harm.
  for (const auto& w : workers_) {
    std::erase(expected_alive_, w.get());
    w->kill9();
  }
}

void SystemRun::move_market(const Market& m) {
  market_ = m;
  struct Leg {
    const char* symbol;
    double price;
    double tick;
  };
  // The streams and the REST exchange are separate processes, so each is told the new mark;
  // otherwise they would disagree about the price.
  for (const Leg& leg : {Leg{"BTCUSDT", m.btc, 0.1}, Leg{"ETHUSDT", m.eth, 0.01}}) {
    char price[64];
    std::snprintf(price, sizeof price, "%.8f", leg.price);
    const HttpReply r = http(stream_port_, "GET", std::string("/_fake/mark?symbol=") + leg.symbol + "&price=" + price);
    if (r.status != 200) throw std::runtime_error("fake_streams refused the mark: " + r.body);
    exchange_post("mark", {{"symbol", leg.symbol}, {"price", leg.price}});
    // Orders at the mark neither cross nor touch these levels: they rest.
    Json bids = Json::array(), asks = Json::array();
    // Three levels on each side, each one tick further out. At 60000 with a tick of 0.1 the bids
    // lie near 59820.0, 59819.9 and 59819.8.
    for (int k = 0; k < 3; ++k) {
      bids.push_back({book_level(leg.price, leg.tick, -0.003) - k * leg.tick, 50.0});
      asks.push_back({book_level(leg.price, leg.tick, +0.003) + k * leg.tick, 50.0});
    }
    exchange_post("book", {{"symbol", leg.symbol}, {"bids", bids}, {"asks", asks}});
  }
}

Json SystemRun::exchange_get(const std::string& what) {
  const HttpReply r = http(rest_port_, "GET", "/_fake/" + what);
  if (r.status != 200) throw std::runtime_error("fake_exchange /_fake/" + what + ": " + r.body);
  return Json::parse(r.body);
}

void SystemRun::exchange_post(const std::string& what, const Json& body) {
  const HttpReply r = http(rest_port_, "POST", "/_fake/" + what, body.dump());
  if (r.status != 200) throw std::runtime_error("fake_exchange /_fake/" + what + ": " + r.body);
}

int SystemRun::fill_open_orders(bool reduce_only) {
  int filled = 0;
  for (const Json& o : open_orders()) {
    // An order without the flag counts as an entry order, so it is filled only when reduce_only is
    // false.
    if (o.value("reduceOnly", false) != reduce_only) continue;
    // Posted directly rather than through exchange_post, which would throw: an order that is
    // refused is just not counted.
    const HttpReply r = http(rest_port_, "POST", "/_fake/fill", Json{{"id", o["orderId"]}}.dump());
    if (r.status == 200 && Json::parse(r.body).value("ok", false)) ++filled;
  }
  return filled;
}

double SystemRun::position(const std::string& symbol) {
  return exchange_get("state")["positions"][symbol].value("amount", 0.0);
}

Json SystemRun::stream_stats() {
  const HttpReply r = http(stream_port_, "GET", "/_fake/stats");
  if (r.status != 200) throw std::runtime_error("fake_streams stats: " + r.body);
  return Json::parse(r.body);
}

void SystemRun::set_streams_silent(bool silent) {
  const HttpReply r = http(stream_port_, "GET", std::string("/_fake/silent?on=") + (silent ? "true" : "false"));
  if (r.status != 200) throw std::runtime_error("fake_streams silent: " + r.body);
}

std::optional<Json> SystemRun::status_record() {
  // Opened on the first call and kept for the later polls until the run ends.
  if (!signals_reader_) signals_reader_ = std::make_unique<SharedMemoryManager>(false, signals_block_, SIGNALS_SHM_SIZE);
  return signals_reader_->read();
}

std::vector<std::vector<std::string>> SystemRun::journal() const {
  return read_csv(app() / "data" / "trades_pairs.csv");
}

bool SystemRun::entry_state_exists() const { return fs::exists(app() / "data" / "entry_state.json"); }

std::string SystemRun::trader_output() const {
  // Joins the output of all traders in the order they were started, so text from before a restart
  // comes first.
  std::string all;
  for (const auto& w : workers_)
    if (w->name().rfind("trader-", 0) == 0) all += w->output();
  return all;
}

::testing::AssertionResult SystemRun::wait_until(const std::string& what, const std::function<bool()>& done,
                                                 std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last_error;
  for (;;) {
    try {
      // Checked before anything else, so a condition that holds wins over an ended process or a
      // passed deadline, and is tried at least once.
      if (done()) return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
      // An exception means not yet, for example a request that fails for a moment; the last one is
      // kept for the timeout message.
      last_error = e.what();
    }
    // An expected process that has ended fails the wait at once, with its output, instead of
    // letting the time run out.
    for (Process* p : expected_alive_)
      if (!p->running())
        return ::testing::AssertionFailure() << "while waiting until " << what << ": " << p->name() << " ended\n"
                                             << p->describe();
    if (std::chrono::steady_clock::now() >= end) {
      auto failure = ::testing::AssertionFailure();
      failure << "timed out after " << limit.count() << " s waiting until " << what;
      if (!last_error.empty()) failure << " (last error: " << last_error << ")";
      failure << "\n";
      for (const auto& w : workers_) failure << w->describe();
      return failure;
    }
    std::this_thread::sleep_for(50ms);
  }
}

::testing::AssertionResult SystemRun::wait_scanning() {
  // Two separate waits, so that a failure tells which of the two workers got stuck.
  auto published = wait_until("the recorder publishes a snapshot record with both legs' marks", [&] {
    const auto r = market_record();
    return r && r->contains("marks") && (*r)["marks"]["BTC/USDT:USDT"].value("mark_price", 0.0) > 0 &&
           (*r)["marks"]["ETH/USDT:USDT"].value("mark_price", 0.0) > 0;
  });
  if (!published) return published;
  return wait_until("the trader's status record says SCANNING with a z-score", [&] {
    const auto s = status_record();
    return s && s->value("status", "") == "SCANNING" && s->value("mark_a", 0.0) > 0 &&
           s->value("std_ratio", 0.0) > 0;
  });
}

namespace {

// Rows with fewer than three fields do not count as entries.
bool is_entry(const std::vector<std::string>& row) { return row.size() > 2 && row[2].rfind("ENTRY_", 0) == 0; }

}  // namespace

::testing::AssertionResult SystemRun::enter_short_spread() {
  // Counted before the move, so entries journaled earlier in the run are not taken for the new
  // one.
  const std::size_t entries_before = std::ranges::count_if(journal(), is_entry);
  // ln 1.006 is about 0.00598. From the history's mean, with its deviation of 0.001, that is a
  // z-score of about 6, well over the threshold of 3.0.
  move_market({market_.btc * 1.006, market_.eth});
  auto entered = wait_until("the trader's entry orders are filled and journaled", [&] {
    // The condition also acts: each poll fills the orders open at that moment, so a leg that the
    // trader places later is filled on a later poll.
    fill_open_orders(false);
    return static_cast<std::size_t>(std::ranges::count_if(journal(), is_entry)) > entries_before;
  });
  if (!entered) return entered;
  return wait_until("the status record says IN SPREAD", [&] {
    const auto s = status_record();
    return s && s->value("status", "") == "IN SPREAD";
  });
}

::testing::AssertionResult SystemRun::exit_spread() {
  // Below the history's mean: the anchored z-score of a short spread falls
  // under its target.
  move_market({60000.0 * std::exp(-0.001), market_.eth});
  auto closed = wait_until("the trader's reduce-only orders close both legs and the close is journaled", [&] {
    fill_open_orders(true);
    const auto rows = journal();
    // The close shows as a last row that is not an entry. A single row is not enough, as it has no
    // entry before it.
    return !rows.empty() && !is_entry(rows.back()) && rows.size() > 1;
  });
  if (!closed) return closed;
  // Both are required, because the file and the status record are separate signs and need not
  // change at the same moment.
  return wait_until("the entry state is gone and the status record says SCANNING", [&] {
    const auto s = status_record();
    return !entry_state_exists() && s && s->value("status", "") == "SCANNING";
  });
}

std::vector<std::string> SystemRun::leaks() {
  std::vector<std::string> found;
  // Each needle has a description beside it, so a finding names what leaked without printing the
  // key or the secret.
  std::vector<std::pair<std::string, std::string>> needles = {{"the API secret", api_secret_},
                                                               {"the API key", api_key_}};
  try {
    // The fake exchange must still be running here, as only it can tell which signatures the
    // trader sent.
    const Json sigs = exchange_get("signatures");
    for (const auto& s : sigs) {
      const std::string sig = s.get<std::string>();
      if (!is_hex64(sig)) found.push_back("the fake exchange logged a signature that is not 64 hex digits: " + sig);
      needles.emplace_back("a request signature", sig);
    }
    // Without a signature the search for one would pass without having checked anything, so this
    // counts as a finding.
    if (sigs.empty()) found.push_back("the fake exchange received no signed request: no signature to look for");
  } catch (const std::exception& e) {
    found.push_back(std::string("cannot read the signatures the fake exchange received: ") + e.what());
  }

  auto look = [&](const std::string& where, const std::string& text) {
    for (const auto& [what, needle] : needles)
      if (text.find(needle) != std::string::npos) found.push_back(where + " holds " + what);
  };
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string rel = fs::relative(e.path(), root_).string();
    const std::string text = read_file(e.path());
    look(rel, text);
    // This log is searched twice, as raw bytes and record by record after decoding, since text in
    // its encoded form need not show in the raw bytes.
    if (e.path().filename() == "system.orvanelog") {
      try {
        const auto records = decode_diagnostics_log(text);
        for (std::size_t i = 0; i < records.size(); ++i)
          look(rel + " record " + std::to_string(i + 1), records[i]);
      } catch (const std::exception& ex) {
        found.push_back(rel + " does not decode: " + ex.what());
      }
    }
  }
  // An empty folder would also pass without a check, so it is reported.
  if (files == 0) found.push_back("no file to look into under " + root_.string());
  return found;
}

void SystemTest::TearDown() {
  // The workers stop first so that their files no longer change during the search, while the fakes
  // stay up to answer for the signatures.
  run.stop_workers();
  if (!run.started()) return;
  std::string all;
  for (const auto& l : run.leaks()) all += l + "\n";
  EXPECT_TRUE(all.empty()) << all;
}

std::map<std::string, std::string> params_of(const Json& request) {
  std::map<std::string, std::string> out;
  // Parameters come as pairs; when a name appears twice the later value replaces the earlier one.
  for (const auto& kv : request["params"]) out[kv[0].get<std::string>()] = kv[1].get<std::string>();
  return out;
}

}  // namespace orvane::systest
