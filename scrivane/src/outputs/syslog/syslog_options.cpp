// Reading the syslog output's options, its address among them.
#include "outputs/syslog/syslog_options.h"

#include <sys/un.h>

#include <algorithm>
#include <charconv>

#include "printf.h"

namespace scrivane::detail {
namespace {

// Turns the option table of a syslog output into SyslogOptions, and an address between its text
// and its parts. readSyslogOptions passes the table and the list of named readers to readWith; the
// "address" reader calls parseSyslogAddress, which splits off the transport and leaves "HOST:PORT"
// to splitHostPort. What is wrong comes back as text, and parseSyslogAddress wraps the reason with
// the accepted forms and the text it got.
constexpr std::string_view addressForms =
    R"("unix:PATH", "udp:HOST:PORT", "tcp:HOST:PORT" or "relp:HOST:PORT")";

// "HOST:PORT", the host in brackets when it holds colons itself.
std::optional<std::string> splitHostPort(std::string_view text, SyslogAddress& into) {
  std::string_view host;
  std::string_view port;
  // "[::1]:514" gives the host "::1" and the port "514".
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "a \"[\" without its \"]\"";
    host = text.substr(1, close - 1);
    // With "]" as the last character this compares an empty view and returns, so the substr from
    // close + 2 never starts past the end.
    if (text.substr(close + 1).substr(0, 1) != ":") return "no \":PORT\" after the host";
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return "no \":PORT\" after the host";
    host = text.substr(0, colon);
    // Split at its last colon, "::1:514" could be a host and a port or one address, so a bare host
    // with a colon is refused.
    if (host.find(':') != std::string_view::npos) return "an IPv6 host goes in brackets";
    port = text.substr(colon + 1);
  }
  if (host.empty()) return "no host";
  unsigned number = 0;
  // from_chars takes no blank or sign for an unsigned number, and the comparison of `end` refuses
  // leftovers such as "514x".
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return "the port is not a number from 1 to 65535";
  }
  // Written only after both halves passed, so a failure leaves `into` as it was. The port is
  // printed anew from its number: "0514" becomes "514".
  into.host = host;
  into.port = std::to_string(number);
  return std::nullopt;
}

constexpr std::array<KnownOption<SyslogOptions>, 9> syslogOptions{{
    {"address",
     [](const Item& item, SyslogOptions& options) -> Problem {
       const std::string* text = item.text();
       if (text == nullptr) return expected(addressForms, item);
       ParsedAddress parsed = parseSyslogAddress(*text);
       if (parsed.problem) return std::move(parsed.problem);
       // Reached only without a problem; a bad address leaves the one already in the options.
       options.address = std::move(parsed.address);
       return std::nullopt;
     }},
    {"format",
     [](const Item& item, SyslogOptions& options) {
       static constexpr std::array<std::pair<std::string_view, SyslogFormat>, 2> formats{
           {{"rfc5424", SyslogFormat::Rfc5424}, {"rfc3164", SyslogFormat::Rfc3164}}};
       return readChoice(item, formats, options.format);
     }},
    {"facility",
     [](const Item& item, SyslogOptions& options) {
       // The numbers are syslog's facility codes.
       static constexpr std::array<std::pair<std::string_view, int>, 10> facilities{{
           {"user", 1},
           {"daemon", 3},
           {"local0", 16},
           {"local1", 17},
           {"local2", 18},
           {"local3", 19},
           {"local4", 20},
           {"local5", 21},
           {"local6", 22},
           {"local7", 23},
       }};
       return readChoice(item, facilities, options.facility);
     }},
    {"identifier",
     [](const Item& item, SyslogOptions& options) {
       return readName(item, "an identifier", options.identifier);
     }},
    {"queue", readQueue<SyslogOptions>},
    {"queue_bytes", readQueueBytes<SyslogOptions>},
    {"flush_on", readFlushOn<SyslogOptions>},
    {"location", readLocation<SyslogOptions>},
    {"repeats", readRepeats<SyslogOptions>},
}};

}  // namespace

ReadOptions<SyslogOptions> readSyslogOptions(const OptionTable& table) {
  return readWith(table, syslogOptions);
}

// Test `problem` before using `address`: a network address that fails in splitHostPort has already
// changed the transport and cleared the path.
ParsedAddress parseSyslogAddress(std::string_view text) {
  ParsedAddress parsed;
  const auto fail = [&](std::string_view why) {
    std::string shown;
    const Item item{std::string(text)};
    const Item items[] = {item};
    appendPrintf(shown, "%q", items);
    parsed.problem =
        "expected " + std::string(addressForms) + ", got text " + shown + ": " + std::string(why);
    return parsed;
  };
  using Transport = SyslogAddress::Transport;
  // Without a colon the whole text becomes the scheme and the rest is empty. The tests of `colon`
  // below then keep a bare "udp" from counting as an address.
  const std::size_t colon = text.find(':');
  const std::string_view scheme = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (scheme == "unix" && colon != std::string_view::npos) {
    if (rest.empty()) return fail("no path");
    // The longest path a socket address holds, with its terminating zero.
    if (rest.size() >= sizeof(sockaddr_un::sun_path))
      return fail("the path is too long for a socket");
    // In sun_path a zero byte ends a path name, so the socket reached would not be the one written
    // here.
    if (rest.find('\0') != std::string_view::npos) return fail("the path holds a zero byte");
    parsed.address.transport = Transport::Unix;
    parsed.address.path = rest;
    return parsed;
  }
  static constexpr std::array<std::pair<std::string_view, Transport>, 3> networks{
      {{"udp", Transport::Udp}, {"tcp", Transport::Tcp}, {"relp", Transport::Relp}}};
  const auto* network =
      std::ranges::find(networks, scheme, &std::pair<std::string_view, Transport>::first);
  if (network != networks.end() && colon != std::string_view::npos) {
    parsed.address.transport = network->second;
    // Drops the default "/dev/log", which means nothing for a network transport.
    parsed.address.path.clear();
    if (auto why = splitHostPort(rest, parsed.address)) return fail(*why);
    return parsed;
  }
  return fail("unknown transport; it is unix, udp, tcp or relp");
}

std::string addressText(const SyslogAddress& address) {
  switch (address.transport) {
    case SyslogAddress::Transport::Unix: return "unix:" + address.path;
    case SyslogAddress::Transport::Udp: return "udp:" + address.host + ":" + address.port;
    case SyslogAddress::Transport::Tcp: return "tcp:" + address.host + ":" + address.port;
    case SyslogAddress::Transport::Relp: return "relp:" + address.host + ":" + address.port;
  }
  // Only a value outside the enumerators gets here.
  return {};
}

}  // namespace scrivane::detail
