/*
 * Routes record reads through one process-wide, replaceable loader kept behind a mutex, and writes
 * the two log lines for a stored value that fails to decode.
 */
#include "app/RecordStore.h"

#include <memory>
#include <mutex>

#include "app/Log.h"

namespace zentrova {

namespace {

std::mutex loader_mu;
// Held by shared_ptr so a load in flight keeps its loader alive across a swap.
std::shared_ptr<const RecordLoadFn> loader;

}  // namespace

void SetRecordLoader(RecordLoadFn fn) {
  auto next = fn ? std::make_shared<const RecordLoadFn>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> lock(loader_mu);
  loader = std::move(next);
}

Status LoadRecordJson(const std::string& db, const std::string& key, std::string* json) {
  std::shared_ptr<const RecordLoadFn> fn;
  {
    // The lock covers only the pointer copy: a slow load does not hold up others, and a loader may
    // itself call SetRecordLoader without deadlock.
    std::lock_guard<std::mutex> lock(loader_mu);
    fn = loader;
  }
  if (!fn) return Status::NotFound("Key not found");
  return (*fn)(db, key, json);
}

void LogRecordDecodeFailure(const std::string& db, const std::string& key, const Status& err) {
  LOG("Предупреждение! DBLoad: Unmarshal: {} \n", err.message());
  LOG("               DB = {}; Key = {}  \n", "db/" + db + ".db", key);
}

}  // namespace zentrova
