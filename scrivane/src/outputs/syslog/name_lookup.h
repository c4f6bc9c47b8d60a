// Looking up a server's addresses beside the writer: a resolver that does
// not answer must hold neither a caller nor the end of the program.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

namespace scrivane::detail {

// The addresses of HOST:PORT for sockets of one type. A numeric host is
// read at once; a name is looked up on a thread of its own, whose result
// the writer picks up when it next asks. A lookup that has not answered
// within `limit` counts as failed (the thread still ends on its own, and an
// answer it brings later is still taken); until it ends no other starts,
// so a silent resolver costs one thread at most. Addresses found are kept
// until `forget`: a connection to them that fails.
class NameLookup {
 public:
  static constexpr std::chrono::seconds limit{5};

  enum class State { Running, Found, Failed };

  NameLookup(std::string host, std::string port, int socketType);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  ~NameLookup();

  // Starts a lookup when no addresses are known and none runs; Found once
  // `addresses` has them.
  State poll();
  const addrinfo* addresses() const { return addresses_.get(); }
  void forget() { addresses_.reset(); }
  // In a forked child: the parent's lookup thread is not the child's; the
  // addresses it found are.
  void forked();

 private:
  struct Shared;
  struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
  };
  using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

  void start();

  const std::string host_;
  const std::string port_;
  const int socketType_;
  AddressList addresses_;
  std::shared_ptr<Shared> running_;  // the lookup under way, if any
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace scrivane::detail
