// The journal and syslog appenders seen from a process of their own: the
// memory they hold for a server that is away, the end of a program whose
// server is away or refuses, a resolver that never answers, and an entry too
// large for the journal.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/journald_sandbox.h"
#include "support/sanitizers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitFor;

// What one run of the writer showed: the values it printed, what it wrote
// to standard error, and how long it took from returning from main to its end.
struct WriterRun {
  bool ended = false;
  std::map<std::string, long long> values;
  std::string errors;
  std::chrono::nanoseconds end{};

  long long value(const std::string& key) const {
    const auto found = values.find(key);
    return found != values.end() ? found->second : -1;
  }
};

// Runs the writer with `args`, behind `prefix` when one is given, and waits
// at most `limit` for it to end; one still running then is killed.
WriterRun runWriter(const std::vector<std::string>& args, std::chrono::seconds limit = 60s,
                    std::vector<std::string> prefix = {}) {
  TempDir dir("server-writer");
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(SERVER_WRITER);
  argv.insert(argv.end(), args.begin(), args.end());
  WriterRun run;
  std::chrono::steady_clock::time_point endedAt;
  {
    testing_support::ServerProcess writer(argv, dir / "out", dir / "err");
    run.ended = waitFor([&] { return !writer.running(); }, limit);
    endedAt = std::chrono::steady_clock::now();
  }
  std::istringstream lines(readFile(dir / "out"));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      run.values[line.substr(0, equals)] = std::stoll(line.substr(equals + 1));
  }
  run.errors = readFile(dir / "err");
  const auto returning = run.value("returning_ns");
  if (returning > 0) {
    run.end = endedAt.time_since_epoch() - std::chrono::nanoseconds(returning);
  }
  return run;
}

// The lines the end counted as lost for the appender `name`, from
// "scrivane: dropped N lines that ... did not take (NAME)"; -1 without one.
long long countedAtTheEnd(const std::string& errors, const std::string& name) {
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("scrivane: dropped ") && line.ends_with(" (" + name + ")")) {
      return std::stoll(line.substr(18));
    }
  }
  return -1;
}

// A loopback port where nothing listens, for `type` sockets; the socket
// that held it is closed again, so the port stays free only while no other
// test takes it.
std::string deadAddress(const std::string& transport) {
  const int type = transport == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  return transport + ":127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort(type));
}

// AddressSanitizer keeps freed memory in quarantine, and both sanitizers
// shadow what a process touches: the resident size is theirs.
constexpr bool measuresMemoryOwnWay =
    testing_support::addressSanitizer || testing_support::threadSanitizer;

// The end is the documented half second with the server away, so the
// program ends within a margin for a busy machine.
constexpr auto endLimit = 3s;

TEST(ServerEnd, AServerAwayOrRefusingGetsHalfASecondAndWhatItMissedIsCounted) {
  TempDir dir("server-end");
  struct Case {
    std::string address;
    bool everyLineCounted;  // UDP hands a few datagrams to a port that then refuses
  };
  const std::vector<Case> cases{
      {"unix:" + (dir / "no-server.sock").string(), true},
      {deadAddress("udp"), false},
      {deadAddress("tcp"), true},
  };
  constexpr int lines = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const WriterRun run =
        runWriter({"syslog", "address=" + c.address, "count=" + std::to_string(lines)});
    ASSERT_TRUE(run.ended) << "the program never ended";
    EXPECT_LT(run.end, endLimit);
    const long long counted = countedAtTheEnd(run.errors, c.address);
    if (c.everyLineCounted) {
      EXPECT_EQ(counted, lines) << run.errors;
    } else {
      EXPECT_GT(counted, lines - 50) << run.errors;
      EXPECT_LE(counted, lines) << run.errors;
    }
  }
}

TEST(ServerMemory, ABurstOfLargeLinesForAServerAwayHoldsAtMostTwiceTheBound) {
  if (measuresMemoryOwnWay)
    GTEST_SKIP() << "a sanitizer's allocator and shadow hold memory of their own";
  TempDir dir("server-memory");
  constexpr long long bound = 4 << 20;  // queue_bytes unless set
  const std::vector<std::vector<std::string>> appenders{
      {"journal", "socket=" + (dir / "no-journal.sock").string()},
      {"syslog", "address=" + deadAddress("tcp")},
  };
  for (auto args : appenders) {
    SCOPED_TRACE(args.back());
    args.insert(args.end(), {"count=20000", "size=65000"});
    const WriterRun run = runWriter(args);
    ASSERT_TRUE(run.ended);
    ASSERT_GE(run.value("growth_kib"), 0) << run.errors;
    EXPECT_LE(run.value("growth_kib") * 1024, 2 * bound);
  }
}

// A UDP socket on a loopback address of its own that takes the resolver's
// questions and never answers them.
class SilentResolver {
 public:
  SilentResolver() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 127.53.X.Y, from this process's pid: another test's resolver, or the
    // machine's own, sits elsewhere.
    for (uint32_t attempt = 0; attempt < 50 && address_.empty(); ++attempt) {
      const uint32_t n = (static_cast<uint32_t>(::getpid()) + attempt * 7919) & 0xFFFF;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr =
          htonl((127u << 24) | (53u << 16) | (n & 0xFF00) | (1 + (n & 0xFF) % 254));
      address.sin_port = htons(53);
      if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        address_ = text;
      }
    }
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  ~SilentResolver() { ::close(socket_); }

  // Empty when no address could be taken.
  const std::string& address() const { return address_; }

 private:
  int socket_ = -1;
  std::string address_;
};

TEST(NameLookup, AResolverThatNeverAnswersHoldsNeitherTheCallersNorTheEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const SilentResolver resolver;
  ASSERT_FALSE(resolver.address().empty()) << "no loopback address for the resolver";
  TempDir dir("silent-resolver");
  testing_support::writeFile(dir / "resolv.conf", "nameserver " + resolver.address() + "\n");
  // The writer sees the silent resolver in /etc/resolv.conf; nothing else does.
  const std::vector<std::string> namespaced{
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
      "sh",
      (dir / "resolv.conf").string()};
  constexpr int lines = 3000;
  for (const std::string address : {"tcp:logs.scrivane.test:514", "udp:logs.scrivane.test:514"}) {
    SCOPED_TRACE(address);
    const WriterRun run =
        runWriter({"syslog", "address=" + address, "queue=100", "count=" + std::to_string(lines)},
                  60s, namespaced);
    ASSERT_TRUE(run.ended);
    ASSERT_GE(run.value("slowest_call_us"), 0) << run.errors;
    EXPECT_LT(run.value("slowest_call_us"), 1'000'000);
    EXPECT_LT(run.end, endLimit);
    EXPECT_EQ(countedAtTheEnd(run.errors, address), lines) << run.errors;
  }
}

TEST(JournalLimit, AnEntryTooLargeForTheJournalArrivesCutAndMarkedAndCostsLessThanTwice) {
  testing_support::JournaldSandbox journal;
  if (!journal.unavailable().empty()) GTEST_SKIP() << journal.unavailable();
  const std::string identifier = "journal-cut-" + std::to_string(::getpid());
  constexpr long long size = 100'000'000;
  const WriterRun run = runWriter({"journal", "socket=" + journal.socket(),
                                   "identifier=" + identifier, "big=" + std::to_string(size)});
  ASSERT_TRUE(run.ended);
  if (!measuresMemoryOwnWay) {
    ASSERT_GE(run.value("growth_kib"), 0) << run.errors;
    EXPECT_LT(run.value("growth_kib") * 1024, 2 * size);
  }
  std::vector<nlohmann::json> entries;
  waitFor(
      [&] {
        entries = journal.entries(identifier);
        return !entries.empty();
      },
      30s);
  ASSERT_EQ(entries.size(), 1u) << "the entry did not arrive";
  const std::string message = entries[0].value("MESSAGE", "");
  const std::string marker = " [cut from " + std::to_string(size) + " bytes]";
  EXPECT_EQ(message.size(), (4u << 20) + marker.size());
  EXPECT_TRUE(message.starts_with(std::string(4u << 20, 'y')));
  EXPECT_TRUE(message.ends_with(marker)) << message.substr(message.size() - 100);
}

}  // namespace
