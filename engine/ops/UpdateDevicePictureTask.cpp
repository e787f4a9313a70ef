#include "ops/UpdateDevicePictureTask.h"

#include "task/PictureTransfer.h"
#include "util/Json.h"

namespace Quorlen {

UpdateDevicePictureTask::UpdateDevicePictureTask(std::vector<uint8_t> picture)
    : picture(std::move(picture)) {}

UpdateDevicePictureTask::~UpdateDevicePictureTask() { stopThreads(); }

int UpdateDevicePictureTask::performRequest() {
  // Nothing to upload: the task fails without asking the server.
  if (picture.empty()) return 0;
  Json::Value body, reply;
  const int result = sendRequest(makeApiUrl("device/upload/profile"), body, reply);
  if (result != 200) return result;
  const std::string url = jsonGetString(reply, "upload_url", "");
  if (url.empty()) return 200;
  return uploadPicture(url, picture, &canceled) ? 200 : 0;
}

}  // namespace Quorlen
