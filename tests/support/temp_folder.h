// A fresh temporary folder that becomes the current folder for the lifetime of the object
// (the game folder of a test); the previous folder is restored and the folder removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Whole-file helpers relative to the current folder.
// Creates the folders of name that are missing.
void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes);
// Where the client writes the received file name until it is whole ('/' separators).
std::string Staged(const std::string& name);
std::vector<uint8_t> ReadFileBytes(const std::string& name);
bool FileExists(const std::string& name);
