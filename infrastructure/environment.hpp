#pragma once
// The process environment and the key file "key.env".
//
// The environment is process-wide; every read and write of ours goes through
// these functions, which serialise them. The C environment is only read:
// what the process sets or removes is kept beside it (writing it with setenv
// while other threads read it is a data race), and environment_block() hands
// the merged view to the processes this one starts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

std::optional<std::string> env_get(const std::string& name);
// Value of a variable, "" when unset.
std::string env_or_empty(const std::string& name);
// Adds `name` unless the environment already holds it. Returns whether it
// was added.
bool env_set_if_absent(const std::string& name, const std::string& value);
// Sets or removes a variable for this process and the workers it starts.
// Throws std::invalid_argument for an empty name or one holding "=".
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);
// "NAME=value" for every variable as this process sees it.
std::vector<std::string> environment_block();

struct KeyFileEntry {
  std::string name;
  std::optional<std::string> value;  // absent for a line without "="
};

// One line of a key file and the line end that closes it ("\n", "\r\n" or
// "\r"; empty for a last line without one).
struct KeyFileLine {
  std::string_view text;
  std::string_view end;
};

// The lines of a key file's text. "\r\n", "\n" and "\r" each end a line, as
// the dotenv tools read them: a file saved with CR line ends holds lines,
// not one long line. A text that ends with a line end has no empty line
// after it.
std::vector<KeyFileLine> key_file_lines(std::string_view text);

// A value that ${NAME} expansion makes longer than this is an error of its
// line: keys and secrets are far shorter, and without a limit each line
// "A=${A}${A}" doubles A.
inline constexpr std::size_t kKeyFileMaxValue = 64 * 1024;
// What ${NAME} expansion may add to the values of one whole file.
inline constexpr std::size_t kKeyFileMaxExpanded = 1024 * 1024;

// Parses name=value lines the way the dotenv tools do: blank lines and "#"
// comments skipped, an optional "export " prefix, single-quoted values taken
// literally, double-quoted values with backslash escapes, unquoted values
// trimmed and cut at " #". ${NAME} and ${NAME:-default} in unquoted and
// double-quoted values are expanded from the environment, then from earlier
// entries of the file. Lines that cannot be parsed are skipped; so is a
// line whose value expands past kKeyFileMaxValue, or past what is left of
// kKeyFileMaxExpanded, and `problems`, when given, receives a text for each
// such line that names the line by its number and never holds its value.
std::vector<KeyFileEntry> parse_key_file(std::string_view text, std::vector<std::string>* problems = nullptr);

// Loads the key file into the environment without overriding: a name the
// environment already holds keeps its value. A missing file adds nothing;
// one that is there but cannot be read throws std::system_error. Each line
// skipped for its expansion prints "<path>: line <n> skipped: <why>".
void load_key_file(const std::string& path = "key.env");

}  // namespace orvane

namespace orvane {

// Creates "key.env" in the working directory with the two empty entries
// "BINANCE_API_KEY=" and "BINANCE_API_SECRET=" when it is missing (mode 0600).
// An existing file is left untouched. Throws std::system_error when the file
// cannot be created.
void bootstrap_configs();

}  // namespace orvane
