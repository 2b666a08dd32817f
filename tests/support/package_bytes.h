// Package bytes, record by record, for the fixtures of tests, fuzz seeds and benchmarks:
// the one encoder of the package format outside kespack.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/little_endian.h"
#include "protocol/package_format.h"

namespace testsupport {

// Names get their NUL unless given raw through Record.
class PackageBytes {
 public:
  PackageBytes& Folder(const std::string& name) { return Record(package::kCodeFolder, name + '\0'); }
  PackageBytes& File(const std::string& name, const std::string& content) {
    Record(package::kCodeFile, name + '\0');
    Size(static_cast<uint32_t>(content.size()));
    bytes_ += content;
    return *this;
  }
  // The end record; its name is not read, the shortest one is a lone NUL.
  PackageBytes& End(const std::string& name = "") { return Record(package::kCodeEnd, name + '\0'); }
  // A record head with the stored name bytes exactly as given (length byte included).
  PackageBytes& Record(char code, const std::string& storedName) {
    bytes_ += code;
    bytes_ += static_cast<char>(storedName.size());
    bytes_ += storedName;
    return *this;
  }
  PackageBytes& Size(uint32_t size) {
    uint8_t field[4];
    le::PutU32(field, size);
    bytes_.append(reinterpret_cast<const char*>(field), sizeof field);
    return *this;
  }
  PackageBytes& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace testsupport
