// A program outside the project that uses both installed libraries.
#include <pelorant/pelorant.h>
#include <scrivane/scrivane.h>

int main() {
  scrivane::Configure(scrivane::ParseConfig(R"({
    "appenders": {"out": {"type": "console"}},
    "categories": {"default": {"level": "info", "appenders": ["out"]}}
  })"));
  try {
    scrivane::ConfigureFromFile("/nonexistent/consumer.json");
    return 1;
  } catch (const scrivane::ConfigError&) {
    // refused, as it must be
  }
  scrivane::GetLogger("consumer").Info("linked", 2, "libraries");
  return pelorant::IsDaemon() ? 1 : 0;
}
