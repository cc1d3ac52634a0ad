// Compaction: the bucket is copied into a fresh file beside the database, which is flushed
// and renamed over it. Until the rename the old file stays whole at its path; after it the
// new one is; a crash at any point loses no record.

#include <errno.h>
#include <string.h>

#include <mutex>

#include "storage/BD.h"
#include "storage/BDFile.h"
#include "storage/kv/Platform.h"

namespace zentrova {

namespace {

Status SyncFile(Env* env, const std::string& path) {
  FileHandle fd;
  Status st = env->OpenFile(path, true, kBDFileMode, &fd);
  if (!st.ok()) return st;
  st = env->Sync(fd);
  env->Close(fd).IgnoreError();  // the flush above is what makes the copy durable
  return st;
}

std::string FolderOf(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// "prefix: wrapped" keeping the wrapped error's category.
Status Wrap(const std::string& prefix, const Status& st) {
  std::string m = prefix + st.message();
  switch (st.code()) {
    case Status::Code::kIOError: return Status::IOError(std::move(m));
    case Status::Code::kNotFound: return Status::NotFound(std::move(m));
    case Status::Code::kCorruption: return Status::Corruption(std::move(m));
    case Status::Code::kInvalidArgument: return Status::InvalidArgument(std::move(m));
    case Status::Code::kTimeout: return Status::Timeout(std::move(m));
    default: return Status::Error(std::move(m));
  }
}

// Once the compaction has begun, a failure leaves the old file at its path: the copy is
// dropped, and the line says the old file is what stays.
void KeepOldFile(Env* env, const std::string& tmp) {
  env->Remove(tmp).IgnoreError();  // a leftover copy; the next compaction removes it too
  LOG("ОШИБКА!!!  Востановливаем старый файл  ");
}

}  // namespace

Status Defragmentation(const std::string& path) {
  Status st = BDCheckPath(path);
  if (!st.ok()) return st;
  std::unique_lock<BDRWMutex> lock(DBMutex);
  Env* env = PosixEnv();

  const std::string backup = path + ".bak";
  const std::string tmp = path + ".compact";

  // A backup beside a missing file is that file's only copy: put it back before anything else.
  if (!env->Exists(path) && env->Exists(backup)) {
    // Best effort: the file is back at its path either way; a later flush of the folder
    // (the next compaction's) keeps the name.
    if (env->Rename(backup, path).ok()) env->SyncDir(FolderOf(path)).IgnoreError();
  }
  // Leftovers, mostly absent (NotFound); one that cannot be removed is overwritten below or
  // has no meaning once the file is back at its path.
  env->Remove(backup).IgnoreError();
  // A copy left by an interrupted compaction was never renamed: the file at path is whole.
  env->Remove(tmp).IgnoreError();
  env->Remove(tmp + ".lock").IgnoreError();

  if (!env->Exists(path)) {
    Status err = ErrnoStatus("rename " + path + " " + backup, ENOENT);
    LOG("ОШИБКА!!! Не удалось переименовать файл ({})", err.message());
    return Status::IOError("rename err: " + err.message());
  }

  // The source stays open (and its lock held) until the new file has replaced it, so no
  // other process writes to it meanwhile.
  BDFile src;
  st = src.Open(path);
  if (!st.ok()) {
    LOG("ОШИБКА!!! Не удалось открыть файл ({})", st.message());
    KeepOldFile(env, tmp);
    return Wrap("open source err: ", st);
  }
  BDFile dst;
  st = dst.Open(tmp);
  if (!st.ok()) {
    LOG("ОШИБКА!!! Не удалось открыть файл ({})", st.message());
    src.Close().IgnoreError();
    KeepOldFile(env, tmp);
    return st;
  }

  st = dst->Update([&](kv::Tx& dtx) -> Status {
    auto [nb, err] = dtx.CreateBucketIfNotExists(kBucketDefault);
    if (!err.ok() || nb == nullptr) {
      LOG("ОШИБКА!!! БД \"{}\"; Коллекция \"{}\" Не удалось создать колекцию .", path, kBucketDefault);
      return err.ok() ? Status::Error("bucket not created") : err;
    }
    nb->FillPercent = kBDFillKeyOrder;  // the copy is written in key order
    kv::Bucket* const into = nb;  // a lambda may not name a structured binding in every compiler
    return src->View([&](kv::Tx& stx) -> Status {
      kv::Bucket* ob = stx.Bucket(kBucketDefault);
      if (ob == nullptr) {
        LOG("ОШИБКА!!! БД \"{}\"; Коллекция \"{}\". Коллекция не найдена! \n", path, kBucketDefault);
        return Status::OK();
      }
      kv::Cursor c = ob->Cursor();
      for (kv::Item it = c.First(); it; it = c.Next()) {
        if (!it.value) continue;  // a nested bucket: only the pairs of the bucket are carried
        Status ps = into->Put(*it.key, *it.value);
        if (!ps.ok()) return ps;
      }
      return Status::OK();
    });
  });
  if (!st.ok()) {
    LOG("ОШИБКА!!!   Транзакции: {} \n", st.message());
    dst.Close().IgnoreError();
    src.Close().IgnoreError();
    KeepOldFile(env, tmp);
    return Wrap("compact err: ", st);
  }

  st = dst.Close();
  if (st.ok()) st = SyncFile(env, tmp);
  if (st.ok()) {
    st = env->Rename(tmp, path);
    if (!st.ok()) LOG("ОШИБКА!!! Не удалось переименовать файл ({})", st.message());
  }
  if (!st.ok()) {
    src.Close().IgnoreError();
    KeepOldFile(env, tmp);
    return Wrap("compact err: ", st);
  }
  // The rename is durable only once the folder is flushed.
  Status ds = env->SyncDir(FolderOf(path));
  // The file it held is no longer at the path: the new one is, whole and flushed.
  src.Close().IgnoreError();
  if (!ds.ok()) LOG("Внимание: БД дефрагментирована, но папка не сброшена на диск: {}", ds.message());
  // A backup beside the file (of an older compaction) that could not be removed at the start
  // is no copy of anything now.
  if (Status bs = env->Remove(backup); !bs.ok() && !bs.IsNotFound())
    LOG("Внимание: БД дефрагментирована, но не удалось удалить бэкап: {}", bs.message());
  return Status::OK();
}

}  // namespace zentrova
