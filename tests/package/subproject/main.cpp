// The consumer's own "demo": it links both libraries of the subproject.
#include <pelorant/pelorant.h>
#include <scrivane/scrivane.h>

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {{"color", "never"}}};
  config.Categories["default"] = {"info", {"out"}};
  scrivane::Configure(config);
  scrivane::GetLogger("consumer").Info("embedded", 2, "libraries");
  return pelorant::IsMaster() ? 0 : 1;
}
