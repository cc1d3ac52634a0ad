#include "exchange/PriceHub.h"

#include "exchange/Streams.h"

PriceHubStruct PriceHub;

void PriceHubStruct::Init() {
  std::unique_lock lock(m);
  Price.clear();
  Readers.clear();
}

void PriceHubStruct::Start() {}
void PriceHubStruct::PauseSet(bool p) { std::unique_lock lock(m); Pause = p; }
bool PriceHubStruct::PauseStatus() { std::shared_lock lock(m); return Pause; }
Status PriceHubStruct::CurrentPrice(const std::string&, BDPriceStruct*) { return Status::NotFound("No Symbol"); }
bool PriceHubStruct::CurrentPriceForReader(const std::string&, const std::string&, BDPriceStruct* out) {
  *out = BDPriceStruct{};
  return false;
}
Status PriceHubStruct::CopyPrice(const std::string&, std::vector<BDPriceStruct>*) { return Status::NotFound("No data"); }
Status PriceHubStruct::ReferencePrice(const std::string&, const std::vector<BDPriceStruct>** out) {
  *out = nullptr;
  return Status::NotFound("No data");
}
Status PriceHubStruct::UpdateCurrentPrice(const std::string&, const BDPriceStruct&) { return Status::NotFound("No Symbol"); }
void PriceHubStruct::AddReader(const std::string&, const std::string&) {}
void PriceHubStruct::DeleteReader(const std::string&, const std::string&) {}
void PriceHubStruct::СonnectBinanceСhanged(bool) {}

bool AutoUpdatePrice(const std::string&, const std::string&, const std::string&) { return false; }
