// libtether's error log: one ERROR record on log4cplus's root logger per
// failure, carrying the source file, line and full function signature of the
// place that detected it. The library never configures log4cplus; the host
// does. Messages are UTF-8 text. Thread-safe.
#pragma once

#include <cstdarg>

namespace tether::detail {

// printf-style; writes nothing when the root logger has ERROR disabled.
void LogError(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A diagnostic line on standard error (never standard output, which belongs to
// the host program).
void Diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tether::detail

#define TETHER_LOG_ERROR(...) ::tether::detail::LogError(__FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
