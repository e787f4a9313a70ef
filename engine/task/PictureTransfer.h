// The picture exchanges of the server records: the download of a profile
// picture or a thumbnail, and the upload of the user's profile picture. Both
// go direct (no proxy), follow redirects and verify TLS peers. They run on the
// caller's thread; `canceled`, when given, aborts an exchange in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quorlen {

// A GET of the URL into `bytes`, which holds the reply's body alone (whatever it
// held before). True for a 200 reply of at most 16 MiB; otherwise `bytes` ends
// empty.
bool downloadPicture(const std::string& url, std::vector<uint8_t>& bytes,
                     const std::atomic<bool>* canceled = nullptr);
// Called after each block that an upload hands to the library, with the
// offset at which the block began and the offset reached; it may sleep to
// hold the upload to a speed limit.
using PicturePace = std::function<void(uint64_t blockStart, uint64_t position)>;

// A PUT of exactly the bytes with "Content-Type: image/jpeg". True for a 200 reply.
bool uploadPicture(const std::string& url, const std::vector<uint8_t>& bytes,
                   const std::atomic<bool>* canceled = nullptr, const PicturePace& pace = {});

}  // namespace Quorlen
