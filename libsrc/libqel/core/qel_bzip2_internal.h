// bzip2 in one call, as BZ2_bzBuffToBuffCompress and BZ2_bzBuffToBuffDecompress give it (same
// arguments, results and bytes), but with the work memory kept per thread: a level-9 compressor
// needs about 7.6 MB and a decompressor 3.6 MB, and taking and returning those on every call
// made the heap grow and shrink each time. Internal to the library; any thread, each with its
// own memory.
#pragma once

namespace qel {

// BZ_OK, or the bzip2 error code of BZ2_bzBuffToBuffCompress; *dst_len in: room, out: bytes made.
int bz2BuffCompress(char* dst, unsigned* dst_len, const char* src, unsigned src_len, int block_size_100k,
                    int work_factor);
// BZ_OK, or the bzip2 error code of BZ2_bzBuffToBuffDecompress (small mode off).
int bz2BuffDecompress(char* dst, unsigned* dst_len, const char* src, unsigned src_len);

}  // namespace qel
