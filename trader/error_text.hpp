#pragma once
// How the trader names and reports an error: the short type name its
// position check prints, and the report that stands in for a stack trace
// after "Loop error: " and "CRITICAL ERROR IN TRADER: ".

#include <exception>
#include <string>

namespace orvane {

// The error's kind as a short name: the exchange client's kind
// ("RequestTimeout", "InvalidOrder") for its errors, otherwise the class
// name without its namespaces ("runtime_error").
std::string error_type_name(const std::exception& e);

// The error and the errors nested in it, outermost first, one per line
// after a header line, each as "<qualified type>: <message>"; ends with a
// line end. For an error that is not a std::exception: "<unknown error>".
std::string error_report(std::exception_ptr error);

}  // namespace orvane
