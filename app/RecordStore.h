#pragma once
// Read access to the JSON record store for the tools of app/, which sit below the storage
// layer. The storage layer installs the loader at start-up (InstallRecordStore, called first);
// until then every load answers NotFound("Key not found").
//
// Safe to call from any thread. SetRecordLoader is meant for start-up (and tests); a load
// running at the moment of the swap finishes with the loader it started with.

#include <functional>
#include <string>

#include "app/Status.h"

namespace zentrova {

// Fills *json with the stored JSON text of key in record database db.
using RecordLoadFn = std::function<Status(const std::string& db, const std::string& key, std::string* json)>;

// Installs the loader (an empty function uninstalls it).
void SetRecordLoader(RecordLoadFn loader);

// The JSON text of key in record database db, through the installed loader.
Status LoadRecordJson(const std::string& db, const std::string& key, std::string* json);

// The record store's two log lines for a stored value of key in db that does not decode into
// its record (err: the decoder's error).
void LogRecordDecodeFailure(const std::string& db, const std::string& key, const Status& err);

}  // namespace zentrova
