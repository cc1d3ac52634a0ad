#pragma once
// Process-wide values filled at start-up and read by many tasks: the in-memory exchange key
// pair, the symbol-rules table and the per-minute request-weight limit; and the two stored
// records start-up reads and writes. Each value sits behind a read/write lock of its own;
// the accessors take it only for the copy, and no accessor takes any other lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/SIStruct.h"
#include "app/Status.h"

namespace zentrova {

// The exchange key pair in memory: empty texts when none is entered.
struct APIKeysStruct {
  std::string APIKey;
  std::string SecretKey;
};

// A plain copy of a secret text for the moment it is needed (signing one request): its own
// buffer, never copied or moved, wiped when the holder goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Wipe(); }

  std::string_view view() const { return {bytes_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  // Overwrites the bytes (the optimiser may not drop it); the holder is then empty.
  void Wipe();

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

APIKeysStruct GetAPIKeys();
// The pair's parts on their own; the secret straight into a holder, with no other copy made.
std::string GetAPIKey();
SecretText GetAPISecret();
// True when both texts of the pair are entered; copies neither.
bool APIKeysPresent();
// The texts replaced are wiped from memory first.
void SetAPIKeys(const APIKeysStruct& keys);
void ClearAPIKeys();

// The exchange's key alphabet: a key or secret is 1 to kAPIKeyTextMax Latin letters and digits.
// Anything else (a line break would become a header of every signed request) is refused where
// a key enters the program.
inline constexpr std::size_t kAPIKeyTextMax = 64;
bool APIKeyTextValid(std::string_view text);

// Overwrites the text's bytes (the optimiser may not drop it) and empties it.
void WipeText(std::string* text);
void WipeAPIKeys(APIKeysStruct* keys);

// The symbol-rules table: absent until first filled, then never replaced for the run.
bool SymbolRulesPresent();
// A copy of the table, or nullopt while absent.
std::optional<SymbolRulesTable> GetSymbolRules();
// The rules of one symbol; false while the table is absent or has no such symbol.
bool GetSymbolRule(const std::string& symbol, SIStruct* out);
// The exchange's symbol rule, for every symbol from outside (the page, a stored record) before it
// reaches the price hub, a stream subscription, a REST query, a stored bot or a file name: 2 to
// 20 upper-case Latin letters and digits and, once the table is present, one of its pairs.
Status CheckQuerySymbol(const std::string& symbol);
// The shape alone (2 to 20 upper-case Latin letters and digits), for a stored pair that the
// exchange may since have dropped.
Status CheckSymbolShape(const std::string& symbol);
// Start-up fills it only while it is absent; two fills racing leave the later one's table.
void SetSymbolRules(const SymbolRulesTable& table);

// The per-minute request-weight limit; 0 = not yet received.
int GetRequestWeightMin();
void SetRequestWeightMin(int limit);

// Tests only: back to the start-up state (no keys, no table, limit 0).
void ResetAppStateForTest();

// Record "API" of database "ExchangeInformation": the rules of every symbol and the weight
// limit, fresh for 86400000 ms after LastUpdateTime by the exchange clock.
struct ExchangeInfoCache {
  int64_t LastUpdateTime = 0;  // Unix ms: the server time of the reply it was made from
  int RequestWeightMin = 0;
  SymbolRulesTable SI;
};

// Record "Key" of database "Account": the key pair as ciphertexts of app/Cipher.h's Encrypt.
struct StoredAPIKeys {
  Bytes APIKey;
  Bytes SecretKey;
};

ZENTROVA_RECORD(ExchangeInfoCache, LastUpdateTime, RequestWeightMin, SI);
ZENTROVA_RECORD(StoredAPIKeys, APIKey, SecretKey);

}  // namespace zentrova
