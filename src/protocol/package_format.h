// The package format: the records of a package, before gzip turns it into a .kgz.
// Described with examples in docs/protocol.md.
//
//   'd' len:u8 name NUL                  a folder, created below the game folder
//   'f' len:u8 name NUL size:u32 bytes   a file of size bytes
//   'e' len:u8 name                      the end: its name is not looked at, what follows not read
//
// len counts the name bytes with their NUL (1 to 255).
// Names are code page 949 with "\" (or "/") between folders, relative to the game folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace package {

constexpr uint8_t kCodeFolder = 'd';
constexpr uint8_t kCodeFile = 'f';
constexpr uint8_t kCodeEnd = 'e';

// Room for the longest name and a NUL: a record's length byte allows 255 name bytes, and
// a file name on the wire holds up to 255 bytes of text before its NUL.
constexpr size_t kMaxNameBytes = 256;
// The longest name text a record carries: its length byte counts the NUL.
constexpr size_t kMaxRecordNameText = 254;

// Every file the system moves, a package's records and the packages themselves, stays
// below 2 GiB: the client counts sizes in 32-bit signed integers.
constexpr uint64_t kSizeLimit = uint64_t{1} << 31;

}  // namespace package
