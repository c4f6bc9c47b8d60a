// The appender that writes each event on its caller's thread, the
// counterpart of the queued layer for a sink that needs no writer thread:
// the console, whose one write per line costs less than a hand-over.
#pragma once

#include <memory>
#include <string>

#include "async/sink.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Each Append adds the event to the sink and writes it at once, on the
// caller's thread and without a lock: callers on several threads use the
// sink at the same moment, so its sink keeps what each thread adds apart
// (see Sink). A sink that asks to be tried again later is not for it.
class DirectAppender : public LoggerAppender {
 public:
  DirectAppender(std::unique_ptr<Sink> sink, std::string name)
      : sink_(std::move(sink)), name_(std::move(name)) {}

  void Append(const LogEvent& event) override {
    sink_->add(event);
    sink_->write();
  }
  void Close() override { sink_->close(); }
  std::string GetName() override { return name_; }

 private:
  const std::unique_ptr<Sink> sink_;
  const std::string name_;
};

}  // namespace scrivane::detail
