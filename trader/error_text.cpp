/*
 * Turns exceptions into text: a short type name for one error, or a report that walks nested
 * exceptions from the outermost inward, one line each.
 */
#include "trader/error_text.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "exchange/errors.hpp"

namespace orvane {
namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free; on failure the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void append_chain(std::string& out, const std::exception& e) {
  out += "  " + demangled(typeid(e)) + ": " + e.what() + "\n";
  try {
    // Does nothing when e carries no nested exception, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_chain(out, inner);
  } catch (...) {
    out += "  <unknown error>\n";
  }
}

}  // namespace

std::string error_type_name(const std::exception& e) {
  if (const auto* x = dynamic_cast<const exchange::Error*>(&e)) return x->kind_name();
  std::string name = demangled(typeid(e));
  // The last component of a qualified name, template arguments aside.
  const auto args = name.find('<');
  // Searching backwards from '<' ignores colons inside template arguments: "a::B<c::D>" gives
  // "B<c::D>".
  const auto colon = name.rfind("::", args);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string error_report(std::exception_ptr error) {
  std::string out = "Traceback (errors, outermost first):\n";
  try {
    // Rethrowing a null pointer is undefined, so null gets its own line.
    if (error) std::rethrow_exception(error);
    out += "  <no error>\n";
  } catch (const std::exception& e) {
    append_chain(out, e);
  } catch (...) {
    out += "  <unknown error>\n";
  }
  return out;
}

}  // namespace orvane
