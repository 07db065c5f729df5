// The key-file reader: the input is the text of "key.env".
//
// Checked:
//  - reading never throws and gives named entries only;
//  - lines are independent: the plain line the program writes, appended
//    after any text, comes back as the last entry, and the entries before
//    it are those of the text alone.

#include <cstddef>
#include <cstdint>
#include <string>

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

  const auto entries = parse_key_file(text);
  for (const auto& e : entries)
    if (e.name.empty()) broken("an entry without a name", text);

  const auto more = parse_key_file(text + "\nBINANCE_API_SECRET=Zx81kQ0pLw\n");
  const KeyFileEntry written{"BINANCE_API_SECRET", std::string("Zx81kQ0pLw")};
  if (more.size() != entries.size() + 1 || !same_entry(more.back(), written))
    broken("the line the program writes did not come back after this text", text);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!same_entry(entries[i], more[i])) broken("a line that follows changed the entries before it", text);
  return 0;
}
