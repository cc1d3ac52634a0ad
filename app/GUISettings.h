#pragma once
// The page's settings: the JSON record "GUISettings" of database "User". Written whole by the
// "GUISettingsSave" handler; read at start-up (Online) and by the IP watch (CheckIP, IP).
// Plain value: each reader works on its own copy.

#include <string>
#include <vector>

#include "app/Record.h"

namespace zentrova {

struct GUISettingsStruct {
  std::string GUI_Theme;               // "bright", "gray" or "black"
  std::string OrderSymbol;             // pair of the Trade page's orders tab
  std::string ManualTradeSymbol;       // pair of manual trading
  std::vector<std::string> TopSymbol;  // pairs offered in every pair list
  bool Online = false;                 // connect to the exchange (true) or work offline
  std::string IP;                      // the public address the IP watch compares with
  bool CheckIP = false;                // the IP watch is on
  std::string L;                       // language of the page: "en" or "ru"
};
ZENTROVA_RECORD(GUISettingsStruct, GUI_Theme, OrderSymbol, ManualTradeSymbol, TopSymbol, Online, IP, CheckIP, L);

// The favourites are pairs of the exchange, which lists a few thousand.
inline constexpr size_t kGUIMaxFavourites = 10000;
ZENTROVA_MAX_ENTRIES(GUISettingsStruct, TopSymbol, kGUIMaxFavourites);

}  // namespace zentrova
