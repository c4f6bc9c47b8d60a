// Notifications to the service manager that started this process, over
// its datagram protocol: one message per call, sent to the socket that
// NOTIFY_SOCKET names (an absolute path, or an abstract name written with a
// leading "@"). Without that variable, or with a value that names no such
// socket, nothing is sent. A call never blocks and never fails the caller:
// a manager that is gone or not reading simply misses the message.
#pragma once

#include <string_view>

namespace pelorant::detail {

// Sends `message` ("KEY=value" lines) as one datagram; true when the socket
// took it.
bool sendNotification(std::string_view message);

void notifyReady();      // "READY=1": started, or done reloading
void notifyReloading();  // "RELOADING=1": a reload has begun; READY=1 follows
void notifyStopping();   // "STOPPING=1": the service has begun to stop

}  // namespace pelorant::detail
