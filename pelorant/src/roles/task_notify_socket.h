// The notify socket a daemon gives its tasks: a datagram socket in a
// directory of its own that only the tasks' account (and root) can enter,
// named to each task in NOTIFY_SOCKET. It reads what comes with the
// sender's credentials and tells the task's messages from any other.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "roles/notify_message.h"
#include "syscommon/file_descriptor.h"

namespace pelorant::detail {

class TaskNotifySocket {
 public:
  // A fresh directory under /tmp, of mode 0700 and owned by `owner` (the
  // tasks' account), and the socket in it; none, with the reason in
  // `problem`, when it cannot be made.
  static std::unique_ptr<TaskNotifySocket> open(uid_t owner, std::string* problem);

 private:
  // Made only by open.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit TaskNotifySocket(Key) {}
  TaskNotifySocket(const TaskNotifySocket&) = delete;
  TaskNotifySocket& operator=(const TaskNotifySocket&) = delete;
  // Removes the socket and its directory.
  ~TaskNotifySocket();

  const std::string& path() const { return path_; }
  int fd() const { return socket_.get(); }

  struct Received {
    NotifyMessage message;
    pid_t sender = 0;  // as the kernel saw it at the send; 0 when it could not tell
    uid_t user = 0;
    pid_t task = 0;  // which of the tasks sent it (or one of its descendants); 0 for none
  };
  // What is queued now, up to a bound per call (the rest stays for the next
  // one); each message told apart as from one of `tasks` (running as
  // `user`) or not. A task of 0 is none.
  std::vector<Received> take(std::span<const pid_t> tasks, uid_t user);

 private:
  std::string directory_;
  std::string path_;
  syscommon::FileDescriptor socket_;
};

// Whether `sender`, as the kernel named it, is `task` or one of its
// descendants: its line of parents, read from /proc (a zombie still has
// one), reaches the task. A sender no longer in /proc counts as one: see
// SECURITY.md for why.
bool sentByTask(pid_t sender, pid_t task);

}  // namespace pelorant::detail
