#pragma once
// The storage layer: the only road to the database files under "db/" of the working folder.
//
// Record store: one record as JSON under a database name and a text key (DBSave, DBLoad),
// with the key lists of a record database (DBKeyList, NNList). Raw operations on byte keys
// and byte values of any database file (DBSavePackRaw, DBLoadPackRaw, DBLoadIntervalRaw,
// DBDeleteKey), the path of a database file (DBtoPath) and compaction (Defragmentation).
//
// Every operation opens its file, runs exactly one transaction and closes the file again;
// no handle stays open between calls. The engine's lock file beside each database (path +
// ".lock") makes operations on one file run one after another, across threads and
// processes. DBMutex is held shared by every operation for its whole run and exclusively
// by Defragmentation, so a compaction waits for running operations and they wait for it.
// Never call an operation of this header while holding DBMutex yourself.
//
// Names that become paths (database names, symbols, training-set names) are checked before
// any path is built; a refused name touches no file. Below "db" no symbolic link is followed,
// neither a folder's nor a file's: the operation fails with a log line. Database and lock files
// are created (and an older run's are made) readable and writable by their owner alone.
//
// All functions are safe to call from any thread. Result lists hold copies that outlive
// the call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Record.h"
#include "app/Status.h"
#include "storage/BDMutex.h"

namespace zentrova {

// The one bucket of every database file.
inline constexpr const char* kBucketDefault = "BucketDefault";

// Program-wide lock around database files; also guards TrainingNNList (changed only under
// the exclusive lock, read under the shared one).
extern BDRWMutex DBMutex;

// Names of the NN sets whose training run is working. Guarded by DBMutex.
extern std::vector<std::string> TrainingNNList;

// The record databases of the program ("User", "Account", "ExchangeInformation", "Bot", "NN").
bool DBIsRecordName(const std::string& name);

// Refuses a name before it becomes part of a path: kind "" takes a record database name,
// "Price" a symbol (^[A-Z0-9]{2,20}$), "DataTrain" a training-set name (64 lower-case hex
// digits); any other kind is refused.
Status DBCheckName(const std::string& kind, const std::string& name);

// *path = "db/" + kind + "/" + name + ".db" ("db/" + name + ".db" for an empty kind). Creates
// the folder (and its parents, mode 0750) when missing. A refused name, a failed folder
// creation or a folder below "db" that is a symbolic link (logged, never followed) leaves *path
// empty.
Status DBtoPath(const std::string& kind, const std::string& name, std::string* path);

// The stored form of a record-store key: its JSON text, quotes included, HTML-safe
// ("<", ">", "&" as \u003c, \u003e, \u0026; bytes outside valid UTF-8 as \ufffd).
std::string DBKeyJson(const std::string& key);
// The same, for a key that must be stored as it is: fails (and *stored is left empty) when the
// key holds bytes outside valid UTF-8, which the form above would replace.
Status DBKeyJsonExact(const std::string& key, std::string* stored);

// Reads a stored key back as a text; fails when it is not the JSON text of a string.
Status DBKeyFromJson(const std::string& stored, std::string* key);

// Record store, raw JSON form: *json is the value stored under key in record database name.
Status DBSaveJson(const std::string& name, const std::string& key, const std::string& json);
Status DBLoadJson(const std::string& name, const std::string& key, std::string* json);

// Logs the two lines of a stored value that does not decode.
void DBLogDecodeFailure(const std::string& name, const std::string& key, const Status& err);

// Stores value (a record of app/Record.h) as JSON under key in record database name,
// creating or replacing it. A record holding NaN or an infinity is refused with a log line.
template <typename T>
Status DBSave(const std::string& name, const std::string& key, const T& value) {
  std::string json;
  Status st = EncodeJson(value, &json);
  if (!st.ok()) {
    LOG("Предупреждение! Marshal: {} \n", st.message());
    return st;
  }
  return DBSaveJson(name, key, json);
}

// Loads the record stored under key into *dest, field by field: fields the stored JSON does
// not name keep their values; a field of the wrong kind is left and the others are filled.
// Errors: the open's, "Bucket not found", "Key not found", or the decoder's.
template <typename T>
Status DBLoad(const std::string& name, const std::string& key, T* dest) {
  std::string json;
  Status st = DBLoadJson(name, key, &json);
  if (!st.ok()) return st;
  st = DecodeJson(std::string_view(json), dest);
  if (!st.ok()) DBLogDecodeFailure(name, key, st);
  return st;
}

// The keys of record database name, decoded as texts, in ascending stored order. Keys that
// are not JSON texts are skipped with a log line.
Status DBKeyList(const std::string& name, std::vector<std::string>* keys);

// Names of the stored NN sets (every key of db/NN.db, auto-saved copies included). Empty on
// failure; stops at the first key that is not a JSON text.
std::vector<std::string> NNList();

// How full a page of a store written in key order (candles, training rows) is before the next
// one begins; a general store keeps the engine's half, which leaves room for keys that arrive
// between. Compaction fills its copies the same way.
inline constexpr double kBDFillKeyOrder = 0.9;

// Stores the pairs in one write transaction, creating the bucket when missing; a later pair
// with an earlier key wins. Lists of different lengths: "Invalid data", nothing opened.
// fillPercent: the bucket's fill for the pages this transaction splits; 0 keeps the engine's.
Status DBSavePackRaw(const std::string& path, const std::string& bucket, const std::vector<std::string>& keys,
                     const std::vector<std::string>& values, double fillPercent = 0);

// The values of keys, in order; stops at the first missing key with "Key not found",
// returning the values found before it.
Status DBLoadPackRaw(const std::string& path, const std::string& bucket, const std::vector<std::string>& keys,
                     std::vector<std::string>* values);

// Selects pairs in ascending key order, by the first matching row ("empty" = present, length 0):
//   from empty, to absent: the first pair only;  from absent, to empty: the last pair only
//   (both add one empty entry on an empty bucket);  both absent: every pair;  otherwise from
//   the first key >= from (or the first key) while key <= to (or to the end).
// mode "Key" fills *keys, "Value" *values, "Key-Value" both; any other mode is refused with
// "Invalid data". An output the mode does not fill may be nullptr.
Status DBLoadIntervalRaw(const std::string& path, const std::string& bucket, const std::optional<std::string>& from,
                         const std::string& mode, const std::optional<std::string>& to,
                         std::vector<std::string>* keys, std::vector<std::string>* values);

// Deletes the text key (stored as its JSON text) from the bucket; an absent key succeeds.
Status DBDeleteKey(const std::string& path, const std::string& bucket, const std::string& key);

// Rewrites a database file compactly (pages filled to 90 %). The compacted copy is written
// to path + ".compact", flushed, and renamed over the file, so a crash at any point leaves
// either the old or the new file whole at path. Holds DBMutex exclusively.
Status Defragmentation(const std::string& path);

// Why a write failed, in the words the page has for it: "NoSpace" (the disk is full),
// "ReadOnly" (the file or its folder cannot be written), "Store" (any other failure).
const char* DBStoreFailureReason(const Status& st);

// A save the disk refused, as the page is told it: the store's line and its reason above. An
// empty Text where it speaks of a record that is stored again.
struct DBStoreFailure {
  std::string Text;
  std::string Reason;
};
ZENTROVA_RECORD(DBStoreFailure, Text, Reason);

// A record database (directly in "db/") that could not be opened or read in this run: it is
// left as it is, and what it held is missed (the readers take their defaults). Reason
// "Damaged" (its pages do not check), "Unreadable" (anything else: a folder in its place, a
// read error); File "db/" with Reason "ReadOnly" when the folder cannot be written: its files
// are then opened for reading only and every save fails. An entry goes when its file opens
// and reads again.
struct DBTrouble {
  std::string File;
  std::string Reason;
  std::string Text;
};
ZENTROVA_RECORD(DBTrouble, File, Reason, Text);
std::vector<DBTrouble> DBTroubles();
// Called whenever the list above changes, on the thread of the operation that changed it (DBMutex
// held shared); the hook must not call an operation of this header.
void SetDBTroubleHook(std::function<void()> hook);

// Installs the raw JSON loader of app/RecordStore.h. Called first at start-up.
void InstallRecordStore();

// One program per working folder: takes the lock of "db/" (the file kWorkingFolderLock, made
// with the folder when missing) for the rest of the process and writes this process's id into
// it. The system lets the lock go when the process ends, however it ends, so a killed program
// never keeps the next one out. AlreadyExists when another process holds it: *holder is the id
// that process wrote (empty when it wrote none yet). Any other error: the lock could not be
// taken at all. Call once, before any database is opened.
inline constexpr const char* kWorkingFolderLock = "db/Zentrova.lock";
Status HoldWorkingFolder(std::string* holder);

}  // namespace zentrova
