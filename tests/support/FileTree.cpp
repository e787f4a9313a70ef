/*
 * Makes test files from a seed and describes folder trees as sorted maps from relative path to
 * hash or size. The hash functions share one small wrapper around OpenSSL's digest context, and
 * `hashTree()` builds on `sha256OfFile()`, so two trees can be compared with a plain map
 * comparison.
 */
#include "FileTree.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace QuorlenTest {

namespace fs = std::filesystem;

namespace {

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0xA5 becomes "a5".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One object makes one digest: `add()` any number of times, then `finish()` once. The context is
// freed with the object, also when the constructor throws.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void add(const char* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace

void writeSeededFile(const fs::path& path, uint64_t size, uint32_t seed) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  // xorshift64*: fast, and every seed gives other bytes.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0xD1B54A32D192ED03ull);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t left = size;
  // `state` runs on from block to block, so the content does not restart at each block. A size of
  // 1,500,000 writes 1,048,576 bytes and then 451,424 of the second block; size 0 leaves an empty
  // file.
  while (left > 0) {
    for (uint64_t& word : block) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545F4914F6CDD1Dull;
    }
    const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and ends the loop, but its `gcount()` bytes still have
    // to be hashed. An empty file gives the digest of no bytes, not an empty string.
    sha.add(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return sha.finish();
}

std::string sha256OfText(const std::string& bytes) {
  Sha256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.finish();
}

std::map<std::string, std::string> hashTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // This test follows symbolic links, so a link to a regular file is hashed by its target's
    // content.
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).generic_string()] = sha256OfFile(entry.path());
  }
  return out;
}

std::map<std::string, uint64_t> listTree(const fs::path& root) {
  std::map<std::string, uint64_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    // A link to a folder is listed without the slash and with size 0. A folder "a" holding a
    // 5-byte "b.txt" gives "a/" with 0 and "a/b.txt" with 5.
    if (entry.is_directory() && !entry.is_symlink())
      out[name + "/"] = 0;
    else
      out[name] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return out;
}

}  // namespace QuorlenTest
