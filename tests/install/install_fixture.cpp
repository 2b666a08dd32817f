/*
 * Gives each install test a folder of its own on the real disk and makes it the current one, so
 * that the unpacker and the helpers can use relative names. SetUp has to run first: WriteFile and
 * Tree resolve names against the current folder, while Outside goes by the path saved in outer_.
 */
#include "install_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "ui/message_catalogue.h"
#include "port/files.h"
#include "support/gzip_bytes.h"

namespace fs = std::filesystem;

namespace installtest {

void InstallTest::SetUp() {
  FillMessageCatalogue();
  static std::atomic<int> counter{0};
  // Unique to this run of the tests (a random stamp) and to each test in it (the counter).
  static const unsigned stamp = std::random_device()();
  fs::path outer =
      fs::temp_directory_path() / ("kes-install-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(outer / "game");
  previous_ = fs::current_path().string();
  outer_ = outer.string();
  fs::current_path(outer / "game");
}

void InstallTest::TearDown() {
  // Leaves the folder before deleting it, as Windows does not remove a process's current folder.
  // The error code keeps a failed removal from throwing.
  fs::current_path(previous_);
  std::error_code ignored;
  fs::remove_all(outer_, ignored);
}

void InstallTest::WriteFile(const std::string& name, const std::string& bytes) {
  FILE* f = port::OpenFile(name.c_str(), "wb");
  // A failed ASSERT returns from this helper only; the calling test goes on, marked as failed.
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  // Buffered bytes may reach the disk only here, so a write error can still show up at the close.
  ASSERT_EQ(std::fclose(f), 0);
}

void InstallTest::MakeFolder(const std::string& name) { ASSERT_TRUE(port::MakeFolder(name.c_str())) << name; }

std::vector<std::string> InstallTest::Tree(const std::vector<std::string>& except) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(".")) {
    std::string name = e.path().lexically_relative(".").generic_string();
    // Compares whole names: leaving out a folder still lists what is in it.
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    if (e.is_directory()) {
      entries.push_back(name + "/");
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      name += '=';
      name += content;
      entries.push_back(std::move(name));
    }
  }
  // Directory iteration has no fixed order, so expected lists must be in byte order too: "a/"
  // comes before "a/x=1".
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> InstallTest::Outside() const {
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(outer_)) {
    std::string name = e.path().filename().generic_string();
    if (name != "game") entries.push_back(name);
  }
  return entries;
}

std::vector<std::string> InstallTest::Boxes() {
  std::vector<std::string> boxes;
  for (const ScriptedUi::Event& e : ui_.Boxes()) boxes.push_back(e.caption + "|" + e.text);
  return boxes;
}

std::string Gzip(const std::string& data) { return testsupport::GzipBytes(data); }

}  // namespace installtest
