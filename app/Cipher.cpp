#include "app/Cipher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "app/Endpoints.h"
#include "app/GUISettings.h"
#include "app/Http.h"
#include "app/Json.h"
#include "app/Log.h"
#include "app/Platform.h"
#include "app/RecordStore.h"
#include "app/WebApplication.h"

namespace zentrova {

namespace {

constexpr size_t kBlock = 16;
constexpr char kKeyFolder[] = "zentrova";
constexpr char kKeyFileName[] = "cipher.key";

std::mutex key_mu;
std::optional<CipherKey> program_key;  // guarded by key_mu

// Wipes the key copy of a call when it leaves.
struct KeyCopy {
  CipherKey key{};
  ~KeyCopy() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::string Errno(const std::string& what, const std::filesystem::path& p, const Status& s) {
  return fmt::format("{} {}: {}", what, p.string(), s.message());
}

std::string OpenSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

Status MakeFolders(Env* env, const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    if (p == p.root_path()) continue;
    Status s = env->MakeDir(p.string(), 0700);
    if (!s.ok()) return Status::IOError(Errno("Не удалось создать папку", p, s));
  }
  bool is_dir = false;
  Status s = env->IsDir(dir.string(), &is_dir);
  if (!s.ok()) return Status::IOError(Errno("Нет папки", dir, s));
  if (!is_dir) return Status::IOError(fmt::format("{} не является папкой", dir.string()));
  return Status::OK();
}

Status ReadKeyFile(Env* env, FileHandle fd, const std::filesystem::path& file, CipherKey* key) {
  FileStat st;
  Status s = env->Stat(fd, &st);
  if (!s.ok()) return Status::IOError(Errno("Не удалось прочитать файл ключа шифрования", file, s));
  if (!st.regular)
    return Status::InvalidArgument(fmt::format("Файл ключа шифрования {} не является обычным файлом", file.string()));
  if ((st.mode & 077) != 0)
    return Status::InvalidArgument(fmt::format(
        "Файл ключа шифрования {} доступен другим пользователям (права {:04o}), нужны права 0600", file.string(),
        st.mode));
  if (st.size != static_cast<int64_t>(key->size()))
    return Status::InvalidArgument(fmt::format("Файл ключа шифрования {} имеет размер {} байт, нужно {}", file.string(),
                                               st.size, key->size()));
  size_t got = 0;
  s = env->ReadAt(fd, key->data(), key->size(), 0, &got);
  if (!s.ok()) return Status::IOError(Errno("Не удалось прочитать файл ключа шифрования", file, s));
  if (got < key->size()) return Status::InvalidArgument(fmt::format("Файл ключа шифрования {} укорочен", file.string()));
  return Status::OK();
}

// Writes a fresh key to a private temporary file and links it in place, so that the key file
// either does not exist or holds a whole key. EEXIST: another run made it first.
Status CreateKeyFile(Env* env, const std::filesystem::path& file, CipherKey* key) {
  KeyCopy fresh;
  if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1)
    return Status::Error(OpenSSLError("RAND_bytes"));
  std::string tmpl = (file.parent_path() / fmt::format(".{}.XXXXXX", file.filename().string())).string();
  FileHandle fd;
  Status s = env->MakeTemp(&tmpl, &fd);
  if (!s.ok()) return Status::IOError(Errno("Не удалось создать файл ключа шифрования", file, s));
  s = env->SetMode(fd, 0600);
  if (s.ok()) s = WriteFull(env, fd, fresh.key.data(), fresh.key.size(), 0);
  if (s.ok()) s = env->Sync(fd);
  Status cs = env->Close(fd);
  if (s.ok()) s = cs;
  if (!s.ok()) {
    env->Remove(tmpl).IgnoreError();  // a hidden leftover under a name no reader looks for
    return Status::IOError(fmt::format("Не удалось записать файл ключа шифрования {}: {}", file.string(), s.message()));
  }
  bool exists = false;
  s = env->Link(tmpl, file.string(), &exists);
  env->Remove(tmpl).IgnoreError();  // a hidden leftover under a name no reader looks for
  if (!s.ok()) return Status::IOError(Errno("Не удалось создать файл ключа шифрования", file, s));
  if (exists) return Status::NotFound("exists");
  // Until the folder is flushed the new name may vanish in a power cut, and with it the key
  // of every record encrypted meanwhile: the key is used only once its name is on the disk.
  s = env->SyncDir(file.parent_path().string());
  if (!s.ok()) return Status::IOError(fmt::format("Не удалось записать файл ключа шифрования {}: {}", file.string(), s.message()));
  *key = fresh.key;
  return Status::OK();
}

// The key for one call: the program's key, loaded from the key file on first use.
Status ProgramKey(CipherKey* key) {
  std::lock_guard<std::mutex> lock(key_mu);
  if (!program_key) {
    std::filesystem::path file;
    Status s = CipherKeyFilePath(&file);
    if (!s.ok()) return s;
    KeyCopy loaded;
    s = LoadOrCreateCipherKey(file, &loaded.key);
    if (!s.ok()) return s;
    program_key = loaded.key;
  }
  *key = *program_key;
  return Status::OK();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-CBC without padding over whole blocks; encrypt or decrypt.
Status CryptBlocks(const CipherKey& key, bool encrypt, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Status::Error(OpenSSLError("EVP_CIPHER_CTX_new"));
  // The stored format fixes the initialisation vector to the first 16 key bytes.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), key.data(), encrypt ? 1 : 0) != 1)
    return Status::Error(OpenSSLError("EVP_CipherInit_ex"));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out->assign(in.size() + kBlock, 0);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out->data(), &n1, in.data(), static_cast<int>(in.size())) != 1)
    return Status::Error(OpenSSLError("EVP_CipherUpdate"));
  if (EVP_CipherFinal_ex(ctx.get(), out->data() + n1, &n2) != 1) return Status::Error(OpenSSLError("EVP_CipherFinal_ex"));
  out->resize(static_cast<size_t>(n1 + n2));
  return Status::OK();
}

}  // namespace

std::vector<uint8_t> PKCS5Padding(std::span<const uint8_t> bytes, size_t block_size) {
  size_t p = block_size - bytes.size() % block_size;
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  out.insert(out.end(), p, static_cast<uint8_t>(p));
  return out;
}

Status Encrypt(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  KeyCopy k;
  Status s = ProgramKey(&k.key);
  if (s.ok()) {
    std::vector<uint8_t> padded =
        PKCS5Padding(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kBlock);
    s = CryptBlocks(k.key, true, padded, out);
    OPENSSL_cleanse(padded.data(), padded.size());
  }
  if (!s.ok()) {
    out->clear();
    LOG(" ОШИБКА!!!   {}", s.message());
  }
  return s;
}

Status Decrypt(std::span<const uint8_t> bytes, std::string* out) {
  out->clear();
  KeyCopy k;
  Status s = ProgramKey(&k.key);
  if (!s.ok()) {
    LOG(" ОШИБКА!!!   {}", s.message());
    return s;
  }
  if (bytes.size() < kBlock) {
    LOG(" ОШИБКА!!!   encMessage слишком короткий {}",
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return Status::Corruption("encMessage слишком короткий");
  }
  const std::string damaged = "encMessage повреждён или зашифрован другим ключом";
  if (bytes.size() % kBlock != 0) {
    LOG(" ОШИБКА!!!   {} (длина {})", damaged, bytes.size());
    return Status::Corruption(damaged);
  }
  std::vector<uint8_t> plain;
  s = CryptBlocks(k.key, false, bytes, &plain);
  if (!s.ok()) {
    LOG(" ОШИБКА!!!   {}", s.message());
    return s;
  }
  // Every padding byte must carry the padding length: with a wrong key or a damaged record
  // that fails but for a small chance.
  size_t p = plain.back();
  bool padded = p >= 1 && p <= kBlock;
  for (size_t i = 0; padded && i < p; ++i) padded = plain[plain.size() - 1 - i] == p;
  if (!padded) {
    OPENSSL_cleanse(plain.data(), plain.size());
    LOG(" ОШИБКА!!!   {}", damaged);
    return Status::Corruption(damaged);
  }
  out->assign(reinterpret_cast<const char*>(plain.data()), plain.size() - p);
  OPENSSL_cleanse(plain.data(), plain.size());
  return Status::OK();
}

Status CipherKeyFilePath(std::filesystem::path* out) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
      return Status::NotFound("Не задана папка настроек пользователя (XDG_CONFIG_HOME, HOME)");
    base = std::filesystem::path(home) / ".config";
  }
  *out = base / kKeyFolder / kKeyFileName;
  return Status::OK();
}

Status LoadOrCreateCipherKey(const std::filesystem::path& file, CipherKey* key) {
  Env* env = PosixEnv();
  Status s = MakeFolders(env, file.parent_path());
  if (!s.ok()) return s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileHandle fd;
    s = env->OpenExisting(file.string(), &fd);
    if (s.ok()) {
      KeyCopy read;
      s = ReadKeyFile(env, fd, file, &read.key);
      env->Close(fd).IgnoreError();  // read only: closing loses nothing
      // The run that made the file may have died before flushing its folder (or be about to):
      // flush it here too, so that no key is used whose name a power cut could still take.
      if (s.ok()) {
        Status ds = env->SyncDir(file.parent_path().string());
        if (!ds.ok())
          s = Status::IOError(
              fmt::format("Не удалось прочитать файл ключа шифрования {}: {}", file.string(), ds.message()));
      }
      if (s.ok()) *key = read.key;
      return s;
    }
    if (s.code() == Status::Code::kInvalidArgument)
      return Status::InvalidArgument(
          fmt::format("Файл ключа шифрования {} является символьной ссылкой", file.string()));
    if (s.code() != Status::Code::kNotFound)
      return Status::IOError(Errno("Не удалось открыть файл ключа шифрования", file, s));
    s = CreateKeyFile(env, file, key);
    if (s.code() != Status::Code::kNotFound) return s;
    // Another run created it meanwhile: read that one.
  }
  return Status::IOError(fmt::format("Не удалось создать файл ключа шифрования {}", file.string()));
}

void SetCipherKey(const CipherKey& key) {
  std::lock_guard<std::mutex> lock(key_mu);
  program_key = key;
}

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The address in the lookup's reply: member "query" of a JSON object, its name in any letter
// case (the last such member counts).
Status ParseLookupReply(const std::string& body, std::string* ip) {
  nlohmann::json j;
  if (!ParseJson(body, &j).ok() || !j.is_object()) return Status::Corruption("ответ сервиса IP не является объектом JSON");
  const nlohmann::json* query = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (EqualsIgnoreCase(it.key(), "query")) query = &it.value();
  if (!query) return Status::Corruption("в ответе сервиса IP нет query");
  if (!query->is_string() || query->get_ref<const std::string&>().empty())
    return Status::Corruption(fmt::format("в ответе сервиса IP неверное значение query {}", JsonBrief(*query)));
  *ip = query->get<std::string>();
  return Status::OK();
}

}  // namespace

Status GetExternalIP(std::string* ip) {
  ip->clear();
  const HttpEndpoint endpoint = GetEndpoints().ip_lookup;
  const HttpRequest request{"GET", "/json/", {}, ""};
  HttpResponse response;
  Status s = HttpDo(endpoint, request, &response);
  // A reply that names no address is a failed lookup too, never an empty address.
  if (s.ok()) s = ParseLookupReply(response.body, ip);
  if (!s.ok()) LOG("ОШИБКА!!! ({})", s.message());
  return s;
}

void CheckExternalIP() {
  GUISettingsStruct settings;
  std::string json;
  Status s = LoadRecordJson("User", "GUISettings", &json);
  if (s.ok()) {
    s = DecodeJson(json, &settings);
    if (!s.ok()) LogRecordDecodeFailure("User", "GUISettings", s);
  }
  if (!s.ok()) {
    LOG("Данных GUISettings нет. По умолчанию проверка отсутствует.");
    return;
  }
  bool result = false;
  if (settings.CheckIP) {
    std::string ip;
    if (!GetExternalIP(&ip).ok()) {
      LOG("Не удалось получить внешний IP приложения.");
    } else if (ip != settings.IP) {
      LOG("Предупреждение! Внешний IP приложения изменился.");
      LOG("Текущий IP {} Отслеживаемый IP {} ", ip, settings.IP);
    } else {
      result = true;
    }
  }
  InfoGUI notice;
  notice.ID = "CheckExternalIP";
  notice.Data = result;
  WebSocketWriteMessageGUI_JSON(notice);
}

}  // namespace zentrova
