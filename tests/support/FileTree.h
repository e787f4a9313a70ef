// Files of the end-to-end tests: content made from a seed, so that a test can
// make large files quickly and tell them apart, and the SHA-256 of every file
// of a folder tree, so that a test can compare what arrived with what was sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace QuorlenTest {

// Writes `size` bytes made from `seed` (the same seed and size give the same
// bytes), creating the file's folders.
void writeSeededFile(const std::filesystem::path& path, uint64_t size, uint32_t seed);
// The SHA-256 of a file's bytes in lower-case hex; empty when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& path);
std::string sha256OfText(const std::string& bytes);
// Every regular file below root by its relative path ("/" between folders,
// UTF-8 as on disk) with its SHA-256; folders only show through their files.
std::map<std::string, std::string> hashTree(const std::filesystem::path& root);
// Every entry (folders too) below root by relative path, folders ending in "/".
std::map<std::string, uint64_t> listTree(const std::filesystem::path& root);

}  // namespace QuorlenTest
