#pragma once
// The process environment and the key file "key.env".
//
// The environment is process-wide; every read and write of ours goes through
// these functions, which serialise them. The C environment is only read:
// what the process sets or removes is kept beside it (writing it with setenv
// while other threads read it is a data race), and environment_block() hands
// the merged view to the processes this one starts.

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

// Parses name=value lines the way the dotenv tools do: blank lines and "#"
// comments skipped, an optional "export " prefix, single-quoted values taken
// literally, double-quoted values with backslash escapes, unquoted values
// trimmed and cut at " #". ${NAME} and ${NAME:-default} in unquoted and
// double-quoted values are expanded from the environment, then from earlier
// entries of the file. Lines that cannot be parsed are skipped.
std::vector<KeyFileEntry> parse_key_file(std::string_view text);

// Loads the key file into the environment without overriding: a name the
// environment already holds keeps its value. A missing file adds nothing;
// one that is there but cannot be read throws std::system_error.
void load_key_file(const std::string& path = "key.env");

}  // namespace orvane

namespace orvane {

// Creates "key.env" in the working directory with the two empty entries
// "BINANCE_API_KEY=" and "BINANCE_API_SECRET=" when it is missing (mode 0600).
// An existing file is left untouched. Throws std::system_error when the file
// cannot be created.
void bootstrap_configs();

}  // namespace orvane
