// gzip of bytes in memory, with the wrapper that gzopen "wb" writes, for the fixtures of
// tests and fuzz seeds (so no compressed file is committed).
#pragma once

#include <zlib.h>

namespace testsupport {

// Bytes is std::string or std::vector<uint8_t>.
template <typename Bytes>
Bytes GzipBytes(const Bytes& in, int level = Z_BEST_SPEED) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Bytes();
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, 0);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<typename Bytes::value_type*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace testsupport
