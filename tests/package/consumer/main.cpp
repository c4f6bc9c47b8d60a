// A program outside the project that uses both installed libraries.
#include <pelorant/pelorant.h>
#include <scrivane/scrivane.h>

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"info", {"out"}};
  scrivane::Configure(config);
  scrivane::GetLogger("consumer").Info("linked", 2, "libraries");
  return pelorant::IsDaemon() ? 1 : 0;
}
