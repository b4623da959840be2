// RSA block functions over the RSA reference kit. No shared state: each call seeds its own
// random structure on its stack and clears it before returning; any thread.
#include "qel/qel_rsa_block.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "libqel/core/rsaref_kit.h"

namespace {

const size_t kChunk = 64;                           // data bytes per encrypted block
const size_t kBlock = RSAREF_MODULUS_LEN;           // bytes of every block of a 1024-bit key
const size_t kPublicRecord = sizeof(rsaref_public_key);
const size_t kPrivateRecord = sizeof(rsaref_private_key);
const unsigned kSeedRead = 256;

// Reads n bytes from the system's random device: 0, or -1 when it cannot be opened or read.
int linuxseed(uint8_t* buf, size_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == n ? 0 : -1;
}

// The kit's random structure, seeded from the device while it lives and cleared when it goes.
class SeededRandom {
 public:
  SeededRandom() { R_RandomInit(&random_); }
  ~SeededRandom() { R_RandomFinal(&random_); }
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;

  // 0, or -1 when the device fails.
  int seed() {
    uint8_t buf[kSeedRead];
    unsigned needed = 0;
    int rc = 0;
    while (rc == 0 && R_GetRandomBytesNeeded(&needed, &random_) == RSAREF_OK && needed > 0) {
      rc = linuxseed(buf, sizeof(buf)) == 0 && R_RandomUpdate(&random_, buf, sizeof(buf)) == RSAREF_OK ? 0 : -1;
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    return rc;
  }
  rsaref_random* get() { return &random_; }

 private:
  rsaref_random random_;
};

// A record copied out of the caller's bytes (which need no alignment), cleared when it goes.
template <class Record>
class KeyRecord {
 public:
  explicit KeyRecord(const void* bytes) { memcpy(&record_, bytes, sizeof(record_)); }
  ~KeyRecord() { OPENSSL_cleanse(&record_, sizeof(record_)); }
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord& operator=(const KeyRecord&) = delete;

  const Record* get() const { return &record_; }

 private:
  Record record_;
};

// The kit's calls for each record type.
template <class Record>
struct Kit;

template <>
struct Kit<rsaref_private_key> {
  static const bool kNeedsRandom = false;
  static int encrypt(uint8_t* out, unsigned* n, const uint8_t* in, unsigned len, const rsaref_private_key* key,
                     rsaref_random*) {
    return RSAPrivateEncrypt(out, n, in, len, key);
  }
  static int decrypt(uint8_t* out, unsigned* n, const uint8_t* in, unsigned len, const rsaref_private_key* key) {
    return RSAPrivateDecrypt(out, n, in, len, key);
  }
};

template <>
struct Kit<rsaref_public_key> {
  static const bool kNeedsRandom = true;
  static int encrypt(uint8_t* out, unsigned* n, const uint8_t* in, unsigned len, const rsaref_public_key* key,
                     rsaref_random* random) {
    return RSAPublicEncrypt(out, n, in, len, key, random);
  }
  static int decrypt(uint8_t* out, unsigned* n, const uint8_t* in, unsigned len, const rsaref_public_key* key) {
    return RSAPublicDecrypt(out, n, in, len, key);
  }
};

enum Failure { kOk, kArguments, kRecord, kMemory, kDevice, kBlockFailed };

// The record must be of its type's length and say 1024 bits: the modulus length decides the
// block size, and a larger one would be read past the record's fixed fields.
template <class Record>
bool record_fits(const void* key, size_t key_len) {
  if (key_len != sizeof(Record)) return false;
  uint32_t bits = 0;
  memcpy(&bits, key, sizeof(bits));
  return bits == RSAREF_MODULUS_BITS;
}

// Output bytes for len data bytes, or 0 when that would not fit an int result.
size_t encrypted_size(size_t len) {
  const size_t blocks = len / kChunk + (len % kChunk ? 1 : 0);
  if (blocks > static_cast<size_t>(INT_MAX) / kBlock) return 0;
  return blocks * kBlock;
}

// Encrypts every chunk of data into out, which has room for encrypted_size(len).
template <class Record>
Failure encrypt_chunks(const uint8_t* data, size_t len, const void* key, uint8_t* out) {
  KeyRecord<Record> record(key);
  SeededRandom random;
  if (Kit<Record>::kNeedsRandom && random.seed() != 0) return kDevice;
  size_t offset = 0;
  for (size_t pos = 0; pos < len; pos += kChunk) {
    const unsigned chunk = static_cast<unsigned>(len - pos < kChunk ? len - pos : kChunk);
    unsigned written = 0;
    if (Kit<Record>::encrypt(out + offset, &written, data + pos, chunk, record.get(), random.get()) != RSAREF_OK) {
      return kBlockFailed;
    }
    offset += written;
  }
  return kOk;
}

// Decrypts every block of data into out, which has room for len bytes (a block never yields
// more than it takes); the plaintext length, or -1 when a block is refused.
template <class Record>
long decrypt_blocks(const uint8_t* data, size_t len, const void* key, uint8_t* out) {
  KeyRecord<Record> record(key);
  size_t offset = 0;
  for (size_t pos = 0; pos < len; pos += kBlock) {
    unsigned written = 0;
    if (Kit<Record>::decrypt(out + offset, &written, data + pos, kBlock, record.get()) != RSAREF_OK) return -1;
    offset += written;
  }
  return static_cast<long>(offset);
}

template <class Record>
Failure encrypt_alloc(const void* data, size_t len, const void* key, size_t key_len, void** out,
                      size_t* out_len) {
  if (!data || !key || !out || !out_len || len == 0) return kArguments;
  *out = nullptr;
  *out_len = 0;
  if (!record_fits<Record>(key, key_len)) return kRecord;
  const size_t size = encrypted_size(len);
  uint8_t* buf = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (!buf) return kMemory;
  const Failure f = encrypt_chunks<Record>(static_cast<const uint8_t*>(data), len, key, buf);
  if (f != kOk) {
    free(buf);
    return f;
  }
  *out = buf;
  *out_len = size;
  return kOk;
}

template <class Record>
int encrypt_into(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  if (!data || !key || !out || len == 0 || !record_fits<Record>(key, key_len)) return -1;
  const size_t size = encrypted_size(len);
  if (size == 0 || out_size < size) return -1;
  if (encrypt_chunks<Record>(static_cast<const uint8_t*>(data), len, key, static_cast<uint8_t*>(out)) != kOk) {
    return -1;
  }
  return static_cast<int>(size);
}

template <class Record>
int decrypt_alloc(const void* data, size_t len, const void* key, size_t key_len, void** out, size_t* out_len) {
  if (!data || !key || !out || !out_len || len == 0) return -1;
  *out = nullptr;
  *out_len = 0;
  if (len % kBlock != 0 || !record_fits<Record>(key, key_len)) return -1;
  uint8_t* buf = static_cast<uint8_t*>(malloc(len));
  if (!buf) return -1;
  const long plain = decrypt_blocks<Record>(static_cast<const uint8_t*>(data), len, key, buf);
  if (plain < 0) {
    OPENSSL_cleanse(buf, len);
    free(buf);
    return -1;
  }
  *out = buf;
  *out_len = static_cast<size_t>(plain);
  return 0;
}

// The plaintext of a block is at most 117 bytes, so lengths below 2^31 keep it in an int.
template <class Record>
int decrypt_into(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  if (!data || !key || !out || len == 0 || len % kBlock != 0 || len > static_cast<size_t>(INT_MAX) ||
      !record_fits<Record>(key, key_len) || out_size < len) {
    return -1;
  }
  const long plain = decrypt_blocks<Record>(static_cast<const uint8_t*>(data), len, key, static_cast<uint8_t*>(out));
  return plain < 0 ? -1 : static_cast<int>(plain);
}

}  // namespace

int qel_rsa_genkey(void** pub, size_t* pub_len, void** pri, size_t* pri_len) {
  if (!pub || !pub_len || !pri || !pri_len) return -1;
  *pub = nullptr;
  *pub_len = 0;
  *pri = nullptr;
  *pri_len = 0;
  SeededRandom random;
  if (random.seed() != 0) return -1;
  rsaref_public_key public_key;
  rsaref_private_key private_key;
  const rsaref_proto_key proto = {RSAREF_MODULUS_BITS, 0};
  int rc = R_GeneratePEMKeys(&public_key, &private_key, &proto, random.get());
  void* pub_buf = rc == RSAREF_OK ? malloc(kPublicRecord) : nullptr;
  void* pri_buf = pub_buf ? malloc(kPrivateRecord) : nullptr;
  if (pri_buf) {
    memcpy(pub_buf, &public_key, kPublicRecord);
    memcpy(pri_buf, &private_key, kPrivateRecord);
  }
  OPENSSL_cleanse(&private_key, sizeof(private_key));
  if (!pri_buf) {
    free(pub_buf);
    return -1;
  }
  *pub = pub_buf;
  *pub_len = kPublicRecord;
  *pri = pri_buf;
  *pri_len = kPrivateRecord;
  return 0;
}

void qel_rsa_free(void* buffer) { free(buffer); }

int qel_rsa_prienc(const void* data, size_t len, const void* key, size_t key_len, void** out, size_t* out_len) {
  return encrypt_alloc<rsaref_private_key>(data, len, key, key_len, out, out_len) == kOk ? 0 : -1;
}

int qel_rsa_pubenc(const void* data, size_t len, const void* key, size_t key_len, void** out, size_t* out_len) {
  switch (encrypt_alloc<rsaref_public_key>(data, len, key, key_len, out, out_len)) {
    case kOk: return 0;
    case kArguments: return -1;
    case kRecord: return -2;
    case kMemory: return -3;
    case kDevice: return -4;
    case kBlockFailed: return -5;
  }
  return -1;
}

int qel_rsa_pridec(const void* data, size_t len, const void* key, size_t key_len, void** out, size_t* out_len) {
  return decrypt_alloc<rsaref_private_key>(data, len, key, key_len, out, out_len);
}

int qel_rsa_pubdec(const void* data, size_t len, const void* key, size_t key_len, void** out, size_t* out_len) {
  return decrypt_alloc<rsaref_public_key>(data, len, key, key_len, out, out_len);
}

int qel_rsa_prienc2(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  return encrypt_into<rsaref_private_key>(data, len, key, key_len, out, out_size);
}

int qel_rsa_pubenc2(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  return encrypt_into<rsaref_public_key>(data, len, key, key_len, out, out_size);
}

int qel_rsa_pridec2(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  return decrypt_into<rsaref_private_key>(data, len, key, key_len, out, out_size);
}

int qel_rsa_pubdec2(const void* data, size_t len, const void* key, size_t key_len, void* out, size_t out_size) {
  return decrypt_into<rsaref_public_key>(data, len, key, key_len, out, out_size);
}
