// Record-store keys: the JSON text of the key string, HTML-safe.

#include <nlohmann/json.hpp>

#include "app/Record.h"
#include "storage/BD.h"

std::string DBKeyJson(const std::string& key) { return JsonQuoteKey(key); }

Status DBKeyFromJson(const std::string& stored, std::string* key) {
  try {
    nlohmann::json j = nlohmann::json::parse(stored);
    if (!j.is_string()) return Status::Corruption("json: key is a " + std::string(j.type_name()) + ", not a text");
    *key = j.get<std::string>();
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Corruption(e.what());
  }
}
