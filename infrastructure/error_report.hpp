#pragma once
// How a process shows an error it caught: its text for the one-line
// message, and a short trace (its type and the chain of errors behind it)
// for the lines that follow on standard error.

#include <exception>
#include <string>
#include <string_view>

// Declared only: the overload below takes it by reference, and its callers
// have caught one, so they include Boost.System themselves.
namespace boost::system {
class system_error;
}

namespace orvane {

// The error's own text (what()); "unknown error" for anything that is not a
// std::exception.
std::string error_text(const std::exception_ptr& error);

// "Traceback (most recent call last):\n  in <where>\n<type>: <text>\n", one
// further "<type>: <text>" line per nested error (std::nested_exception),
// innermost last. Never throws.
std::string error_report(const std::exception_ptr& error, std::string_view where);

// An operating-system failure as the log shows it: "[Errno 2] No such file
// or directory: 'velmora.yaml'" (without the path part when `path` is empty).
std::string os_error_text(int error_number, const std::string& path);

// Whether the error is the cancellation of a coroutine (operation_aborted).
// Callers let it through rather than catch and log it.
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const boost::system::system_error& error);

}  // namespace orvane
