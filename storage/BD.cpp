#include "storage/BD.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <utility>
#include <shared_mutex>

#include "app/Platform.h"
#include "app/RecordStore.h"
#include "storage/BDFile.h"

namespace zentrova {

BDRWMutex DBMutex;
std::vector<std::string> TrainingNNList;

namespace {

bool IsSymbol(const std::string& s) {
  if (s.size() < 2 || s.size() > 20) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool IsSetName(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


// mkdir -p of a relative folder, each new component with mode 0750; a component that is a
// symbolic link is refused, never followed (the layer's folders, see Env).
Status MakeFolders(Env* env, const std::string& folder) {
  size_t pos = 0;
  while (pos < folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    const std::string part = folder.substr(0, next);
    if (!part.empty()) {
      Status st = env->MakeDir(part, 0750);
      if (!st.ok()) return st;
    }
    pos = next + 1;
  }
  bool dir = false;
  Status st = env->IsDir(folder, &dir);
  if (st.code() == Status::Code::kNotFound) return Status::NotFound("mkdir " + folder + ": " + st.message());
  if (!st.ok()) return st;
  if (!dir) return Status::IOError("mkdir " + folder + ": not a directory");
  return Status::OK();
}

}  // namespace

bool DBIsRecordName(const std::string& name) {
  return name == "User" || name == "Account" || name == "ExchangeInformation" || name == "Bot" || name == "NN";
}

Status DBCheckName(const std::string& kind, const std::string& name) {
  // Names are printed as JSON texts so that a hostile one cannot forge the message.
  if (kind.empty()) {
    if (DBIsRecordName(name)) return Status::OK();
    return Status::InvalidArgument("недопустимое имя базы данных " + DBKeyJson(name));
  }
  if (kind == "Price") {
    if (IsSymbol(name)) return Status::OK();
    return Status::InvalidArgument("недопустимый символ " + DBKeyJson(name));
  }
  if (kind == "DataTrain") {
    if (IsSetName(name)) return Status::OK();
    return Status::InvalidArgument("недопустимое имя набора данных " + DBKeyJson(name));
  }
  return Status::InvalidArgument("недопустимый вид базы данных " + DBKeyJson(kind));
}

Status DBtoPath(const std::string& kind, const std::string& name, std::string* path) {
  path->clear();
  Status st = DBCheckName(kind, name);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  const std::string folder = kind.empty() ? "db/" : "db/" + kind + "/";
  Env* env = PosixEnv();
  const std::string dir = folder.substr(0, folder.size() - 1);
  bool is_dir = false;
  st = env->IsDir(dir, &is_dir);
  if (st.code() == Status::Code::kNotFound) {
    st = MakeFolders(env, dir);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st;
    }
  } else if (st.code() == Status::Code::kInvalidArgument) {
    // A folder that is a link: nothing below it is opened, as with a file that is one.
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  } else if (!st.ok()) {
    *path = folder + name + ".db";
    return st;
  }
  *path = folder + name + ".db";
  return Status::OK();
}

Status BDFile::Open(const std::string& path, bool readable) {
  Status st = OpenAt(path, nullptr);
  if (st.ok() || !readable || !BDReadOnlyFailure(st)) return st;
  kv::Options ro;
  ro.ReadOnly = true;
  Status rst = OpenAt(path, &ro);
  return rst.ok() ? rst : st;
}

Status BDFile::OpenAt(const std::string& path, const kv::Options* options) {
  // The engine opens the file before it waits for the lock. A compaction renames its new
  // file over the old one while holding the lock, so a handle whose file was replaced during
  // the wait would work on the unlinked old file: open again until, with the lock held, the
  // open file is the one at the path. (Comparing with an inode seen before the open is not
  // enough: a removed file's inode number can come back on the next compacted copy.)
  for (int round = 0;; ++round) {
    Status st = kv::DB::Open(path, kBDFileMode, options, &db_);
    if (!st.ok()) return st;
    if (db_->FileIsAtPath()) {
      if (db_->IsReadOnly()) return Status::OK();
      // A file an older run made readable to others becomes the owner's alone. Best effort: a
      // file of another owner keeps its mode and is used as it is.
      db_->RestrictMode(kBDFileMode).IgnoreError();
      return Status::OK();
    }
    db_->Close().IgnoreError();  // a file renamed away: this handle never wrote to it
    db_.reset();
    if (round == 100) return Status::IOError("database file keeps being replaced: " + path);
  }
}

Status BDCheckPath(const std::string& path) {
  if (path.empty()) return Status::InvalidArgument("пустой путь к базе данных");
  if (path.find('\0') != std::string::npos) return Status::InvalidArgument("недопустимый путь к базе данных " + DBKeyJson(path));
  return Status::OK();
}

// ---- Record store ----

Status DBSaveJson(const std::string& name, const std::string& key, const std::string& json) {
  std::string path;
  Status st = DBtoPath("", name, &path);
  if (!st.ok()) return st;
  return DBSavePackRaw(path, kBucketDefault, {DBKeyJson(key)}, {json});
}

Status DBLoadJson(const std::string& name, const std::string& key, std::string* json) {
  std::string path;
  Status st = DBtoPath("", name, &path);
  if (!st.ok()) return st;
  std::vector<std::string> values;
  st = DBLoadPackRaw(path, kBucketDefault, {DBKeyJson(key)}, &values);
  if (!st.ok()) return st;
  *json = std::move(values.at(0));
  return Status::OK();
}

void DBLogDecodeFailure(const std::string& name, const std::string& key, const Status& err) {
  LogRecordDecodeFailure(name, key, err);
}

namespace {

enum class TxMode { View, Update };
enum class OpenFailure { Log, Quiet };

// One transaction on the file at path under the shared side of DBMutex; the file is closed
// before the lock goes. onTxFailure sees a failed transaction while the file is still open,
// so its log lines come before any the close writes.
Status BDTransaction(const std::string& path, TxMode mode, OpenFailure openFailure,
                     const std::function<Status(kv::Tx&)>& fn,
                     const std::function<void(const Status&)>& onTxFailure = nullptr) {
  std::shared_lock<BDRWMutex> lock(DBMutex);
  BDFile db;
  Status st = db.Open(path, mode == TxMode::View);
  if (!st.ok()) {
    BDNoteFailure(path, st, true);
    // The line names the file: the engine's own words ("checksum error") do not.
    if (st.message().find(path) == std::string::npos && st.message().rfind("open ", 0) != 0)
      st = st.WithMessage(path + ": " + st.message());
    if (openFailure == OpenFailure::Log) LOG("ОШИБКА!!! Не удалось открыть файл ({})", st.message());
    return st;
  }
  st = mode == TxMode::Update ? db->Update(fn) : db->View(fn);
  if (st.code() == Status::Code::kCorruption) BDNoteFailure(path, st, false);
  else if (mode == TxMode::View || st.ok()) BDNoteOpened(path, db.read_only());
  else BDNoteFailure(path, st, false);
  if (!st.ok() && onTxFailure) onTxFailure(st);
  // What a commit wrote is flushed before Update returns; the close only releases the handle.
  db.Close().IgnoreError();
  return st;
}

}  // namespace

Status DBKeyList(const std::string& name, std::vector<std::string>* keys) {
  keys->clear();
  std::string path;
  Status st = DBtoPath("", name, &path);
  if (!st.ok()) return st;
  std::vector<std::string> out;
  const auto list = [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket(kBucketDefault);
    if (b == nullptr) {
      LOG("ОШИБКА!!! БД \"{}\"; Коллекция \"{}\". Коллекция не найдена! \n", path, kBucketDefault);
      return BDBucketNotFound();
    }
    kv::Cursor c = b->Cursor();
    for (kv::Item it = c.First(); it; it = c.Next()) {
      std::string k;
      Status ks = DBKeyFromJson(std::string(*it.key), &k);
      if (!ks.ok()) {
        LOG("Предупреждение! Unmarshal: {} \n", ks.message());
        continue;
      }
      out.push_back(std::move(k));
    }
    return Status::OK();
  };
  st = BDTransaction(path, TxMode::View, OpenFailure::Log, list, [&](const Status& err) {
    LOG("ОШИБКА!!! Транзакция ({})", err.message());
    out.clear();
  });
  *keys = std::move(out);
  return st;
}

std::vector<std::string> NNList() {
  std::string path;
  // A failure is logged there and leaves no usable path: the load below then reports it.
  DBtoPath("", "NN", &path).IgnoreError();
  std::vector<std::string> keys;
  Status st = DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Key", std::nullopt, &keys, nullptr);
  std::vector<std::string> names;
  if (!st.ok()) {
    LOG("Предупреждение!  Не удалось загрузить:  PathFile = {}; \n", path);
    return names;
  }
  for (const std::string& k : keys) {
    std::string n;
    Status ks = DBKeyFromJson(k, &n);
    if (!ks.ok()) {
      LOG("Предупреждение! Unmarshal: {} \n", ks.message());
      LOG("               DB = {}; Key = {}  \n", path, "");
      return names;
    }
    names.push_back(std::move(n));
  }
  return names;
}

// ---- Raw operations ----

Status DBSavePackRaw(const std::string& path, const std::string& bucket, const std::vector<std::string>& keys,
                     const std::vector<std::string>& values, double fillPercent) {
  if (keys.size() != values.size()) {
    LOG("ОШИБКА!!! длина KeyPack ({}) не совпадает с ValuePack ({})", keys.size(), values.size());
    return Status::InvalidArgument("Invalid data");
  }
  Status st = BDCheckPath(path);
  if (!st.ok()) return st;
  const auto put = [&](kv::Tx& tx) -> Status {
    auto [b, err] = tx.CreateBucketIfNotExists(bucket);
    if (!err.ok() || b == nullptr) return BDBucketNotFound();
    if (fillPercent > 0) b->FillPercent = fillPercent;
    // The lists outlive the transaction: a year of candles is not copied once more.
    for (size_t i = 0; i < keys.size(); ++i) {
      Status ps = b->PutBorrowed(keys[i], values[i]);
      if (!ps.ok()) return ps;
    }
    return Status::OK();
  };
  return BDTransaction(path, TxMode::Update, OpenFailure::Log, put,
                       [](const Status& err) { LOG("ОШИБКА!!!   Транзакции: {} \n", err.message()); });
}

Status DBLoadPackRaw(const std::string& path, const std::string& bucket, const std::vector<std::string>& keys,
                     std::vector<std::string>* values) {
  values->clear();
  Status st = BDCheckPath(path);
  if (!st.ok()) return st;
  return BDTransaction(path, TxMode::View, OpenFailure::Quiet, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return BDBucketNotFound();
    for (const std::string& k : keys) {
      std::optional<std::string_view> v = b->Get(k);
      if (!v) return Status::NotFound("Key not found");
      values->emplace_back(*v);
    }
    return Status::OK();
  });
}

Status DBLoadIntervalRaw(const std::string& path, const std::string& bucket, const std::optional<std::string>& from,
                         const std::string& mode, const std::optional<std::string>& to,
                         std::vector<std::string>* keys, std::vector<std::string>* values) {
  if (keys) keys->clear();
  if (values) values->clear();
  const bool wantKey = mode == "Key" || mode == "Key-Value";
  const bool wantValue = mode == "Value" || mode == "Key-Value";
  if (!wantKey && !wantValue) return Status::InvalidArgument("Invalid data");
  if ((wantKey && keys == nullptr) || (wantValue && values == nullptr)) return Status::InvalidArgument("Invalid data");
  Status st = BDCheckPath(path);
  if (!st.ok()) return st;
  return BDTransaction(path, TxMode::View, OpenFailure::Log, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return BDBucketNotFound();
    const auto add = [&](std::optional<std::string_view> k, std::optional<std::string_view> v) {
      if (wantKey) keys->emplace_back(k.value_or(std::string_view()));
      if (wantValue) values->emplace_back(v.value_or(std::string_view()));
    };
    kv::Cursor c = b->Cursor();
    // The rows are tested from the top; "empty" means present with length 0.
    if (from && from->empty() && !to) {
      kv::Item it = c.First();
      add(it.key, it.value);  // one entry even on an empty bucket
      return Status::OK();
    }
    if (!from && to && to->empty()) {
      kv::Item it = c.Last();
      add(it.key, it.value);
      return Status::OK();
    }
    kv::Item it = from ? c.Seek(*from) : c.First();
    for (; it; it = c.Next()) {
      if (to && *it.key > std::string_view(*to)) break;
      add(it.key, it.value);
    }
    return Status::OK();
  });
}

Status DBDeleteKey(const std::string& path, const std::string& bucket, const std::string& key) {
  Status st = BDCheckPath(path);
  if (!st.ok()) return st;
  const auto del = [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) {
      LOG("ОШИБКА!!! DBDeleteKey: БД \"{}\"; Коллекция \"{}\". Коллекция не найдена! \n", path, bucket);
      return BDBucketNotFound();
    }
    Status ds = b->Delete(DBKeyJson(key));
    if (!ds.ok()) LOG("ОШИБКА!!!   Не удалось удалить ключ. {} \n", ds.message());
    return ds;
  };
  return BDTransaction(path, TxMode::Update, OpenFailure::Log, del,
                       [](const Status& err) { LOG("ОШИБКА!!! Транзакция ({})", err.message()); });
}

void InstallRecordStore() { SetRecordLoader(DBLoadJson); }

}  // namespace zentrova
