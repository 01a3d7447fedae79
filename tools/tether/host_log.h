// Configures log4cplus for a program hosting libtether (the library never
// does): ERROR records on standard error when `verbose`, nowhere otherwise.
#pragma once

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <memory>

namespace tethertool {

inline void ConfigureHostLog(bool verbose) {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  log4cplus::SharedAppenderPtr appender;
  if (verbose) {
    appender = log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%p %b:%L %M: %m%n"));
  } else {
    appender = log4cplus::SharedAppenderPtr(new log4cplus::NullAppender());
  }
  root.addAppender(appender);
}

}  // namespace tethertool
