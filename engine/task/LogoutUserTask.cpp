#include "task/LogoutUserTask.h"

namespace Quorlen {

LogoutUserTask::~LogoutUserTask() { stopThreads(); }

bool LogoutUserTask::execute() {
  logoutUser();
  // The user leaves this record even when the server did not hear of it, and
  // so does the user's token: it must not act for the user any longer.
  currentToken->clearUser();
  currentToken->clearAccessToken();
  // With the token gone, the rounds sign the device in alone.
  return AuthBaseTask::execute();
}

}  // namespace Quorlen
