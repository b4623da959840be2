// Random bytes, RSA and AES over OpenSSL 3. No shared state besides the object counters (made
// once, on first use); any thread. Passwords are wiped once read and key text never reaches
// the log.
#include "qel/qel_encrypt.h"

#include <limits.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_encrypt";

const char PUBLIC_KEY_HEADER[] = "-----BEGIN PUBLIC KEY-----";
const char RSA_PUBLIC_KEY_HEADER[] = "-----BEGIN RSA PUBLIC KEY-----";
const char PRIVATE_KEY_HEADER[] = "-----BEGIN PRIVATE KEY-----";
const char RSA_PRIVATE_KEY_HEADER[] = "-----BEGIN RSA PRIVATE KEY-----";

const size_t kAesBlock = 16;

// A password copied out of the caller's block; wiped when it goes.
struct Password {
  explicit Password(const qel::RefBlock& block) {
    if (block.length() > 0) text.assign(reinterpret_cast<const char*>(block.rd_ptr()), block.length());
  }
  ~Password() {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  std::string text;
};

bool begins_with(const char* text, size_t len, const char* header) {
  const size_t n = strlen(header);
  return len >= n && memcmp(text, header, n) == 0;
}

void handle_errors() {
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    QLG_LOG(4, kFile, __LINE__, "%s", buf);
  }
}

int password_cb(char* buf, int size, int, void* userdata) {
  const Password* pw = static_cast<const Password*>(userdata);
  if (!pw || size <= 0) return 0;
  const size_t n = pw->text.size() < static_cast<size_t>(size) ? pw->text.size() : static_cast<size_t>(size);
  memcpy(buf, pw->text.data(), n);
  return static_cast<int>(n);
}

// A read-only memory stream over key text, or null (OpenSSL takes an int length).
BIO* key_stream(const char* key, size_t len) {
  if (!key || len == 0 || len > static_cast<size_t>(INT_MAX)) return nullptr;
  return BIO_new_mem_buf(key, static_cast<int>(len));
}

EVP_PKEY* _extract_public_key(const char* key, size_t len) {
  BIO* bio = key_stream(key, len);
  if (!bio) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (begins_with(key, len, PUBLIC_KEY_HEADER) || begins_with(key, len, RSA_PUBLIC_KEY_HEADER)) {
    pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  } else if (X509* cert = d2i_X509_bio(bio, nullptr)) {
    pkey = X509_get_pubkey(cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The reasons a text was not a key would otherwise be logged by a later, unrelated failure.
  if (!pkey) ERR_clear_error();
  return pkey;
}

// Without a password an encrypted key is refused: the callback gives an empty one, where
// OpenSSL's default would prompt on the terminal.
EVP_PKEY* _extract_private_key(const char* key, size_t len, const Password& password) {
  BIO* bio = key_stream(key, len);
  if (!bio) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (begins_with(key, len, PRIVATE_KEY_HEADER) || begins_with(key, len, RSA_PRIVATE_KEY_HEADER)) {
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, password_cb, const_cast<Password*>(&password));
  } else if ((pkey = d2i_PUBKEY_bio(bio, nullptr)) != nullptr) {
    // A public key has no private half: the signing or decryption that follows fails.
    QLG_LOG(0, kFile, __LINE__, "DER format public key parsed successfully");
  } else {
    ERR_clear_error();
    BIO_reset(bio);
    if (PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr)) {
      X509* cert = nullptr;
      STACK_OF(X509)* chain = nullptr;
      if (!PKCS12_parse(p12, password.text.c_str(), &pkey, &cert, &chain)) {
        QLG_LOG(4, kFile, __LINE__, "Failed to parse PKCS12 structure");
        pkey = nullptr;
      }
      X509_free(cert);
      sk_X509_pop_free(chain, X509_free);
      PKCS12_free(p12);
    }
  }
  BIO_free(bio);
  // The reasons a text was not a key would otherwise be logged by a later, unrelated failure.
  if (!pkey) ERR_clear_error();
  return pkey;
}

// The PEM text of pkey's public half, or of the whole private key, in a new block of key.
int _extract_key(EVP_PKEY* pkey, qel::RefBlock& key, bool is_public) {
  static qel::ObjectCounter counter("_extract_key");
  // The private text goes through the secure heap, which is wiped when freed.
  BIO* bio = BIO_new(is_public ? BIO_s_mem() : BIO_s_secmem());
  if (!bio) return -1;
  int rc = -1;
  const int written = is_public ? PEM_write_bio_PUBKEY(bio, pkey)
                                : PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  const long length = written == 1 ? BIO_get_mem_data(bio, &text) : 0;
  if (length > 0 && text) {
    key = qel::BlockPool::acquire_dblock(static_cast<size_t>(length), counter);
    if (key.space() < static_cast<unsigned>(length)) {
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "key.space() >= (unsigned)length");
    } else {
      memcpy(key.wr_ptr_cow(), text, static_cast<size_t>(length));
      key.wr_ptr(static_cast<int>(length));
      rc = 0;
    }
  }
  BIO_free(bio);
  return rc;
}

// The cipher named by mode (any case), or null.
const EVP_CIPHER* aes_cipher(const char* mode) {
  if (mode && strcasecmp(mode, "aes_128_ecb") == 0) return EVP_aes_128_ecb();
  if (mode && strcasecmp(mode, "aes_256_cbc") == 0) return EVP_aes_256_cbc();
  return nullptr;
}

// The cipher reads its whole key size from the key pointer, so a shorter key is refused.
bool aes_key_ok(const EVP_CIPHER* cipher, const void* key, size_t key_len) {
  return key && key_len >= static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
}

// OpenSSL's cipher calls take int lengths and the output block adds one cipher block.
bool aes_length_ok(const void* data, size_t len) {
  return (data || len == 0) && len <= static_cast<size_t>(INT_MAX) - kAesBlock;
}

}  // namespace

int qel_randbytes(qel::RefBlock& out, int n) {
  static qel::ObjectCounter counter("qel_randbytes");
  if (n < 0) return QEL_ERR_INVALID;
  if (n == 0) {
    out = qel::RefBlock();
    return 0;
  }
  qel::RefBlock block = qel::BlockPool::acquire_dblock(static_cast<size_t>(n), counter);
  if (block.space() < static_cast<size_t>(n)) return QEL_ERR_NOMEM;
  if (RAND_bytes(block.wr_ptr_cow(), n) != 1) {
    handle_errors();
    return -1;
  }
  block.wr_ptr(n);
  out = std::move(block);
  return 0;
}

int qel_rsa_genkey(qel::RefBlock& pub, qel::RefBlock& pri) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  const bool made = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0 &&
                    EVP_PKEY_keygen(ctx, &pkey) > 0;
  int rc = made && _extract_key(pkey, pub, true) == 0 && _extract_key(pkey, pri, false) == 0 ? 0 : -1;
  if (rc != 0) {
    handle_errors();
    pub = qel::RefBlock();
    pri = qel::RefBlock();
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return rc;
}

// One PKCS #1 v1.5 encryption or decryption with pkey (which it frees) into a pooled block of
// exactly the measured size; out changes only on success.
static int rsa_pkcs1_op(EVP_PKEY* pkey, int (*init)(EVP_PKEY_CTX*),
                        int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t),
                        qel::RefBlock& out, const void* data, size_t len, qel::ObjectCounter& counter) {
  int rc = -1;
  size_t size = 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx && init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      op(ctx, nullptr, &size, static_cast<const unsigned char*>(data), len) > 0) {
    qel::RefBlock block = qel::BlockPool::acquire_dblock(size, counter);
    if (size > 0 && block.space() >= size &&
        op(ctx, block.wr_ptr_cow(), &size, static_cast<const unsigned char*>(data), len) > 0) {
      block.wr_ptr(static_cast<int>(size));
      out = std::move(block);
      rc = 0;
    }
  }
  if (rc != 0) handle_errors();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return rc;
}

int qel_rsa_public_encrypt(qel::RefBlock& out, const void* data, size_t len, const char* key, size_t key_len) {
  static qel::ObjectCounter counter("qel_rsa_public_encrypt");
  EVP_PKEY* pkey = _extract_public_key(key, key_len);
  if (!pkey) {
    QLG_LOG(4, kFile, __LINE__, "extract public key failed");
    return -1;
  }
  return rsa_pkcs1_op(pkey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, out, data, len, counter);
}

int qel_rsa_public_verify(const qel::RefBlock& sig, const void* data, size_t len, const char* key,
                          size_t key_len) {
  EVP_PKEY* pkey = _extract_public_key(key, key_len);
  if (!pkey) {
    QLG_LOG(4, kFile, __LINE__, "extract public key failed");
    return -1;
  }
  const size_t sig_len = sig.length();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool valid = md && sig_len <= static_cast<size_t>(UINT_MAX) && EVP_DigestInit(md, EVP_sha256()) > 0 &&
                     EVP_DigestUpdate(md, data, len) > 0 &&
                     EVP_VerifyFinal(md, sig_len ? sig.rd_ptr() : nullptr, static_cast<unsigned>(sig_len), pkey) > 0;
  if (!valid) handle_errors();
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return valid ? 0 : -1;
}

int qel_rsa_private_sign(qel::RefBlock& pass_sig, const void* data, size_t len, const char* key,
                         size_t key_len) {
  static qel::ObjectCounter counter("qel_rsa_private_sign");
  EVP_PKEY* pkey = nullptr;
  {
    Password password(pass_sig);
    pkey = _extract_private_key(key, key_len, password);
  }
  if (!pkey) {
    QLG_LOG(4, kFile, __LINE__, "extract private key failed");
    return -1;
  }
  int rc = -1;
  size_t size = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey) > 0 &&
      EVP_DigestSignUpdate(md, data, len) > 0 && EVP_DigestSignFinal(md, nullptr, &size) > 0) {
    qel::RefBlock block = qel::BlockPool::acquire_dblock(size, counter);
    if (size > 0 && block.space() >= size && EVP_DigestSignFinal(md, block.wr_ptr_cow(), &size) > 0) {
      block.wr_ptr(static_cast<int>(size));
      pass_sig = std::move(block);
      rc = 0;
    }
  }
  // The signing failures stay off the error log; the queue is left clean for the next caller.
  if (rc != 0) ERR_clear_error();
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return rc;
}

int qel_rsa_private_decrypt(qel::RefBlock& pass_plain, const void* data, size_t len, const char* key,
                            size_t key_len) {
  static qel::ObjectCounter counter("qel_rsa_private_decrypt");
  EVP_PKEY* pkey = nullptr;
  {
    Password password(pass_plain);
    pkey = _extract_private_key(key, key_len, password);
  }
  if (!pkey) {
    QLG_LOG(4, kFile, __LINE__, "extract private key failed");
    return -1;
  }
  return rsa_pkcs1_op(pkey, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, pass_plain, data, len, counter);
}

// One AES pass (enc 1 encrypts, 0 decrypts) of data into a pooled block with room for the
// padding; out changes only on success. Returns the output length or -1.
static int aes_run(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* iv, const void* data,
                   size_t len, const void* key, int enc, qel::RefBlock& out, qel::ObjectCounter& counter) {
  int rc = -1;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, static_cast<const unsigned char*>(key), iv, enc) == 1) {
    qel::RefBlock block = qel::BlockPool::acquire_dblock(len + kAesBlock, counter);
    int n = 0;
    int tail = 0;
    if (block.space() >= len + kAesBlock &&
        EVP_CipherUpdate(ctx, block.wr_ptr_cow(), &n, static_cast<const unsigned char*>(data),
                         static_cast<int>(len)) == 1) {
      block.wr_ptr(n);
      if (EVP_CipherFinal_ex(ctx, block.wr_ptr_cow(), &tail) == 1) {
        block.wr_ptr(tail);
        rc = static_cast<int>(block.length());
        out = std::move(block);
      }
    }
  }
  if (rc < 0) handle_errors();
  return rc;
}

int qel_aes_encrypt(qel::RefBlock& out, qel::RefBlock& iv, const void* data, size_t len, const void* key,
                    size_t key_len, const char* mode) {
  static qel::ObjectCounter counter("qel_aes_encrypt");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    handle_errors();
    return -1;
  }
  int rc = -1;
  const EVP_CIPHER* cipher = aes_cipher(mode);
  if (!cipher) QLG_LOG(4, kFile, __LINE__, "unknow mode");
  if (cipher && !aes_key_ok(cipher, key, key_len)) cipher = nullptr;
  const bool cbc = cipher && EVP_CIPHER_get_iv_length(cipher) > 0;
  // The caller must learn an IV made here, so it goes into the caller's block.
  if (cbc && iv.length() < kAesBlock) {
    qel::RefBlock fresh;
    if (qel_randbytes(fresh, static_cast<int>(kAesBlock)) == 0) iv = std::move(fresh);
  }
  if (cipher && aes_length_ok(data, len) && (!cbc || iv.length() >= kAesBlock)) {
    rc = aes_run(ctx, cipher, cbc ? iv.rd_ptr() : nullptr, data, len, key, 1, out, counter);
  }
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

int qel_aes_decrypt(qel::RefBlock& out, const qel::RefBlock& iv, const void* data, size_t len,
                    const void* key, size_t key_len, const char* mode) {
  static qel::ObjectCounter counter("qel_aes_decrypt");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    handle_errors();
    return -1;
  }
  int rc = -1;
  const EVP_CIPHER* cipher = aes_cipher(mode);
  if (!cipher) QLG_LOG(4, kFile, __LINE__, "unknow mode");
  if (cipher && !aes_key_ok(cipher, key, key_len)) cipher = nullptr;
  const bool cbc = cipher && EVP_CIPHER_get_iv_length(cipher) > 0;
  if (cipher && aes_length_ok(data, len) && (!cbc || iv.length() >= kAesBlock)) {
    rc = aes_run(ctx, cipher, cbc ? iv.rd_ptr() : nullptr, data, len, key, 0, out, counter);
  }
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}
