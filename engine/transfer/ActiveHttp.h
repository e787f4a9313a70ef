// A transport that moves each file itself, as an HTTP client: a download is a
// GET of the file's URL into a Writer, an upload a PUT of a Reader's bytes.
// Every GET names its range ("Range: bytes=N-", from 0 too); a PUT that does
// not start at byte 0 carries "Content-Range". The empty rest of a file
// (start == total) is requested like any other.
//
// Attempts: a request is made up to 20 times, and no attempt begins more than
// 10.001 s after the first one began; the pause between attempts is 200 ms
// for the first five and 1 s afterwards. Library failures and 404 (the peer
// has not published the file yet) are retried; any other HTTP status, a
// writer or reader that fails, or a cancel ends the attempts. Every library
// failure is logged with its code, its text and the URL.
//
// Runs on the caller's thread; cancel() may come from any thread and aborts
// the attempt in flight at its next progress report. One object moves any
// number of files one after another and keeps its connection between them.
#pragma once

#include "transfer/Transfer.h"

namespace Quorlen {

class ActiveHttp : public Transfer {
 public:
  ActiveHttp();
  /* 0 */ ~ActiveHttp() override;
  // True when the reply brought the file from start to total into the
  // writer: a 206 whose range begins at start; a 200 of the rest, or of the
  // whole file (written from 0 again); for the empty rest, a 416 that names
  // the same size.
  /* 2 */ bool download(const std::string& url, uint64_t total, const Writer& writer,
                        uint64_t start) override;
  // True for a 200 after exactly total - start bytes were read and sent.
  /* 4 */ bool upload(const Reader& reader, uint64_t start, uint64_t total,
                      const std::string& url) override;
  // The last attempt of the last request could not connect, timed out, or
  // failed its TLS handshake.
  /* 6 */ bool hasConnectionError() override;
  // The last request stopped because the writer or the reader failed.
  /* 7 */ bool hasFileError() override;

  // Both describe the last attempt of the last request.
  bool connectionError = false;
  bool fileError = false;

  // The state of one download or upload call, shared with the library's callbacks.
  struct Request;

 private:
  bool perform(Request& request);
  int runAttempts(Request& request);

  // The easy handle, kept between requests so that the connection to the
  // peer stays open from one file to the next. Used on the caller's thread only.
  void* handle = nullptr;
};

}  // namespace Quorlen
