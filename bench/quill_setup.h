// Quill set to scrivane's line shape:
// "[YYYY-MM-DD HH:MM:SS] task : DEBUG - task running: 812".
#pragma once

#include <quill/Backend.h>
#include <quill/Frontend.h>
#include <quill/LogMacros.h>
#include <quill/Logger.h>
#include <quill/core/PatternFormatterOptions.h>
#include <quill/sinks/Sink.h>

#include <memory>
#include <string>

namespace bench {

// Starts Quill's backend with its defaults and makes the logger `name`,
// accepting debug calls, over `sink`.
inline quill::Logger* quillLogger(std::shared_ptr<quill::Sink> sink,
                                  const std::string& name = "task") {
  quill::Backend::start();
  quill::Logger* logger = quill::Frontend::create_or_get_logger(
      name, std::move(sink),
      quill::PatternFormatterOptions{"[%(time)] %(logger) : %(log_level) - %(message)",
                                     "%Y-%m-%d %H:%M:%S"});
  logger->set_log_level(quill::LogLevel::Debug);
  return logger;
}

}  // namespace bench
