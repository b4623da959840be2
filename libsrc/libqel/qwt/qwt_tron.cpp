// TRON wallet functions over OpenSSL's elliptic curves, libsecp256k1 and Keccak-256. No shared
// state besides the object counters (made once, on first use); each call makes its own keys
// and signing context, so any thread may call at any time. Key bytes are wiped after use and
// never logged.

// The key loading is written against OpenSSL's EC_KEY interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qel/qwt_tron.h"

#include <ctype.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "libqel/qwt/keccak.h"
#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_digest.h"
#include "qel/qel_encode.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

namespace {

const char kFile[] = "libsrc/libqel/qwt/qwt_tron";

const int kKeyDigits = 64;
const int kHashLen = 32;
const int kSignatureLen = 65;
const size_t kMaxPointOctets = 80;
const uint8_t kAddressPrefix = 0x41;
const size_t kAddressBody = 21;  // prefix and the last 20 bytes of the hash
const size_t kChecksum = 4;

void SHA3_256(uint8_t* out, const uint8_t* data, size_t len) { sha3_256(out, 32, data, len); }

// Exactly 64 hexadecimal digits: a shorter run would silently stand for another key.
bool is_key_text(const char* key, int len) {
  if (!key || len != kKeyDigits) return false;
  for (int i = 0; i < len; ++i) {
    if (!isxdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

// The key of the text's scalar with its public point, or null; parity gets 27 + (y odd).
// The scalar must be a valid private key: 0 has no point and a scalar at or above the curve
// order would stand for its remainder's address.
EC_KEY* _load_private_key(int& parity, const char* key, int len) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_secp256k1);
  if (!ec) {
    QLG_LOG(4, kFile, __LINE__, "Failed to create EC_KEY");
    return nullptr;
  }
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  BIGNUM* priv = nullptr;
  EC_POINT* pub = nullptr;
  BN_CTX* ctx = nullptr;
  BIGNUM* y = nullptr;
  bool ok = false;
  char text[kKeyDigits + 1];
  const int digits = len < kKeyDigits ? len : kKeyDigits;
  memcpy(text, key, static_cast<size_t>(digits));
  text[digits] = '\0';
  if (BN_hex2bn(&priv, text) != kKeyDigits) {
    QLG_LOG(4, kFile, __LINE__, "Failed to convert private key hex to BIGNUM");
  } else if (BN_is_zero(priv) || BN_cmp(priv, EC_GROUP_get0_order(group)) >= 0 ||
             EC_KEY_set_private_key(ec, priv) != 1) {
    QLG_LOG(4, kFile, __LINE__, "Failed to set private key");
  } else if (!(pub = EC_POINT_new(group)) || EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) != 1) {
    QLG_LOG(4, kFile, __LINE__, "Failed to compute public key");
  } else if (EC_KEY_set_public_key(ec, pub) != 1) {
    QLG_LOG(4, kFile, __LINE__, "Failed to set public key");
  } else if (!(ctx = BN_CTX_new())) {
    QLG_LOG(4, kFile, __LINE__, "Failed to create BN_CTX");
  } else if (!(y = BN_new())) {
    QLG_LOG(4, kFile, __LINE__, "Failed to create BIGNUM for y-coordinate");
  } else if (EC_POINT_get_affine_coordinates_GFp(group, pub, nullptr, y, ctx) != 1) {
    QLG_LOG(4, kFile, __LINE__, "Failed to get y-coordinate of public key");
  } else {
    parity = 27 + (BN_is_odd(y) ? 1 : 0);
    ok = true;
  }
  OPENSSL_cleanse(text, sizeof(text));
  BN_clear_free(priv);
  EC_POINT_free(pub);
  BN_CTX_free(ctx);
  BN_free(y);
  if (!ok) {
    EC_KEY_free(ec);
    return nullptr;
  }
  return ec;
}

}  // namespace

void Keccak256(const void* data, uint64_t len, uint8_t* out) {
  SHA3_256(out, static_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

int qwt_tron_wallet_from_privatekey(qel::RefBlock& out, const char* key, int len) {
  static qel::ObjectCounter counter("qwt_tron_wallet_from_privatekey");
  if (!is_key_text(key, len)) return QEL_ERR_INVALID;
  int parity = 0;
  EC_KEY* ec = _load_private_key(parity, key, len);
  if (!ec) return QEL_ERR_INVALID;
  uint8_t octets[kMaxPointOctets];
  const int n = i2o_ECPublicKey(ec, nullptr);
  if (n <= 1 || static_cast<size_t>(n) > sizeof(octets)) {
    EC_KEY_free(ec);
    return QEL_ERR_CORRUPTED;
  }
  uint8_t* p = octets;
  i2o_ECPublicKey(ec, &p);
  EC_KEY_free(ec);

  uint8_t hash[32];
  Keccak256(octets + 1, static_cast<uint64_t>(n - 1), hash);
  uint8_t address[kAddressBody + kChecksum];
  address[0] = kAddressPrefix;
  memcpy(address + 1, hash + sizeof(hash) - (kAddressBody - 1), kAddressBody - 1);
  uint8_t digest[32];
  qel_sha256(digest, address, static_cast<int>(kAddressBody));
  qel_sha256(digest, digest, static_cast<int>(sizeof(digest)));
  memcpy(address + kAddressBody, digest, kChecksum);

  char text[64];
  const int length = qel_base58_encode(text, sizeof(text), address, sizeof(address));
  if (length <= 0) return QEL_ERR_CORRUPTED;
  qel::RefBlock block = qel::BlockPool::acquire_dblock(static_cast<size_t>(length), counter);
  if (block.space() < static_cast<size_t>(length)) return QEL_ERR_NOMEM;
  block.copy(text, static_cast<size_t>(length));
  out = std::move(block);
  return length;
}

int qwt_tron_signhash(qel::RefBlock& out, const void* hash, int hash_len, const char* key, int key_len) {
  static qel::ObjectCounter counter("qwt_tron_signhash");
  if (!hash || hash_len != kHashLen || !is_key_text(key, key_len)) return QEL_ERR_INVALID;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  if (!ctx) return QEL_ERR_NOMEM;
  int rc = 0;
  uint8_t seckey[32];
  uint8_t compact[64];
  int recid = -1;
  secp256k1_ecdsa_recoverable_signature sig;
  if (qel_from_hex(seckey, sizeof(seckey), key, static_cast<size_t>(key_len)) != static_cast<int>(sizeof(seckey))) {
    rc = QEL_ERR_INVALID;
  } else if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, static_cast<const unsigned char*>(hash), seckey, nullptr,
                                              nullptr) != 1) {
    rc = QEL_ERR_BAD_PROTOCOL;
  } else if (secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &sig) != 1 ||
             recid < 0 || recid > 3) {
    rc = QEL_ERR_BAD_PROTOCOL;
  }
  OPENSSL_cleanse(seckey, sizeof(seckey));
  secp256k1_context_destroy(ctx);
  if (rc != 0) return rc;
  out = qel::BlockPool::acquire_dblock(kSignatureLen, counter);
  if (out.space() <= sizeof(compact)) return QEL_ERR_INVALID;
  const uint8_t v = static_cast<uint8_t>(27 + recid);
  out.copy(compact, sizeof(compact));
  out.copy(&v, 1);
  return 0;
}
