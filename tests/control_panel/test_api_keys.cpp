// Where the API key and secret come from, and the key file after a save.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "control_panel/api_keys.hpp"
#include "infrastructure/environment.hpp"
#include "platform/key_store.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::test {
namespace {

using control_panel::clear_key_file_entries;
using control_panel::resolve_api_keys;
using control_panel::rewrite_key_file;

// The process environment is shared by every test: the two variables are
// unset before and after each.
class ApiKeys : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Static and run again inside the table test, because SetUp runs once per test, not once per
  // table row. Without the second call, a variable set by one row would still be there for the
  // next.
  static void clear() {
    env_unset("BINANCE_API_KEY");
    env_unset("BINANCE_API_SECRET");
  }
};

// A store that fails as a broken one does (not as an absent one).
class BrokenStore final : public platform::KeyStore {
 public:
  // The item name and the word "crashed" go into the message, and the test searches for "crashed"
  // to see that the store's own text reaches the caller.
  std::optional<std::string> read(const std::string& item) override {
    throw platform::KeyStoreError("key store: cannot read " + item + ": the service crashed");
  }
  void write(const std::string&, const std::string&) override { throw platform::KeyStoreError("broken"); }
  void remove(const std::string&) override { throw platform::KeyStoreError("broken"); }
};

// A failed stat gives 0, so a missing file can't pass for one with mode 0600. The mask drops the
// file type bits and keeps the permission bits: a regular file's 0100600 becomes 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The struct starts zeroed, so a path that can't be examined gives inode 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST_F(ApiKeys, EachValueComesFromTheStoreElseTheEnvironmentElseTheKeyFile) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt store_key, store_secret;  // key store items
    Opt env_key, env_secret;      // environment variables
    Opt file;                     // key.env, absent when nullopt
    bool store_available;
    const char* key;
    const char* secret;
  };
  // The order is store, environment, file, decided for the key and the secret separately. In "each
  // value on its own" the store has only the key and the environment only the secret, so the
  // result is "sk" with "es" and the file's pair goes unused. Within the file a later line wins
  // even when empty: the secret "s1" followed by an empty entry gives "".
  const Case cases[] = {
      {"first run", {}, {}, {}, {}, "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n", true, "", ""},
      {"no key file at all", {}, {}, {}, {}, {}, true, "", ""},
      {"key file only", {}, {}, {}, {}, "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=fs\n", true, "fk", "fs"},
      {"environment wins over the file", {}, {}, "ek", "es", "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=fs\n", true,
       "ek", "es"},
      {"store wins over the environment", "sk", "ss", "ek", "es", "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=fs\n",
       true, "sk", "ss"},
      {"each value on its own", "sk", {}, {}, "es", "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=fs\n", true, "sk", "es"},
      {"empty store item and empty variable fall through", "", "", "", "", "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=fs\n",
       true, "fk", "fs"},
      {"unavailable store holds nothing", "sk", "ss", {}, "es", "BINANCE_API_KEY=fk\n", false, "fk", "es"},
      {"blanks before = make no entry", {}, {}, {}, {}, "BINANCE_API_KEY =fk\nBINANCE_API_SECRET\t=fs\n", true, "", ""},
      {"surrounding white space is removed", {}, {}, {}, {}, "  BINANCE_API_KEY=fk  \n\tBINANCE_API_SECRET=fs\r\n",
       true, "fk", "fs"},
      {"a quoted value keeps its quotes", {}, {}, {}, {}, "BINANCE_API_KEY=\"fk\"\nBINANCE_API_SECRET='fs'\n", true,
       "\"fk\"", "'fs'"},
      {"the last line wins", {}, {}, {}, {},
       "BINANCE_API_KEY=first\nBINANCE_API_SECRET=s1\nBINANCE_API_KEY=last\nBINANCE_API_SECRET=\n", true, "last", ""},
      {"split at the first =", {}, {}, {}, {}, "BINANCE_API_SECRET=a=b==\n", true, "", "a=b=="},
      {"other names and comments are no entry", {}, {}, {}, {},
       "#BINANCE_API_KEY=c\nBINANCE_API_KEYS=x\nexport BINANCE_API_SECRET=y", true, "", ""},
      {"a last line without a line end counts", {}, {}, {}, {}, "OTHER=1\nBINANCE_API_SECRET=fs", true, "", "fs"},
      {"CR-only line ends", {}, {}, {}, {}, "A=1\rBINANCE_API_KEY=fk\rBINANCE_API_SECRET=fs\r", true, "fk", "fs"},
      {"mixed line ends", {}, {}, {}, {}, "BINANCE_API_KEY=fk\r\rBINANCE_API_SECRET=fs\nB=2\r\n", true, "fk", "fs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    TempDir app;
    platform::InMemoryKeyStore store;
    if (c.store_key) store.write("BINANCE_API_KEY", *c.store_key);
    if (c.store_secret) store.write("BINANCE_API_SECRET", *c.store_secret);
    // Switched off after the items went in, so the unavailable row has "sk" and "ss" in the store
    // and still has to come out as "fk" from the file and "es" from the environment.
    store.set_available(c.store_available);
    if (c.env_key) env_set("BINANCE_API_KEY", *c.env_key);
    if (c.env_secret) env_set("BINANCE_API_SECRET", *c.env_secret);
    // Written only when the row has text, which keeps a missing file apart from one with two empty
    // entries. Both must give empty values and no error.
    if (c.file) write_text(app / "key.env", *c.file);

    const auto keys = resolve_api_keys(&store, app.path());
    EXPECT_EQ(keys.key, c.key);
    EXPECT_EQ(keys.secret, c.secret);
  }
}

TEST_F(ApiKeys, ABrokenStoreOrAnUnreadableKeyFileIsAnErrorWithoutValues) {
  TempDir app;
  // The file holds a usable pair on purpose: a store that fails must end in an exception, not in a
  // quiet fall back to these values.
  write_text(app / "key.env", "BINANCE_API_KEY=fk\nBINANCE_API_SECRET=topsecret\n");
  BrokenStore broken;
  try {
    resolve_api_keys(&broken, app.path());
    ADD_FAILURE() << "a broken store must be reported";
  } catch (const platform::KeyStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("crashed"), std::string::npos);
  }

  // A folder where the file should be: it exists but cannot be read.
  TempDir other;
  std::filesystem::create_directory(other / "key.env");
  try {
    // With no store and both variables unset, the file is the one source left, so its read error
    // has to surface. The message must name key.env.
    resolve_api_keys(nullptr, other.path());
    ADD_FAILURE() << "an unreadable key file must be reported";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("key.env"), std::string::npos) << e.what();
  }
}

TEST_F(ApiKeys, TheRewriteKeepsEveryOtherLineInOrderAndEmptiesTheTwoEntries) {
  const std::string kTail = "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n";
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
  };
  // Kept lines are copied with their own line ends and the two empty entries go last. The final
  // row shows why joining needs care: dropping the secret leaves "A=1\r" directly before a blank
  // "\n" line, and together they would read as one CRLF. The expected text gives the blank line
  // "\r\n" instead, so the result still has three lines before the tail.
  const Case cases[] = {
      {"empty file", "", kTail},
      {"the two entries with values", "BINANCE_API_KEY=k\nBINANCE_API_SECRET=s\n", kTail},
      {"other lines kept in order", "# mine\nA=1\n\nBINANCE_API_KEY=k\nB=2\nBINANCE_API_SECRET=s\nC=3\n",
       "# mine\nA=1\n\nB=2\nC=3\n" + kTail},
      {"a last kept line gets a line end", "BINANCE_API_KEY=k\nZ=last", "Z=last\n" + kTail},
      {"indented entries are removed too", "  BINANCE_API_SECRET=abc\n\tBINANCE_API_KEY=k \nA=1\n", "A=1\n" + kTail},
      {"entries the loader reads are removed too",
       "export BINANCE_API_SECRET=abc\nBINANCE_API_SECRET = abc\n\"BINANCE_API_KEY\"=k\nA=1\n", "A=1\n" + kTail},
      {"similar names and comments stay", "BINANCE_API_KEYS=x\nMY_BINANCE_API_SECRET=y\n# BINANCE_API_KEY=old\n",
       "BINANCE_API_KEYS=x\nMY_BINANCE_API_SECRET=y\n# BINANCE_API_KEY=old\n" + kTail},
      {"crlf lines are kept as they are", "A=1\r\nBINANCE_API_SECRET=s\r\n", "A=1\r\n" + kTail},
      {"CR-only lines are lines", "A=1\rBINANCE_API_SECRET=s\r", "A=1\r" + kTail},
      {"each kept line keeps its own line end", "A=1\rBINANCE_API_KEY=k\r\nB=2\nBINANCE_API_SECRET=s\rC=3\r\n",
       "A=1\rB=2\nC=3\r\n" + kTail},
      {"a blank line after a CR line stays a line", "A=1\rBINANCE_API_SECRET=s\n\nB=2", "A=1\r\r\nB=2\n" + kTail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_key_file(c.text), c.expected) << c.name;
    // Nothing that the line rule or the loaders read as an entry keeps a
    // value after the save.
    const std::string after = rewrite_key_file(c.text);
    // A second check, independent of the expected text: the rewritten file goes back through the
    // parser. An entry without a value counts as empty here, so this loop alone would also accept
    // a file with no entries.
    for (const auto& e : parse_key_file(after))
      if (e.name == "BINANCE_API_KEY" || e.name == "BINANCE_API_SECRET") {
        EXPECT_EQ(e.value.value_or(""), "") << c.name;
      }
    // The "?" stands in for a missing entry and fails the comparison, so the secret's line must be
    // present and empty.
    EXPECT_EQ(control_panel::key_file_value(after, "BINANCE_API_SECRET").value_or("?"), "") << c.name;
  }
}

TEST_F(ApiKeys, TheKeyFileIsReplacedWholeWithMode0600) {
  TempDir app;
  const auto path = app / "key.env";
  // The last line has no line end, so the rewrite must add one before its own entries or "B=2"
  // would run into them. The mode is then set to 0644, so a rewrite that kept the old mode would
  // be caught.
  write_text(path, "A=1\nBINANCE_API_SECRET=topsecret\nB=2");
  ::chmod(path.c_str(), 0644);
  // Taken while the old file still exists. A replacement built beside it must have another inode,
  // while writing in place would keep this one.
  const ino_t before = inode_of(path);

  clear_key_file_entries(path);
  EXPECT_EQ(read_text(path), "A=1\nB=2\nBINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // A new file renamed into place: a reader never sees a half-written one.
  EXPECT_NE(inode_of(path), before);
  // The temporary name must be gone after success, so no second copy of the file stays in the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(app / "key.env.tmp"));

  // Missing: created with the two empty entries.
  std::filesystem::remove(path);
  // The same call without a file: there are no lines to keep, so the result is just the two empty
  // entries, again with mode 0600.
  clear_key_file_entries(path);
  EXPECT_EQ(read_text(path), "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(mode_of(path), 0600u);

  // A folder that does not exist: an error that names the file, nothing made.
  EXPECT_THROW(clear_key_file_entries(app / "missing" / "key.env"), std::system_error);
  // The failed call must not create the parent folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(app / "missing"));
}

}  // namespace
}  // namespace orvane::test
