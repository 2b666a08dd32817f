// The gzip copy behind ExpandFile, for the installer and kespack extract. Kept out of
// installer.h so that zlib's header reaches only the files that call zlib.
#pragma once

#include <cstdio>

#include <zlib.h>

namespace install {

// Copies all uncompressed bytes of in to out and closes both. False on a read, write or
// close error, and when the gzip stream was cut short.
bool GunzipCopy(gzFile in, FILE* out);

}  // namespace install
