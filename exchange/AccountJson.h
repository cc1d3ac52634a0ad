#pragma once
// The exchange's JSON form of the signed replies (its own keys), shared by the signed client and
// the stored order and trade lists of database "Account". Reading is lenient, as for a reply: a
// key that is absent or of another type keeps the field's zero value. Writing puts the keys in
// the order of the record's fields.

#include <nlohmann/json.hpp>

#include "exchange/Account.h"

namespace zentrova::account_json {

void Decode(const nlohmann::json& o, AccountStruct* a);
void Decode(const nlohmann::json& o, APIKeyPermissionStruct* p);
void Decode(const nlohmann::json& o, OrderNewStruct* n);
void Decode(const nlohmann::json& o, OrderCancelStruct* c);
void Decode(const nlohmann::json& o, OrderIdStruct* d);
void Decode(const nlohmann::json& o, OrderAllStruct* d);
void Decode(const nlohmann::json& o, OrderFillStruct* f);

nlohmann::ordered_json Encode(const OrderAllStruct& d);
nlohmann::ordered_json Encode(const OrderFillStruct& f);

}  // namespace zentrova::account_json
