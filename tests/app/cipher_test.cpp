/*
 * Checks AES-256-CBC text encryption with PKCS#5 padding, and the 32-byte key file behind it. The
 * cipher tests set a known key and compare Encrypt and Decrypt with fixed ciphertexts, then feed
 * Decrypt records of the wrong length, with bad padding or under another key. RawBlock calls
 * OpenSSL directly, so it can build endings that Encrypt would not produce. The key file tests
 * work on paths in temporary folders and look at mode, size, reuse and refusal. The key is state
 * shared by the whole process, so the last test, which needs it unset, runs in a child process.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Cipher.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

// Bytes count up from start and wrap at 256. CountingKey(0) is 00 01 .. 1f, the key of the openssl
// command below; CountingKey(1) differs from it in every byte.
CipherKey CountingKey(uint8_t start) {
  CipherKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// One raw AES-256-CBC block (IV = first key bytes), no padding: builds records with chosen
// plaintext endings.
std::vector<uint8_t> RawBlock(const CipherKey& key, const std::vector<uint8_t>& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), key.data());
  // With padding off, plain must be a whole number of 16-byte blocks, and the ciphertext is as
  // long as plain. The caller supplies the padding bytes itself.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Sets the key again before each test, so a test that switches keys does not affect the next one.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCipherKey(CountingKey(0)); }
};

// Computed once with: openssl enc -aes-256-cbc -K 000102..1f -iv 000102..0f
constexpr char kText64[] = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utAcG2nsfRxXdPkPyGy";
// 80 bytes: the 64 characters fill four blocks, and the padding takes a whole fifth one.
constexpr char kCipher64[] =
    "b897493b93aa711179c9ce4b85ef0e63cfc6406d6fbd85e6b15e59d8a33ed0f71d0ab166bd6c98f9cb200b2d76944f3a"
    "d5c7d274f2927618000a672fb26a9f05454dd9d3f0d8d92ef571e598388a50e4";

}  // namespace

// The pad is 16 - len % 16 bytes, each holding that count: 11 bytes get five 5s. A length that is
// already a multiple of 16 gets a full extra block, so the last byte can always be read as the pad
// length.
TEST(PKCS5Padding, PadsToWholeBlocks) {
  struct Case {
    size_t len;
    size_t pad;
  };
  for (Case c : {Case{16, 16}, Case{11, 5}, Case{0, 16}, Case{5, 11}, Case{15, 1}, Case{32, 16}}) {
    std::vector<uint8_t> in(c.len, 0xAB);
    std::vector<uint8_t> out = PKCS5Padding(in, 16);
    ASSERT_EQ(out.size(), c.len + c.pad) << c.len;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    for (size_t i = c.len; i < out.size(); ++i) EXPECT_EQ(out[i], c.pad) << c.len;
  }
}

// Each direction is held against a fixed answer on its own. A round trip alone would still pass if
// Encrypt and Decrypt shared the same mistake, and records already stored would then be
// unreadable.
TEST_F(CipherTest, KnownAnswerVectors) {
  struct Case {
    std::string text, hex;
  };
  for (const Case& c : {Case{kText64, kCipher64}, Case{"abc", "e98b50daffee0c8e527bba7859e83713"},
                        Case{"", "e9c3ef8ab23453e6f0749cd636e7a88e"}}) {
    std::vector<uint8_t> enc;
    ASSERT_TRUE(Encrypt(c.text, &enc).ok());
    EXPECT_EQ(Hex(enc), c.hex);
    std::string dec;
    ASSERT_TRUE(Decrypt(UnhexBytes(c.hex), &dec).ok());
    EXPECT_EQ(dec, c.text);
  }
}

TEST_F(CipherTest, LengthsAndRoundTrip) {
  for (size_t n : {0, 1, 11, 15, 16, 17, 32, 64, 100}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::vector<uint8_t> enc;
    ASSERT_TRUE(Encrypt(text, &enc).ok());
    // Integer division gives the whole blocks, plus one for the end: 15 bytes make 16, while 16
    // make 32.
    EXPECT_EQ(enc.size(), 16 * (n / 16 + 1)) << n;
    std::string dec;
    ASSERT_TRUE(Decrypt(enc, &dec).ok()) << n;
    EXPECT_EQ(dec, text);
  }
  // Lengths count bytes, not characters: these six characters are 12 bytes in UTF-8.
  std::string utf8 = "Ключ ✓";
  std::vector<uint8_t> enc;
  ASSERT_TRUE(Encrypt(utf8, &enc).ok());
  std::string dec;
  ASSERT_TRUE(Decrypt(enc, &dec).ok());
  EXPECT_EQ(dec, utf8);
}

TEST_F(CipherTest, RejectsShortPartialAndBadlyPaddedRecords) {
  LogCapture log;
  // A failed Decrypt must also clear its output, so the string starts with text that would show if
  // it were left.
  std::string dec = "stale";
  EXPECT_FALSE(Decrypt(std::vector<uint8_t>(15, 'x'), &dec).ok());
  EXPECT_TRUE(log.Contains(" ОШИБКА!!!   encMessage слишком короткий xxxxxxxxxxxxxxx"));
  EXPECT_EQ(dec, "");
  EXPECT_FALSE(Decrypt(std::vector<uint8_t>{}, &dec).ok());
  // 20 and 33 are past the one-block minimum but not multiples of 16.
  EXPECT_FALSE(Decrypt(std::vector<uint8_t>(20, 1), &dec).ok());
  EXPECT_FALSE(Decrypt(std::vector<uint8_t>(33, 1), &dec).ok());

  // The same key as in SetUp, so a refusal below comes from the padding and not from the key.
  const CipherKey key = CountingKey(0);
  std::vector<uint8_t> block(16, 'a');
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // last plaintext bytes
  };
  // The last byte must be 1 to 16, and that many bytes at the end must all equal it. In 'a', 3, 3
  // the last byte claims three, but the third from the end is 'a'; in 4, 9, 4, 4 the odd byte sits
  // inside the claimed four.
  for (const Case& c : {Case{"last byte 0", {0}}, Case{"last byte 17", {17}}, Case{"last byte 255", {255}},
                        Case{"inner padding byte differs", {'a', 3, 3}}, Case{"one of four differs", {4, 9, 4, 4}}}) {
    std::vector<uint8_t> plain = block;
    std::copy(c.tail.begin(), c.tail.end(), plain.end() - static_cast<long>(c.tail.size()));
    // Set again for each case, since the failure before it emptied the string and the check would
    // then prove nothing.
    dec = "stale";
    EXPECT_FALSE(Decrypt(RawBlock(key, plain), &dec).ok()) << c.what;
    EXPECT_EQ(dec, "") << c.what;
  }
  // Sanity: the same construction with good padding decrypts.
  std::vector<uint8_t> good = block;
  std::fill(good.end() - 3, good.end(), 3);
  ASSERT_TRUE(Decrypt(RawBlock(key, good), &dec).ok());
  EXPECT_EQ(dec, std::string(13, 'a'));
}

// CBC has no integrity check, so damage shows only through the padding. The inputs are fixed, so
// the outcome is the same on every run.
TEST_F(CipherTest, RejectsWrongKeyAndDamagedRecord) {
  std::vector<uint8_t> enc = UnhexBytes(kCipher64);
  std::string dec;
  SetCipherKey(CountingKey(1));
  EXPECT_FALSE(Decrypt(enc, &dec).ok());
  EXPECT_EQ(dec, "");
  SetCipherKey(CountingKey(0));
  // In the 80-byte record, 50 and 63 fall in the fourth block and 79 in the fifth. CBC carries a
  // flip in the fourth block into the same place of the padding block: 16 ^ 0x5a is 74, a wrong
  // pad byte. Position 50 is caught because all 16 pad bytes are checked, not just the last.
  for (size_t pos : {size_t{0}, size_t{50}, enc.size() - 17, enc.size() - 1}) {
    std::vector<uint8_t> bad = enc;
    bad[pos] ^= 0x5a;
    Status s = Decrypt(bad, &dec);
    // A flip before the last two blocks only garbles the text; in them it breaks the padding.
    if (pos >= enc.size() - 32) {
      EXPECT_FALSE(s.ok()) << pos;
    }
  }
}

class CipherKeyFileTest : public ::testing::Test {
 protected:
  TempDir dir_{"zentrova-key"};
  // Neither config nor zentrova exists at first, so creating the key has to make the folders too.
  std::filesystem::path File() const { return dir_.path() / "config" / "zentrova" / "cipher.key"; }
  static mode_t Mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Write(const std::filesystem::path& p, const std::string& data, mode_t mode) {
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the data is in the file before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), mode);
  }
};

TEST_F(CipherKeyFileTest, CreatedPrivateOnceAndReused) {
  LogCapture log;
  CipherKey first{}, second{};
  ASSERT_TRUE(LoadOrCreateCipherKey(File(), &first).ok());
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(File().parent_path()), 0700u);
  std::string stored = Read(File());
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored, std::string(first.begin(), first.end()));
  EXPECT_NE(first, CipherKey{});
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File().parent_path()), {}), 1);

  ASSERT_TRUE(LoadOrCreateCipherKey(File(), &second).ok());
  EXPECT_EQ(first, second);
  EXPECT_EQ(Read(File()), stored);

  // A second folder must get a different key, which rules out a built-in one.
  TempDir other("zentrova-key2");
  CipherKey third{};
  ASSERT_TRUE(LoadOrCreateCipherKey(other.path() / "zentrova" / "cipher.key", &third).ok());
  EXPECT_NE(first, third);
  // The capture covers every load above, so the key must not have been logged in hex by any of
  // them.
  EXPECT_FALSE(log.Contains(Hex(first)));
}

// Both starts must succeed, so the one that finds the file already made has to take its key
// instead of keeping its own.
TEST_F(CipherKeyFileTest, RacingStartsAgreeOnOneKey) {
  CipherKey a{}, b{};
  Status sa, sb;
  std::thread t1([&] { sa = LoadOrCreateCipherKey(File(), &a); });
  std::thread t2([&] { sb = LoadOrCreateCipherKey(File(), &b); });
  t1.join();
  t2.join();
  ASSERT_TRUE(sa.ok()) << sa.message();
  ASSERT_TRUE(sb.ok()) << sb.message();
  EXPECT_EQ(a, b);
}

TEST_F(CipherKeyFileTest, RefusesBadKeyFiles) {
  struct Case {
    const char* what;
    std::string data;
    mode_t mode;
    const char* message;
  };
  // The wrong sizes come with a good mode and the wrong modes with a good size, so each case has
  // one reason to be refused, and the message must name it.
  for (const Case& c : {Case{"31 bytes", std::string(31, 'k'), 0600, "размер 31"},
                        Case{"33 bytes", std::string(33, 'k'), 0600, "размер 33"},
                        Case{"empty", std::string(), 0600, "размер 0"},
                        Case{"group readable", std::string(32, 'k'), 0640, "0640"},
                        Case{"other readable", std::string(32, 'k'), 0604, "0604"}}) {
    Write(File(), c.data, c.mode);
    CipherKey key{};
    Status s = LoadOrCreateCipherKey(File(), &key);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(c.message), std::string::npos) << c.what << ": " << s.message();
    // Replacing a refused file would lose a key that existing records may still need.
    EXPECT_EQ(Read(File()), c.data) << c.what;  // left as it was
    EXPECT_EQ(key, CipherKey{}) << c.what;
    std::filesystem::remove(File());
  }
  // The target has the right size and mode, so the link itself is what gets refused. The loop
  // above left File()'s folder in place and its name free, and create_symlink needs both.
  Write(dir_.path() / "elsewhere.key", std::string(32, 'k'), 0600);
  std::filesystem::create_symlink(dir_.path() / "elsewhere.key", File());
  CipherKey key{};
  EXPECT_FALSE(LoadOrCreateCipherKey(File(), &key).ok());
}

TEST(CipherKeyFilePath, FollowsConfigFolderConvention) {
  // Copies the value, because the pointer from getenv may not outlive a later setenv. nullopt
  // keeps an unset variable apart from an empty one.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  const auto xdg = get("XDG_CONFIG_HOME"), home = get("HOME");
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  // An empty or relative XDG_CONFIG_HOME counts as unset and falls back to .config under HOME;
  // with neither variable there is no path.
  for (const Case& c : {Case{"/x/conf", "/h", "/x/conf/zentrova/cipher.key"},
                        Case{std::nullopt, "/h", "/h/.config/zentrova/cipher.key"},
                        Case{"relative", "/h", "/h/.config/zentrova/cipher.key"},
                        Case{"", "/h", "/h/.config/zentrova/cipher.key"}, Case{std::nullopt, std::nullopt, ""}}) {
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    std::filesystem::path p;
    Status s = CipherKeyFilePath(&p);
    EXPECT_EQ(s.ok(), !c.want.empty()) << c.want;
    if (s.ok()) {
      EXPECT_EQ(p.string(), c.want);
    }
  }
  // Puts the environment back for later tests in this process. The loop uses EXPECT, not ASSERT,
  // so a failed case still gets here.
  put("XDG_CONFIG_HOME", xdg);
  put("HOME", home);
}

// The program's key comes from the key file on the first Encrypt of a process; a re-executed
// child process (fresh state) checks it and answers with its exit code.
int EncryptWithDefaultKey(const std::filesystem::path& config) {
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::vector<uint8_t> enc;
  if (!Encrypt("secret", &enc).ok()) return 2;
  const std::filesystem::path file = config / "zentrova" / "cipher.key";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) return 3;
  std::ifstream f(file, std::ios::binary);
  std::string stored(std::istreambuf_iterator<char>(f), {});
  if (stored.size() != 32) return 4;
  CipherKey key{};
  std::copy(stored.begin(), stored.end(), key.begin());
  // "secret" and its padding, ten bytes of 10.
  const std::vector<uint8_t> plain = {'s', 'e', 'c', 'r', 'e', 't', 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  // Encrypting again with the key read from the file shows that Encrypt used that very key.
  return enc == RawBlock(key, plain) ? 0 : 5;
}

TEST(CipherDefaultKey, ComesFromTheConfigFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not destroy local objects, so the inner block ends the TempDir's life first and
  // carries the result out in rc.
  EXPECT_EXIT(
      {
        int rc;
        {
          TempDir dir("zentrova-conf");
          rc = EncryptWithDefaultKey(dir.path());
        }
        std::exit(rc);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zentrova
