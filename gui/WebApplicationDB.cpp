// "DB_Manager": copy a record between database files, delete one and compact the file, list
// the files and their keys.
//
// A file name from the page is taken only when it is one the "db" folder lists as a plain
// database file right now, and its path is built from that listed name alone: a path, "..",
// a link or another extension is refused before any file is opened.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/Files.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "training/NN.h"

namespace zentrova {

namespace {

// The database files the manager works on: those GetDBFiles lists that are regular files
// themselves, not links to one.
Status ManagedDBFiles(std::vector<std::string>* names) {
  std::vector<std::string> listed;
  Status st = GetDBFiles(&listed);
  names->clear();
  for (auto& n : listed) {
    std::error_code ec;
    if (std::filesystem::symlink_status(std::filesystem::path("db") / n, ec).type() ==
        std::filesystem::file_type::regular)
      names->push_back(std::move(n));
  }
  return st;
}

// The name without its extension (from the last "." after the last "/" or "\").
std::string BaseName(const std::string& file) {
  const size_t dot = file.rfind('.');
  const size_t sep = file.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return file;
  return file.substr(0, dot);
}

// The keys of a listed database file, decoded as texts, in stored order; keys that are not
// JSON texts are skipped with a log line.
Status FileKeys(const std::string& file, std::vector<std::string>* keys) {
  std::vector<std::string> stored;
  Status st = DBLoadIntervalRaw("db/" + file, kBucketDefault, std::nullopt, "Key", std::nullopt, &stored, nullptr);
  keys->clear();
  // A listed file that holds no record yet (no records bucket) has no keys; that is no error.
  if (st.IsNotFound()) return Status::OK();
  if (!st.ok()) return st;
  for (const auto& s : stored) {
    std::string k;
    Status ks = DBKeyFromJson(s, &k);
    if (!ks.ok()) {
      LOG("Предупреждение! Unmarshal: {} \n", ks.message());
      continue;
    }
    keys->push_back(std::move(k));
  }
  return Status::OK();
}

}  // namespace

void HandleDBManager(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Управление данными");
  DBManagerRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирования.")) return;

  std::vector<std::string> files;
  ManagedDBFiles(&files).IgnoreError();  // a failed listing leaves no file to accept
  for (const std::string* f : {&req.SelectFile1, &req.SelectFile2}) {
    if (!f->empty() && std::find(files.begin(), files.end(), *f) == files.end()) {
      LOG("ОШИБКА!!! Файл базы данных не из списка: {}", LogBodyText(*f));
      return;
    }
  }
  const std::string& f1 = req.SelectFile1;
  const std::string& f2 = req.SelectFile2;
  const std::string path1 = "db/" + f1, path2 = "db/" + f2;

  DBManagerData data;
  const bool known = req.Action == "Copy" || req.Action == "Delete" || req.Action == "Update";
  if (req.Action == "Copy") {
    if (f1.empty() || f2.empty() || req.SelectKey1.empty()) {
      LOG("ОШИБКА!!! Не указаны параметры копирования");
      return;
    }
    // A set copied into the sets' database enters under that name. Refused like every failed
    // copy here: the panel's own answer carries only its lists.
    if (BaseName(f2) == "NN") {
      Status named = CheckNNSetName(req.SelectKey1);
      if (!named.ok()) {
        LOG("ОШИБКА!!! {}: {}", LogBodyText(req.SelectKey1), named.message());
        return;
      }
    }
    std::string key;
    Status st = DBKeyJsonExact(req.SelectKey1, &key);
    if (!st.ok()) {
      LOG("ОШИБКА!!! Кодирование ключа: {}", st.message());
      return;
    }
    std::vector<std::string> values;
    st = DBLoadPackRaw(path1, kBucketDefault, {key}, &values);
    if (st.ok() && values.empty()) st = Status::NotFound("Key not found");
    if (!st.ok()) {
      LOG("ОШИБКА!!!  {}", st.message());
      return;
    }
    st = DBSavePackRaw(path2, kBucketDefault, {key}, {values[0]});
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    if (BaseName(f2) == "NN") RunGUIHandler("NNList");
  } else if (req.Action == "Delete") {
    if (f1.empty()) {
      LOG("ОШИБКА!!! Не указаны параметры удаления");
    } else {
      DBDeleteKey(path1, kBucketDefault, req.SelectKey1).IgnoreError();  // its failure is logged by the store
      if (BaseName(f1) == "NN") RunGUIHandler("NNList");
      Defragmentation(path1).IgnoreError();  // its failure is logged by the compaction
    }
  }
  if (known) {
    std::vector<std::string> list;
    if (ManagedDBFiles(&list).ok())
      data.ListFile = std::move(list);
    else
      LOG("ОШИБКА!!!");
    if (!f1.empty()) {
      std::vector<std::string> keys;
      if (FileKeys(f1, &keys).ok())
        data.ListKey1 = std::move(keys);
      else
        LOG("ОШИБКА!!!");
    }
    if (!f2.empty()) {
      std::vector<std::string> keys;
      if (FileKeys(f2, &keys).ok())
        data.ListKey2 = std::move(keys);
      else
        LOG("ОШИБКА!!!");
    }
  }
  SendInfoGUI("DB_Manager", data);
}

}  // namespace zentrova
