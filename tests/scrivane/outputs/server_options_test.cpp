// The options of the journal and syslog appenders: defaults, usable values,
// and the problem a configuration file is told about an unusable one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outputs/journal/journal_options.h"
#include "outputs/syslog/syslog_options.h"
#include "scrivane/scrivane.h"
#include "support/files.h"

namespace {

using scrivane::detail::readJournalOptions;
using scrivane::detail::readSyslogOptions;
using scrivane::detail::SyslogAddress;
using scrivane::detail::SyslogFormat;
using Transport = SyslogAddress::Transport;

TEST(ServerOptions, WithoutOptionsTheDefaultsHold) {
  // An empty table reports nothing, so no option is required, not even the socket here or the
  // address below.
  const auto journal = readJournalOptions({});
  EXPECT_TRUE(journal.problems.empty());
  EXPECT_EQ(journal.options.socket, "/run/systemd/journal/socket");
  EXPECT_EQ(journal.options.identifier, "");  // the program's name, when the sink is made
  EXPECT_EQ(journal.options.queue, 8192u);
  // 4 * 1048576 = 4194304 bytes, the same limit as for syslog below.
  EXPECT_EQ(journal.options.queueBytes, 4u << 20);
  EXPECT_FALSE(journal.options.flushOn);
  const auto syslog = readSyslogOptions({});
  EXPECT_TRUE(syslog.problems.empty());
  EXPECT_EQ(syslog.options.address.transport, Transport::Unix);
  EXPECT_EQ(syslog.options.address.path, "/dev/log");
  EXPECT_EQ(syslog.options.format, SyslogFormat::Rfc5424);
  // 1 is the facility that the word "user" gives in the next test.
  EXPECT_EQ(syslog.options.facility, 1);
  EXPECT_EQ(syslog.options.queue, 8192u);
  EXPECT_EQ(syslog.options.queueBytes, 4u << 20);
  // 1 is the smallest value the option takes, so the lower limit is inclusive.
  EXPECT_EQ(readSyslogOptions({{"queue_bytes", 1}}).options.queueBytes, 1u);
}

TEST(ServerOptions, AddressesAndFacilitiesAreRead) {
  // pathOrHost is compared with the path for a Unix address and with the host for the other
  // transports. A Unix address has no port, so its port stays empty.
  struct Case {
    std::string text;
    Transport transport;
    std::string pathOrHost;
    std::string port;
  };
  // An IPv6 host contains colons itself, so brackets mark where it ends: "tcp:[::1]:1" gives the
  // host "::1", without brackets, and the port "1". The port is text but is kept in plain decimal
  // form, so "065535" becomes "65535", which is also the highest port accepted.
  const std::vector<Case> addresses{
      {"unix:/run/log.sock", Transport::Unix, "/run/log.sock", ""},
      {"udp:127.0.0.1:514", Transport::Udp, "127.0.0.1", "514"},
      {"tcp:logs.example.org:6514", Transport::Tcp, "logs.example.org", "6514"},
      {"tcp:[::1]:1", Transport::Tcp, "::1", "1"},
      {"udp:host:065535", Transport::Udp, "host", "65535"},
      {"relp:[fd00::1]:2514", Transport::Relp, "fd00::1", "2514"},
  };
  for (const auto& c : addresses) {
    const auto read = readSyslogOptions({{"address", c.text}});
    // The message after the check is built only when the check fails, that is when there is a
    // problem, so front() is not reached on an empty list.
    ASSERT_TRUE(read.problems.empty()) << c.text << ": " << read.problems.front().message;
    EXPECT_EQ(read.options.address.transport, c.transport) << c.text;
    const auto& address = read.options.address;
    EXPECT_EQ(c.transport == Transport::Unix ? address.path : address.host, c.pathOrHost);
    EXPECT_EQ(address.port, c.port) << c.text;
  }
  // These are bare facility codes, not yet combined with a severity. The local ones count up from
  // 16, so local7 is 16 + 7 = 23.
  const std::vector<std::pair<std::string, int>> facilities{
      {"user", 1}, {"daemon", 3}, {"local0", 16}, {"LOCAL7", 23}};
  for (const auto& [word, number] : facilities) {
    EXPECT_EQ(readSyslogOptions({{"facility", word}}).options.facility, number) << word;
  }
  EXPECT_EQ(readSyslogOptions({{"format", "RFC3164"}}).options.format, SyslogFormat::Rfc3164);
}

TEST(ServerOptions, AConfigurationFileWithABadValueIsRefusedWithWhatIsWrong) {
  // The start shared by the address messages. It ends in "got ", after which each case adds the
  // value as given and, for a text, a colon and the reason.
  const std::string forms =
      R"(expected "unix:PATH", "udp:HOST:PORT", "tcp:HOST:PORT" or "relp:HOST:PORT", got )";
  // options is raw JSON, the inside of the options object without its braces. message begins with
  // the option's key; the place in the file that precedes it is added at the comparison.
  struct Case {
    std::string type;
    std::string options;
    std::string message;
  };
  // Ports 0 and 65536 lie just outside the range. In "tcp:::1:514" the host has colons but no
  // brackets, so it is refused instead of split by a guess. The long path has 121 characters, more
  // than the 108 bytes a Unix socket address holds on Linux. An option of one appender is unknown
  // to the other, as socket is for syslog and address for the journal.
  const std::vector<Case> cases{
      {"syslog", R"("address": "tcp:logs:0")",
       "address: " + forms + R"(text "tcp:logs:0": the port is not a number from 1 to 65535)"},
      {"syslog", R"("address": "udp:logs:65536")",
       "address: " + forms + R"(text "udp:logs:65536": the port is not a number from 1 to 65535)"},
      {"syslog", R"("address": "udp:logs")",
       "address: " + forms + R"(text "udp:logs": no ":PORT" after the host)"},
      {"syslog", R"("address": "tcp::514")", "address: " + forms + R"(text "tcp::514": no host)"},
      {"syslog", R"("address": "tcp:::1:514")",
       "address: " + forms + R"(text "tcp:::1:514": an IPv6 host goes in brackets)"},
      {"syslog", R"("address": "tcp:[::1:514")",
       "address: " + forms + R"(text "tcp:[::1:514": a "[" without its "]")"},
      {"syslog", R"("address": "unix:")", "address: " + forms + R"(text "unix:": no path)"},
      {"syslog", R"("address": "unix:/)" + std::string(120, 'x') + R"(")",
       "address: " + forms + "text \"unix:/" + std::string(120, 'x') +
           "\": the path is too long for a socket"},
      {"syslog", R"("address": "/dev/log")",
       "address: " + forms + R"(text "/dev/log": unknown transport; it is unix, udp, tcp or relp)"},
      {"syslog", R"("address": "relp:logs")",
       "address: " + forms + R"(text "relp:logs": no ":PORT" after the host)"},
      {"syslog", R"("address": 514)", "address: " + forms + "integer 514"},
      {"syslog", R"("format": "rfc5425")",
       R"(format: expected one of "rfc5424", "rfc3164", got text "rfc5425")"},
      {"syslog", R"("facility": "kern")",
       R"(facility: expected one of "user", "daemon", "local0", "local1", "local2", "local3", )"
       R"("local4", "local5", "local6", "local7", got text "kern")"},
      {"syslog", R"("identifier": "")", "identifier: expected an identifier, got an empty text"},
      {"syslog", R"("socket": "/run/x")",
       "socket: unknown option; the options are address, format, facility, identifier, queue, "
       "queue_bytes, flush_on, location, repeats"},
      {"journal", R"("socket": "")", "socket: expected a socket's path, got an empty text"},
      {"journal", R"("queue": 0)", "queue: expected an integer from 1 to 1048576, got integer 0"},
      {"journal", R"("queue_bytes": 0)",
       "queue_bytes: expected an integer from 1 up, got integer 0"},
      {"journal", R"("location": 1)", "location: expected true or false, got integer 1"},
      {"journal", R"("address": "unix:/dev/log")",
       "address: unknown option; the options are socket, identifier, queue, queue_bytes, flush_on, "
       "location, repeats"},
  };
  testing_support::TempDir dir;
  const auto path = dir / "service.json";
  for (const auto& c : cases) {
    // For the journal's queue case this writes {"appenders": {"out": {"type": "journal",
    // "options": {"queue": 0}}}}. The four closing braces end options, out, appenders and the
    // whole document.
    testing_support::writeFile(path, R"({"appenders": {"out": {"type": ")" + c.type +
                                         R"(", "options": {)" + c.options + "}}}}");
    try {
      // Goes through the public call, so the case covers the way from the file's text to the
      // thrown error and not just the option reader.
      scrivane::ConfigureFromFile(path);
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.options;
    } catch (const scrivane::ConfigError& error) {
      const std::string what = error.what();
      // The error has to name the file as well as the option.
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
      // Looks for a part of the text, since the path stands in it too. The key is prefixed with
      // its place in the file, as in "appenders.out.options.queue: expected an integer from 1 to
      // 1048576, got integer 0".
      EXPECT_NE(what.find("appenders.out.options." + c.message), std::string::npos)
          << what << "\n  expected: " << c.message;
    }
  }
}

}  // namespace
