// AES and RSA over OpenSSL: key forms made here with OpenSSL (PEM, PKCS #1, DER certificate,
// PKCS #12, encrypted PEM), round trips, known answers, IV rules and refusals, and the failure
// of OpenSSL's random source.
// The failing random source is installed through the pre-3.0 method interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qel/qel_encrypt.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

namespace {

using qel::RefBlock;
typedef std::vector<uint8_t> Bytes;

RefBlock block_of(const std::string& s) {
  static qel::ObjectCounter counter("qel_encrypt_test");
  RefBlock b = qel::BlockPool::acquire_dblock(s.size() + 1, counter);
  b.copy(s.data(), s.size());
  return b;
}

std::string text_of(const RefBlock& b) {
  return b.length() ? std::string(reinterpret_cast<const char*>(b.rd_ptr()), b.length()) : std::string();
}

Bytes bytes_of(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const RefBlock& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.length(); ++i) {
    s += d[b.rd_ptr()[i] >> 4];
    s += d[b.rd_ptr()[i] & 15];
  }
  return s;
}

std::string bio_text(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

const char kPassword[] = "fixture-password";

// One key pair for the whole suite, in every form the functions read.
struct KeyForms {
  std::string spki_pem;         // qel_rsa_genkey's public text
  std::string pkcs8_pem;        // qel_rsa_genkey's private text
  std::string pkcs1_pem;        // "RSA PUBLIC KEY"
  std::string cert_der;         // self-signed X.509
  std::string spki_der;
  std::string encrypted_pem;    // "RSA PRIVATE KEY" with Proc-Type ENCRYPTED, kPassword
  std::string pkcs12_der;       // key and certificate under kPassword
};

KeyForms* forms = nullptr;

class EncryptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qlg_setlevel(0);
    forms = new KeyForms;
    RefBlock pub, pri;
    ASSERT_EQ(0, qel_rsa_genkey(pub, pri));
    forms->spki_pem = text_of(pub);
    forms->pkcs8_pem = text_of(pri);

    BIO* in = BIO_new_mem_buf(forms->pkcs8_pem.data(), static_cast<int>(forms->pkcs8_pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(nullptr, pkey);

    BIO* out = BIO_new(BIO_s_mem());
    OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    ASSERT_EQ(1, OSSL_ENCODER_to_bio(enc, out));
    OSSL_ENCODER_CTX_free(enc);
    forms->pkcs1_pem = bio_text(out);

    out = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, PEM_write_bio_PrivateKey_traditional(out, pkey, EVP_aes_256_cbc(),
                                                      (unsigned char*)kPassword, strlen(kPassword), nullptr, nullptr));
    forms->encrypted_pem = bio_text(out);

    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pkey, &der);
    forms->spki_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);

    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, (const unsigned char*)"vexo test", -1,
                               -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, pkey);
    ASSERT_GT(X509_sign(cert, pkey, EVP_sha256()), 0);
    der = nullptr;
    n = i2d_X509(cert, &der);
    forms->cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);

    PKCS12* p12 = PKCS12_create(kPassword, "vexo", pkey, cert, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, p12);
    der = nullptr;
    n = i2d_PKCS12(p12, &der);
    forms->pkcs12_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(pkey);
  }
  static void TearDownTestSuite() { delete forms; }
};

struct PublicForm {
  const char* name;
  const std::string KeyForms::*text;
};
struct PrivateForm {
  const char* name;
  const std::string KeyForms::*text;
  const char* password;
};

const PublicForm kPublicForms[] = {
    {"SubjectPublicKeyInfo PEM", &KeyForms::spki_pem},
    {"PKCS #1 PEM", &KeyForms::pkcs1_pem},
    {"DER certificate", &KeyForms::cert_der},
};
const PrivateForm kPrivateForms[] = {
    {"PKCS #8 PEM", &KeyForms::pkcs8_pem, ""},
    {"encrypted PKCS #1 PEM", &KeyForms::encrypted_pem, kPassword},
    {"PKCS #12", &KeyForms::pkcs12_der, kPassword},
};

TEST_F(EncryptTest, GeneratedKeyIsPemText) {
  EXPECT_EQ(0u, forms->spki_pem.find("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(0u, forms->pkcs8_pem.find("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(0u, forms->pkcs1_pem.find("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(0u, forms->encrypted_pem.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED"));
}

// Every public form encrypts and verifies against every private form.
TEST_F(EncryptTest, EveryKeyFormEncryptsDecryptsSignsAndVerifies) {
  const std::string message = "process data, 2026";
  for (const PublicForm& pub : kPublicForms) {
    for (const PrivateForm& pri : kPrivateForms) {
      SCOPED_TRACE(std::string(pub.name) + " / " + pri.name);
      const std::string& pub_text = forms->*pub.text;
      const std::string& pri_text = forms->*pri.text;
      RefBlock cipher;
      ASSERT_EQ(0, qel_rsa_public_encrypt(cipher, message.data(), message.size(), pub_text.data(), pub_text.size()));
      EXPECT_EQ(256u, cipher.length());
      RefBlock plain = block_of(pri.password);
      ASSERT_EQ(0, qel_rsa_private_decrypt(plain, cipher.rd_ptr(), cipher.length(), pri_text.data(), pri_text.size()));
      EXPECT_EQ(message, text_of(plain));

      RefBlock sig = block_of(pri.password);
      ASSERT_EQ(0, qel_rsa_private_sign(sig, message.data(), message.size(), pri_text.data(), pri_text.size()));
      EXPECT_EQ(256u, sig.length());
      EXPECT_EQ(0, qel_rsa_public_verify(sig, message.data(), message.size(), pub_text.data(), pub_text.size()));
      std::string changed = message;
      changed[3] ^= 1;
      EXPECT_EQ(-1, qel_rsa_public_verify(sig, changed.data(), changed.size(), pub_text.data(), pub_text.size()));
    }
  }
}

TEST_F(EncryptTest, RsaEncryptionTakesAtMostTheModulusLessEleven) {
  const std::string& key = forms->spki_pem;
  const std::string data(246, 'x');
  RefBlock out;
  EXPECT_EQ(0, qel_rsa_public_encrypt(out, data.data(), 245, key.data(), key.size()));
  RefBlock before = out;
  EXPECT_EQ(-1, qel_rsa_public_encrypt(out, data.data(), 246, key.data(), key.size()));
  EXPECT_TRUE(before == out);
}

TEST_F(EncryptTest, UnreadableKeysAreRefused) {
  vexo_test::LogCapture log;
  const std::string junk = "neither PEM nor DER";
  const std::string message = "m";
  RefBlock sig = block_of("pw");
  EXPECT_EQ(-1, qel_rsa_public_verify(sig, message.data(), 1, junk.data(), junk.size()));
  EXPECT_TRUE(log.contains("qel_rsa_public_verify}\textract public key failed"));
  RefBlock out;
  EXPECT_EQ(-1, qel_rsa_public_encrypt(out, message.data(), 1, junk.data(), junk.size()));
  EXPECT_TRUE(log.contains("qel_rsa_public_encrypt}\textract public key failed"));

  const RefBlock password = sig;
  EXPECT_EQ(-1, qel_rsa_private_sign(sig, message.data(), 1, junk.data(), junk.size()));
  EXPECT_TRUE(log.contains("qel_rsa_private_sign}\textract private key failed"));
  EXPECT_TRUE(password == sig) << "the password block is left as it was";
  EXPECT_EQ("pw", text_of(sig));
  EXPECT_EQ(-1, qel_rsa_private_decrypt(sig, message.data(), 1, junk.data(), junk.size()));
  EXPECT_TRUE(log.contains("qel_rsa_private_decrypt}\textract private key failed"));
}

TEST_F(EncryptTest, PrivateKeyPasswordsAndPublicDerAsPrivate) {
  vexo_test::LogCapture log;
  const std::string message = "m";
  RefBlock wrong = block_of("not the password");
  EXPECT_EQ(-1, qel_rsa_private_sign(wrong, message.data(), 1, forms->pkcs12_der.data(), forms->pkcs12_der.size()));
  EXPECT_TRUE(log.contains("Failed to parse PKCS12 structure"));
  EXPECT_EQ(-1, qel_rsa_private_sign(wrong, message.data(), 1, forms->encrypted_pem.data(), forms->encrypted_pem.size()));
  // No password: refused at once rather than asked for on a terminal.
  RefBlock none;
  EXPECT_EQ(-1, qel_rsa_private_sign(none, message.data(), 1, forms->encrypted_pem.data(), forms->encrypted_pem.size()));
  EXPECT_EQ(0u, none.capacity());

  log.clear();
  EXPECT_EQ(-1, qel_rsa_private_sign(none, message.data(), 1, forms->spki_der.data(), forms->spki_der.size()));
  EXPECT_TRUE(log.contains("DER format public key parsed successfully"));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
  }
}

TEST_F(EncryptTest, RandomBytes) {
  RefBlock a, b;
  ASSERT_EQ(0, qel_randbytes(a, 32));
  ASSERT_EQ(0, qel_randbytes(b, 32));
  EXPECT_EQ(32u, a.length());
  EXPECT_NE(to_hex(a), to_hex(b));
  EXPECT_EQ(0, qel_randbytes(a, 0));
  EXPECT_EQ(0u, a.length());
  EXPECT_EQ(QEL_ERR_INVALID, qel_randbytes(b, -1));
  EXPECT_EQ(32u, b.length());
}

// Published AES vectors (first block; the second block is the padding).
TEST_F(EncryptTest, AesKnownAnswers) {
  struct Case {
    const char* mode;
    const char* key;
    const char* iv;
    const char* first_block;
  };
  const Case cases[] = {
      {"aes_128_ecb", "2b7e151628aed2a6abf7158809cf4f3c", "", "3ad77bb40d7a3660a89ecaf32466ef97"},
      {"aes_256_cbc", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  const Bytes plain = bytes_of("6bc1bee22e409f96e93d7e117393172a");
  for (const Case& c : cases) {
    const Bytes key = bytes_of(c.key);
    const Bytes iv_bytes = bytes_of(c.iv);
    RefBlock iv = block_of(std::string(iv_bytes.begin(), iv_bytes.end()));
    RefBlock out;
    ASSERT_EQ(32, qel_aes_encrypt(out, iv, plain.data(), plain.size(), key.data(), key.size(), c.mode)) << c.mode;
    EXPECT_EQ(c.first_block, to_hex(out).substr(0, 32)) << c.mode;
  }
}

TEST_F(EncryptTest, AesModesByNameRoundTripWithPadding) {
  const Bytes key = bytes_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (const char* mode : {"aes_128_ecb", "AES_128_ECB", "aes_256_cbc", "Aes_256_Cbc"}) {
    for (size_t n : {0, 1, 15, 16, 17, 100}) {
      SCOPED_TRACE(::testing::Message() << mode << ", " << n << " bytes");
      const std::string data(n, 'd');
      RefBlock iv, cipher, plain;
      const int expected = static_cast<int>((n / 16 + 1) * 16);
      ASSERT_EQ(expected, qel_aes_encrypt(cipher, iv, data.data(), n, key.data(), key.size(), mode));
      EXPECT_EQ(static_cast<size_t>(expected), cipher.length());
      ASSERT_EQ(static_cast<int>(n), qel_aes_decrypt(plain, iv, cipher.rd_ptr(), cipher.length(), key.data(),
                                                     key.size(), mode));
      EXPECT_EQ(data, text_of(plain));
    }
  }
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects("qel_aes_encrypt", rows);
  ASSERT_EQ(1u, rows.size());
  EXPECT_GE(rows[0].created, 24u);
}

TEST_F(EncryptTest, AesIvRules) {
  const Bytes key(32, 0x42);
  const std::string data = "sixteen bytes!!!";
  // CBC: an empty IV block comes back holding the 16 random bytes used.
  RefBlock iv, cipher, plain;
  ASSERT_EQ(32, qel_aes_encrypt(cipher, iv, data.data(), data.size(), key.data(), 32, "aes_256_cbc"));
  ASSERT_EQ(16u, iv.length());
  ASSERT_EQ(16, qel_aes_decrypt(plain, iv, cipher.rd_ptr(), cipher.length(), key.data(), 32, "aes_256_cbc"));
  // Only the first 16 readable bytes of a longer IV count.
  RefBlock longer = block_of(text_of(iv) + "trailing");
  ASSERT_EQ(16, qel_aes_decrypt(plain, longer, cipher.rd_ptr(), cipher.length(), key.data(), 32, "aes_256_cbc"));
  EXPECT_EQ(data, text_of(plain));
  // Decryption never makes an IV up.
  RefBlock short_iv = block_of(text_of(iv).substr(0, 15));
  EXPECT_EQ(-1, qel_aes_decrypt(plain, short_iv, cipher.rd_ptr(), cipher.length(), key.data(), 32, "aes_256_cbc"));
  // ECB neither reads nor changes the IV block.
  RefBlock ecb_iv = block_of("x");
  const RefBlock before = ecb_iv;
  ASSERT_EQ(32, qel_aes_encrypt(cipher, ecb_iv, data.data(), data.size(), key.data(), 16, "aes_128_ecb"));
  EXPECT_TRUE(before == ecb_iv);
}

TEST_F(EncryptTest, AesRefusals) {
  vexo_test::LogCapture log;
  const Bytes key(32, 0x42);
  const std::string data = "data";
  RefBlock iv, out = block_of("untouched");
  for (const char* mode : {"aes_192_cbc", "aes_256_gcm", "", static_cast<const char*>(nullptr)}) {
    log.clear();
    EXPECT_EQ(-1, qel_aes_encrypt(out, iv, data.data(), data.size(), key.data(), 32, mode));
    EXPECT_EQ(-1, qel_aes_decrypt(out, iv, data.data(), data.size(), key.data(), 32, mode));
    EXPECT_EQ(2u, log.count("unknow mode"));
  }
  EXPECT_EQ("untouched", text_of(out));

  // Keys shorter than the cipher needs are refused before OpenSSL would read the missing bytes.
  struct Case {
    const char* mode;
    size_t key_len;
  };
  for (const Case& c : {Case{"aes_128_ecb", 15}, Case{"aes_256_cbc", 31}, Case{"aes_256_cbc", 16}, Case{"aes_128_ecb", 0}}) {
    SCOPED_TRACE(::testing::Message() << c.mode << ", " << c.key_len);
    std::unique_ptr<uint8_t[]> short_key(new uint8_t[c.key_len]());
    RefBlock cbc_iv = block_of(std::string(16, 'i'));
    EXPECT_EQ(-1, qel_aes_encrypt(out, cbc_iv, data.data(), data.size(), short_key.get(), c.key_len, c.mode));
    EXPECT_EQ(-1, qel_aes_decrypt(out, cbc_iv, data.data(), 16, short_key.get(), c.key_len, c.mode));
  }
  EXPECT_EQ("untouched", text_of(out));

  // A wrong key or IV fails the padding check (fixed inputs, so the outcome is fixed).
  RefBlock cipher, cbc_iv = block_of(std::string(16, 'i'));
  ASSERT_EQ(16, qel_aes_encrypt(cipher, cbc_iv, data.data(), data.size(), key.data(), 32, "aes_256_cbc"));
  const Bytes other(32, 0x43);
  log.clear();
  EXPECT_EQ(-1, qel_aes_decrypt(out, cbc_iv, cipher.rd_ptr(), 16, other.data(), 32, "aes_256_cbc"));
  EXPECT_TRUE(log.contains("handle_errors}\t")) << "OpenSSL's reason is logged";
  RefBlock other_iv = block_of(std::string(16, 'j'));
  EXPECT_EQ(-1, qel_aes_decrypt(out, other_iv, cipher.rd_ptr(), 16, key.data(), 32, "aes_256_cbc"));
  EXPECT_EQ("untouched", text_of(out));
}

// A random source that always fails, installed for one test.
int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

class FailingRandom {
 public:
  FailingRandom() {
    method_ = {};
    method_.bytes = failing_bytes;
    method_.pseudorand = failing_bytes;
    method_.status = failing_status;
    EXPECT_EQ(1, RAND_set_rand_method(&method_));
  }
  ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }

 private:
  RAND_METHOD method_;
};

TEST_F(EncryptTest, FailingRandomSourceIsReported) {
  RefBlock bytes = block_of("old"), iv, out = block_of("untouched");
  RefBlock pub = block_of("old pub"), pri = block_of("old pri");
  const std::string data = "data";
  const Bytes key(32, 0x42);
  {
    FailingRandom failing;
    EXPECT_EQ(-1, qel_randbytes(bytes, 16));
    EXPECT_EQ(-1, qel_aes_encrypt(out, iv, data.data(), data.size(), key.data(), 32, "aes_256_cbc"));
    EXPECT_EQ(-1, qel_rsa_genkey(pub, pri));
  }
  EXPECT_EQ("old", text_of(bytes));
  EXPECT_EQ(0u, iv.length()) << "no IV was made up";
  EXPECT_EQ("untouched", text_of(out));
  EXPECT_EQ(0u, pub.capacity());
  EXPECT_EQ(0u, pri.capacity());
  // The source is back.
  EXPECT_EQ(0, qel_randbytes(bytes, 16));
}

}  // namespace
