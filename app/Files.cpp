/*
 * Creates folders on demand and lists the database files on disk. Folder creation reports its
 * outcome only through the log, so a caller cannot tell success from failure; the listing returns
 * a Status and hands over names only after a complete read. Nothing is shared between calls.
 */
#include "app/Files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/Log.h"

namespace zentrova {

namespace fs = std::filesystem;

namespace {

// mkdir -p with mode 0755 (less the umask) for every folder it makes.
std::error_code MakeDirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    // A prefix of the whole path, not one component: "/a/b" gives "" (skipped), "/a", then "/a/b".
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  // EEXIST above also covers a plain file, so the final path must still prove to be a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

void DirCreat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;  // something of that name exists, even a file
  // Saved at once, since later calls may overwrite errno.
  int err = errno;
  if (err != ENOENT) {
    LOG("DirCreat: ОШИБКА!!! Не удалось проверить существование каталога '{}' ({})", path, std::strerror(err));
    return;
  }
  LOG("DirCreat: Каталог '{}' не существует. Создаем...", path);
  std::error_code ec = MakeDirs(path);
  if (ec) {
    LOG("DirCreat: ОШИБКА!!! Не удалось создать каталог '{}' ({})", path, ec.message());
    return;
  }
  LOG("DirCreat: Каталог '{}' успешно создан.", path);
}

Status GetDBFiles(std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  fs::directory_iterator it("db/", ec), end;
  if (ec) return Status::IOError(fmt::format("open db/: {}", ec.message()));
  std::vector<std::string> found;
  for (; it != end; it.increment(ec)) {
    if (ec) return Status::IOError(fmt::format("read db/: {}", ec.message()));
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // Only the last extension counts, case-sensitively: "a.db" passes, "a.db.bak" does not.
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".db") != 0) continue;
    found.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end one, so the loop stops with ec still set.
  if (ec) return Status::IOError(fmt::format("read db/: {}", ec.message()));
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return Status::OK();
}

}  // namespace zentrova
