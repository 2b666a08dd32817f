/*
 * Gives a test a working folder of its own, and file helpers whose relative names resolve inside
 * it. The constructor remembers the current folder, then creates and enters a new one; the
 * destructor goes back and deletes it. The current folder belongs to the whole process, so these
 * objects must be nested, never interleaved.
 */
#include "support/temp_folder.h"

#include "install/staging.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

TempFolder::TempFolder() : previous_(fs::current_path()) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates folders within one process; the clock and random parts separate test
  // processes running at once.
  path_ = fs::temp_directory_path() /
          ("kestest-" + std::to_string(stamp) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  fs::create_directories(path_);
  fs::current_path(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Leaves the folder before removing it, as Windows will not delete a current folder. The
  // error_code forms keep the destructor from throwing.
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& name) { return fs::exists(name); }

std::string Staged(const std::string& name) {
  std::string path = install::StagedName(name.c_str());
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}
