// The record databases this run could not open or read, and a folder it cannot write.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "app/Mutex.h"
#include "storage/BD.h"
#include "storage/BDFile.h"

namespace zentrova {

namespace {

bool Holds(const std::string& text, int err) { return text.find(::strerror(err)) != std::string::npos; }

struct Troubles {
  Mutex mu;  // taken alone; the hook runs after it is released
  std::vector<DBTrouble> list GUARDED_BY(mu);
  std::function<void()> hook GUARDED_BY(mu);
  std::atomic<bool> any{false};  // whether list holds an entry: the common case takes no lock
};

Troubles& TheTroubles() {
  static Troubles* t = new Troubles();  // never destroyed: storage calls may run while the process ends
  return *t;
}

// Sets or clears the entry of file; runs the hook when the list changed.
void Note(const std::string& file, const std::string& reason, const std::string& text) {
  Troubles& t = TheTroubles();
  std::function<void()> hook;
  {
    MutexLock lock(t.mu);
    auto it = std::find_if(t.list.begin(), t.list.end(), [&](const DBTrouble& d) { return d.File == file; });
    if (reason.empty()) {
      if (it == t.list.end()) return;
      t.list.erase(it);
    } else if (it != t.list.end()) {
      if (it->Reason == reason) return;  // the same trouble again: the page knows it
      it->Reason = reason, it->Text = text;
    } else {
      t.list.push_back(DBTrouble{file, reason, text});
    }
    t.any = !t.list.empty();
    hook = t.hook;
  }
  if (hook) hook();
}

// "db/" + a record database's name + ".db": the files the page reads its records from.
bool RecordFile(const std::string& path) {
  if (path.rfind("db/", 0) != 0 || path.size() < 7 || path.compare(path.size() - 3, 3, ".db") != 0) return false;
  return DBIsRecordName(path.substr(3, path.size() - 6));
}

}  // namespace

const char* DBStoreFailureReason(const Status& st) {
  const std::string& m = st.message();
  if (Holds(m, ENOSPC) || Holds(m, EDQUOT)) return "NoSpace";
  if (Holds(m, EROFS) || Holds(m, EACCES) || Holds(m, EPERM) || m == "database is in read-only mode") return "ReadOnly";
  return "Store";
}

bool BDReadOnlyFailure(const Status& st) { return std::string_view(DBStoreFailureReason(st)) == "ReadOnly"; }

void BDNoteOpened(const std::string& path, bool readOnly) {
  if (readOnly) Note("db/", "ReadOnly", "");
  if (!TheTroubles().any.load() || !RecordFile(path)) return;
  Note(path, "", "");
  if (!readOnly) Note("db/", "", "");  // written to again
}

void BDNoteFailure(const std::string& path, const Status& st, bool opening) {
  if (st.ok() || !RecordFile(path)) return;
  const std::string reason = DBStoreFailureReason(st);
  if (reason == "ReadOnly") return Note("db/", "ReadOnly", "");
  if (reason == "NoSpace") return;  // the file is whole; its save is answered where it was asked for
  if (st.code() == Status::Code::kCorruption) return Note(path, "Damaged", st.message());
  // Inside a transaction only damage counts: a missing bucket or key is an answer, not a fault.
  if (opening && !st.IsNotFound()) Note(path, "Unreadable", st.message());
}

std::vector<DBTrouble> DBTroubles() {
  Troubles& t = TheTroubles();
  MutexLock lock(t.mu);
  return t.list;
}

void SetDBTroubleHook(std::function<void()> hook) {
  Troubles& t = TheTroubles();
  MutexLock lock(t.mu);
  t.hook = std::move(hook);
}

}  // namespace zentrova
