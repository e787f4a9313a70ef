// Upload streams: data that the host's read functions produce, sent through
// the stand-in's relay and received whole by a download; an entry without a
// read function sends its file; read functions called from several transport
// threads at once; and a running upload destroyed while the host reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FileTree.h"
#include "FlatTransferTest.h"

using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

// Byte i of stream `seed`: no file holds them.
char streamByte(uint32_t seed, uint64_t i) {
  return static_cast<char>((i * 2654435761u + seed * 40503u) >> 13);
}

std::string streamBytes(uint32_t seed, uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = streamByte(seed, i);
  return bytes;
}

// The host's stream: its size, its seed, and what the read calls saw.
struct HostStream {
  uint32_t seed;
  uint64_t size;
  std::chrono::milliseconds pause{0};
  std::atomic<int>* inside = nullptr;  // shared by the streams of one upload
  std::atomic<int>* mostInside = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool>* stopped = nullptr;  // set once calls must no longer come
  std::atomic<int> lateCalls{0};
};

unsigned readStream(char* buffer, uint64_t offset, unsigned length, void* user) {
  auto* s = static_cast<HostStream*>(user);
  ++s->calls;
  if (s->stopped && s->stopped->load()) ++s->lateCalls;
  if (s->inside) {
    const int now = ++*s->inside;
    int most = s->mostInside->load();
    while (now > most && !s->mostInside->compare_exchange_weak(most, now)) {
    }
  }
  if (s->pause.count()) std::this_thread::sleep_for(s->pause);
  unsigned n = 0;
  if (offset < s->size) n = static_cast<unsigned>(std::min<uint64_t>(length, s->size - offset));
  for (unsigned i = 0; i < n; ++i) buffer[i] = streamByte(s->seed, offset + i);
  if (s->inside) --*s->inside;
  return n;
}

UploadStreamInfo entryOf(const wchar_t* name, HostStream& stream) {
  return UploadStreamInfo{name, L"", stream.size, 1700000000, readStream, &stream};
}

class Streams : public FlatTransferTest {
 protected:
  // Uploads the entries through the relay and downloads them into "received".
  void transfer(const std::vector<UploadStreamInfo>& entries, bool parallel = false) {
    OptionValue* up = option();
    OptionValue* down = receivingOption("received");
    for (OptionValue* o : {up, down}) optionSetValue(o, OPTION_PARALLEL_TRANSFER, &parallel);
    TaskHandle* upload = taskCreateUpload(
        nullptr, 0, entries.data(), static_cast<unsigned>(entries.size()), 1, nullptr, 0, nullptr);
    ASSERT_NE(upload, nullptr);
    const Transfer done = FlatTransferTest::transfer(upload, up, down);
    EXPECT_EQ(done.downloadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
    EXPECT_EQ(done.uploadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  }
};

TEST_F(Streams, HostDataIsReceivedWhole) {
  HostStream big{7, 300000};
  HostStream small{8, 1};
  HostStream empty{9, 0};
  transfer({entryOf(L"data/big.bin", big), entryOf(L"small \u00e9.bin", small),
            entryOf(L"empty.bin", empty)});
  EXPECT_EQ(readFile(dir / "received/data/big.bin"), streamBytes(7, 300000));
  EXPECT_EQ(readFile(dir / "received/small \xc3\xa9.bin"), streamBytes(8, 1));
  EXPECT_EQ(readFile(dir / "received/empty.bin"), "");
  EXPECT_GT(big.calls.load(), 0);
}

TEST_F(Streams, EntryWithoutReadFunctionSendsItsFile) {
  writeSeededFile(dir / "disk/source.bin", 40000, 3);
  const std::wstring path = dir.wide("disk/source.bin");
  HostStream host{5, 1000};
  // The entry's size and time say nothing true: the file's own count.
  const UploadStreamInfo fileEntry{L"as named.bin", path.c_str(), 7, 0, nullptr, nullptr};
  transfer({fileEntry, entryOf(L"host.bin", host)});
  EXPECT_EQ(sha256OfFile(dir / "received/as named.bin"), sha256OfFile(dir / "disk/source.bin"));
  EXPECT_EQ(readFile(dir / "received/host.bin"), streamBytes(5, 1000));
}

TEST_F(Streams, ReadFromSeveralTransportThreadsAtOnce) {
  std::atomic<int> inside{0}, mostInside{0};
  std::vector<std::unique_ptr<HostStream>> streams;
  std::vector<std::wstring> names;
  for (uint32_t i = 0; i < 6; ++i) {
    streams.push_back(std::make_unique<HostStream>());
    HostStream& s = *streams.back();
    s.seed = 20 + i;
    s.size = 200000 + i * 1000;
    s.pause = 5ms;
    s.inside = &inside;
    s.mostInside = &mostInside;
    names.push_back(L"part-" + std::to_wstring(i) + L".bin");
  }
  std::vector<UploadStreamInfo> entries;
  for (size_t i = 0; i < streams.size(); ++i)
    entries.push_back(entryOf(names[i].c_str(), *streams[i]));
  transfer(entries, true);
  for (size_t i = 0; i < streams.size(); ++i)
    EXPECT_EQ(readFile(dir / ("received/part-" + std::to_string(i) + ".bin")),
              streamBytes(streams[i]->seed, streams[i]->size))
        << i;
  EXPECT_GE(mostInside.load(), 2);
}

// A running upload destroyed while its read functions are busy: the task is
// cancelled and its threads end before the readers and the listener go.
TEST_F(Streams, RunningUploadDestroyedWithoutWait) {
  std::atomic<bool> stopped{false};
  HostStream slow{11, 50000000};
  slow.pause = 20ms;
  slow.stopped = &stopped;
  const UploadStreamInfo entries[] = {entryOf(L"slow.bin", slow)};
  TaskHandle* upload = taskCreateUpload(nullptr, 0, entries, 1, 1, nullptr, 0, nullptr);
  auto events = std::make_unique<TaskEvents>(describeFlatEvent);
  const std::wstring key = startUpload(upload, option(), *events);
  ASSERT_FALSE(key.empty());
  // A receiver, so that the relay transfer goes on while the upload is destroyed.
  TaskHandle* download = keep(taskCreateDownload(key.c_str(), L""));
  taskSetOption(download, receivingOption("received"));
  taskSetAuth(download, receiver);
  taskStart(download);
  for (int i = 0; i < 1000 && slow.calls.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(slow.calls.load(), 3);
  ASSERT_TRUE(taskIsRunning(upload));

  const auto before = std::chrono::steady_clock::now();
  taskDestroy(upload);
  stopped = true;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(events->finished(), QUORLEN_DETAILED_STATE_FINISHED_CANCEL);
  events.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slow.lateCalls.load(), 0);
  taskCancel(download);
  taskWait(download);
}

}  // namespace
