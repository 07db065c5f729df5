/*
 * Turns a caught exception into text by rethrowing it and letting the catch clauses sort it.
 * error_report has describe walk the chain of nested errors into one string, while error_text
 * takes the outermost message alone. The functions that take an exception_ptr need one that holds
 * an exception, because rethrowing a null pointer is undefined.
 */
#include "infrastructure/error_report.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvane {
namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  // The demangler returns a buffer from malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void describe(const std::exception_ptr& error, std::string& out) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += demangled(typeid(e));
    out += ": ";
    out += e.what();
    out += '\n';
    try {
      // Does nothing when no error is nested, which ends the recursion; otherwise the inner error
      // lands in the handler below and is appended after its outer one.
      std::rethrow_if_nested(e);
    } catch (...) {
      describe(std::current_exception(), out);
    }
  } catch (...) {
    out += "unknown error\n";
  }
}

}  // namespace

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_report(const std::exception_ptr& error, std::string_view where) {
  try {
    std::string out = "Traceback (most recent call last):\n  in ";
    out += where;
    out += '\n';
    describe(error, out);
    return out;
  } catch (...) {
    return "Traceback unavailable\n";
  }
}

std::string os_error_text(int error_number, const std::string& path) {
  std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) text += ": '" + path + "'";
  return text;
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Picks the overload for system_error, so this does not recurse.
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

}  // namespace orvane
