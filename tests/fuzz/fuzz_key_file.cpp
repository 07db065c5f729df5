// The key-file reader: the input is the text of "key.env".
//
// Checked:
//  - reading never throws and gives named entries only;
//  - the lines, with their line ends, are the text;
//  - lines are independent: the plain line the program writes, appended
//    after any text, comes back as the last entry, and the entries before
//    it are those of the text alone;
//  - ${NAME} expansion is bounded: no value past the cap unless the text
//    itself is that long, all values together within the text and the
//    file's allowance, and each skipped line reported in one of the two
//    fixed forms (which cannot hold a value).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/environment.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using fuzz::broken;

bool same_entry(const KeyFileEntry& a, const KeyFileEntry& b) { return a.name == b.name && a.value == b.value; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  for (const auto& line : key_file_lines(text)) joined.append(line.text).append(line.end);
  if (joined != text) broken("the lines are not the text", text);

  std::vector<std::string> problems;
  const auto entries = parse_key_file(text, &problems);
  std::size_t total = 0;
  for (const auto& e : entries) {
    if (e.name.empty()) broken("an entry without a name", text);
    const std::size_t size = e.value ? e.value->size() : 0;
    if (size > kKeyFileMaxValue && size > text.size()) broken("a value past the cap", text);
    total += size;
  }
  if (total > text.size() + kKeyFileMaxExpanded) broken("the values together past the file's allowance", text);
  for (const auto& p : problems) {
    const auto at = p.find(" skipped: ");
    if (p.rfind("line ", 0) != 0 || at == std::string::npos ||
        p.find_first_not_of("0123456789", 5) != at ||
        (p.substr(at) != " skipped: its value is longer than 65536 bytes once ${...} is expanded" &&
         p.substr(at) != " skipped: ${...} expansion adds more than 1048576 bytes to the file's values"))
      broken("a problem text in no known form: " + p.substr(0, 200), text);
  }

  const auto more = parse_key_file(text + "\nBINANCE_API_SECRET=Zx81kQ0pLw\n");
  const KeyFileEntry written{"BINANCE_API_SECRET", std::string("Zx81kQ0pLw")};
  if (more.size() != entries.size() + 1 || !same_entry(more.back(), written))
    broken("the line the program writes did not come back after this text", text);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!same_entry(entries[i], more[i])) broken("a line that follows changed the entries before it", text);
  return 0;
}
