// One key record, as the API server describes it, with the file list that
// the relay server gave for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "task/ModeFileEntry.h"

namespace Quorlen {

struct KeyInfo {
  // Fills the record from one key object. A non-empty file list replaces the
  // object's file count and total size with its own figures.
  void readJson(const Json::Value& object, const std::vector<ModeFileEntry>& fileList);

  std::wstring key;
  int mode = 0;  // 1 direct, 2 upload, 3 hybrid; 0 when none was given
  int created_time = 0;
  int expires_time = 0;
  std::string device_id;
  int file_number = 0;
  uint64_t file_size = 0;  // bytes
  std::vector<ModeFileEntry> files;
  std::string thumbnail_url;
  bool uploaded = false;
};

}  // namespace Quorlen
