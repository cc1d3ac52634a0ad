// Record-store keys: the JSON text of the key string, HTML-safe.

#include <nlohmann/json.hpp>

#include "app/Json.h"
#include "app/Record.h"
#include "storage/BD.h"

namespace zentrova {

std::string DBKeyJson(const std::string& key) { return JsonQuoteKey(key); }

Status DBKeyJsonExact(const std::string& key, std::string* stored) {
  stored->clear();
  try {
    // The strict encoder refuses what the replacing one would change.
    nlohmann::json(key).dump();
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidArgument(e.what());
  }
  *stored = DBKeyJson(key);
  return Status::OK();
}

Status DBKeyFromJson(const std::string& stored, std::string* key) {
  nlohmann::json j;
  Status st = ParseJson(stored, &j);
  if (!st.ok()) return st;
  if (!j.is_string()) return Status::Corruption("json: key is a " + std::string(j.type_name()) + ", not a text");
  *key = j.get<std::string>();
  return Status::OK();
}

}  // namespace zentrova
