// The tasks' notify socket: its private directory, its reads and the
// check of each sender.
#include "roles/task_notify_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "processes/process_facts.h"

namespace pelorant::detail {
namespace {

// A datagram larger than this is no notification the daemon takes (the
// protocol's messages are a few lines).
constexpr std::size_t datagramLimit = 4096;
// Datagrams read at one wake of the loop, so that a flood cannot hold it.
constexpr int readsPerWake = 64;
// Parents followed up from a sender before it counts as outside the task.
constexpr int ancestryLimit = 4096;

void closePassedDescriptors(msghdr& header) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

}  // namespace

bool sentByTask(pid_t sender, pid_t task) {
  if (sender <= 0 || task <= 0) return false;
  pid_t at = sender;
  for (int step = 0; step < ancestryLimit; ++step) {
    if (at == task) return true;
    const auto facts = processFacts(at);
    // Gone already (a systemd-notify its shell has reaped): the socket's
    // directory admits the task's account alone, and the credentials'
    // user was checked.
    if (!facts) return step == 0;
    if (facts->parent <= 1) return false;
    at = facts->parent;
  }
  return false;
}

std::unique_ptr<TaskNotifySocket> TaskNotifySocket::open(uid_t owner, std::string* problem) {
  auto made = std::make_unique<TaskNotifySocket>(Key{});
  std::string directory = "/tmp/pelorant-notify-XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) {
    *problem = "cannot make its directory: " + syscommon::systemMessage(errno);
    return nullptr;
  }
  made->directory_ = directory;
  made->path_ = directory + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (made->path_.size() >= sizeof address.sun_path) {
    *problem = "its path is too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, made->path_.c_str(), made->path_.size() + 1);
  made->socket_ =
      syscommon::FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (!made->socket_ ||
      ::setsockopt(made->socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(made->socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0) {
    *problem = syscommon::systemMessage(errno);
    return nullptr;
  }
  // The directory was made by this process at a name no one could know, so
  // the names in it are its own: no link can stand there.
  if (owner != ::geteuid() && (::chown(made->path_.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
                               ::chown(directory.c_str(), owner, static_cast<gid_t>(-1)) != 0)) {
    *problem =
        "cannot give it to user " + std::to_string(owner) + ": " + syscommon::systemMessage(errno);
    return nullptr;
  }
  return made;
}

TaskNotifySocket::~TaskNotifySocket() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!directory_.empty()) ::rmdir(directory_.c_str());
}

std::vector<TaskNotifySocket::Received> TaskNotifySocket::take(std::span<const pid_t> tasks,
                                                               uid_t user) {
  std::vector<Received> taken;
  for (int i = 0; i < readsPerWake; ++i) {
    std::array<char, datagramLimit> data;
    // Room for the credentials and a few passed descriptors, which are closed.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))>
        control;
    iovec part{data.data(), data.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    closePassedDescriptors(header);
    Received received;
    bool credentials = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
        received.sender = sender.pid;
        received.user = sender.uid;
        credentials = true;
      }
    }
    if (credentials && (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
        received.user == user) {
      for (const pid_t task : tasks) {
        if (sentByTask(received.sender, task)) received.task = task;
      }
    }
    if (received.task != 0) {
      received.message =
          parseNotifyMessage(std::string_view(data.data(), static_cast<std::size_t>(n)));
    }
    taken.push_back(std::move(received));
  }
  return taken;
}

}  // namespace pelorant::detail
