// Writes heartbeat lines through Quill to a file, with its default frontend
// (an unbounded queue per thread) and backend, and reports how long they
// took to be in the file.
#include <quill/sinks/FileSink.h>

#include <filesystem>

#include "lines.h"
#include "quill_setup.h"

int main(int argc, char** argv) {
  const bench::Run run = bench::parseRun(argc, argv, "file PATH THREADS LINES");
  if (run.mode != "file") {
    std::fprintf(stderr, "unknown mode %s\n", run.mode.c_str());
    return 2;
  }
  std::filesystem::remove(run.path);
  quill::Logger* logger =
      bench::quillLogger(quill::Frontend::create_or_get_sink<quill::FileSink>(run.path));
  const auto nanoseconds = bench::timeLines(
      run, [logger](std::int64_t value) { LOG_DEBUG(logger, "task running: {}", value); },
      // The backend writes its buffer out once asked; the size poll waits too.
      [logger] { logger->flush_log(); });
  const int status = bench::report(run, nanoseconds);
  quill::Backend::stop();
  return status;
}
