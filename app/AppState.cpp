/*
 * Keeps the exchange keys, the symbol rules and the weight limit for the whole process. Readers
 * get copies made under a shared lock, so nothing they hold changes when a setter later replaces
 * the value under the exclusive lock. Two calls in a row may therefore see different states. Key
 * texts are overwritten before their memory is reused, and symbols pass a shape test that needs no
 * lock before the table is consulted.
 */
#include "app/AppState.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/Log.h"

namespace zentrova {

namespace {

// Never destroyed: tasks may read them while the process ends.
struct KeysState {
  std::shared_mutex mu;
  APIKeysStruct keys;
};
struct RulesState {
  std::shared_mutex mu;
  std::optional<SymbolRulesTable> table;
};
struct WeightState {
  std::shared_mutex mu;
  int limit = 0;
};

KeysState& Keys() {
  // Initialisation of a local static is thread-safe, so the first callers may race here and still
  // share one object.
  static KeysState* s = new KeysState();
  return *s;
}
RulesState& Rules() {
  static RulesState* s = new RulesState();
  return *s;
}
WeightState& Weight() {
  static WeightState* s = new WeightState();
  return *s;
}

}  // namespace

SecretText::SecretText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
}

void SecretText::Wipe() {
  if (size_ > 0) OPENSSL_cleanse(bytes_.get(), size_);
  // With the size at zero, the destructor's own call after an explicit wipe does nothing.
  size_ = 0;
}

std::string GetAPIKey() {
  std::shared_lock lock(Keys().mu);
  return Keys().keys.APIKey;
}

SecretText GetAPISecret() {
  std::shared_lock lock(Keys().mu);
  // The holder is built directly in the caller's storage, which is why a type that can't be copied
  // or moved can be returned.
  return SecretText(Keys().keys.SecretKey);
}

bool APIKeysPresent() {
  std::shared_lock lock(Keys().mu);
  return !Keys().keys.APIKey.empty() && !Keys().keys.SecretKey.empty();
}

APIKeysStruct GetAPIKeys() {
  std::shared_lock lock(Keys().mu);
  return Keys().keys;
}

void SetAPIKeys(const APIKeysStruct& keys) {
  std::unique_lock lock(Keys().mu);
  // Wiping must come first: the assignment may free the old buffer with its bytes still in it.
  WipeAPIKeys(&Keys().keys);
  Keys().keys = keys;
}

bool APIKeyTextValid(std::string_view text) {
  if (text.empty() || text.size() > kAPIKeyTextMax) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Growing to capacity() doesn't reallocate, so the same buffer is overwritten: 10 characters in a
// 30-byte buffer wipe all 30.
void WipeText(std::string* text) {
  // The whole buffer: a shorter text may have followed a longer one in it.
  text->resize(text->capacity());
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

void WipeAPIKeys(APIKeysStruct* keys) {
  WipeText(&keys->APIKey);
  WipeText(&keys->SecretKey);
}

void ClearAPIKeys() { SetAPIKeys(APIKeysStruct{}); }

bool SymbolRulesPresent() {
  std::shared_lock lock(Rules().mu);
  return Rules().table.has_value();
}

std::optional<SymbolRulesTable> GetSymbolRules() {
  std::shared_lock lock(Rules().mu);
  return Rules().table;
}

bool GetSymbolRule(const std::string& symbol, SIStruct* out) {
  std::shared_lock lock(Rules().mu);
  if (!Rules().table) return false;
  auto it = Rules().table->find(symbol);
  // On false, *out keeps what the caller had in it.
  if (it == Rules().table->end()) return false;
  *out = it->second;
  return true;
}

Status CheckSymbolShape(const std::string& symbol) {
  const bool shape = symbol.size() >= 2 && symbol.size() <= 20 &&
                     std::all_of(symbol.begin(), symbol.end(),
                                 [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  if (!shape) return Status::InvalidArgument(fmt::format("invalid symbol \"{}\"", LogBodyText(symbol)));
  return Status::OK();
}

Status CheckQuerySymbol(const std::string& symbol) {
  if (Status st = CheckSymbolShape(symbol); !st.ok()) return st;
  std::shared_lock lock(Rules().mu);
  // While the table is absent, the shape alone decides.
  if (Rules().table && !Rules().table->contains(symbol))
    return Status::InvalidArgument(fmt::format("unknown symbol \"{}\"", symbol));
  return Status::OK();
}

void SetSymbolRules(const SymbolRulesTable& table) {
  std::unique_lock lock(Rules().mu);
  Rules().table = table;
}

int GetRequestWeightMin() {
  std::shared_lock lock(Weight().mu);
  return Weight().limit;
}

void SetRequestWeightMin(int limit) {
  std::unique_lock lock(Weight().mu);
  Weight().limit = limit;
}

// The locks are taken one after another, so a concurrent reader could see a half-reset state.
void ResetAppStateForTest() {
  ClearAPIKeys();
  {
    std::unique_lock lock(Rules().mu);
    Rules().table.reset();
  }
  SetRequestWeightMin(0);
}

}  // namespace zentrova
