#include "ops/LogoutUserTask.h"

#include <mutex>

namespace Quorlen {

LogoutUserTask::~LogoutUserTask() { stopThreads(); }

bool LogoutUserTask::execute() {
  logoutUser();
  {
    // The user leaves this record even when the server did not hear of it, and
    // so does the user's token: it must not act for the user any longer. In
    // one step, and not in the middle of another task's sign-in, which would
    // log the user in again from fields read before.
    AuthToken& record = *currentToken;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.clearUserAndAccessToken();
  }
  // With the token gone, the rounds sign the device in alone.
  return AuthBaseTask::execute();
}

}  // namespace Quorlen
