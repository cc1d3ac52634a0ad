// The GUI message catalogue byte for byte: each request and each message to the page encoded
// from a representative value and compared with the bytes its field list gives (field order,
// integer forms, floats as 0xcb, nil lists), then decoded back; and the request table.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BDPrice.h"

namespace zentrova {

namespace {

// ---- MessagePack by hand ----

std::string BE(uint64_t v, int bytes) {
  // The highest byte goes first, and the cast keeps the low eight bits of each shift. BE(300, 2)
  // gives 300 >> 8 = 1 and then 44, that is 01 2c.
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// Picks the shortest header for the length: one byte up to 31, d9 and one length byte up to 255,
// da and two bytes beyond. The text must stay below 65536 bytes. The length counts bytes, so a
// Cyrillic letter in UTF-8 counts as two.
std::string S(const std::string& s) {
  if (s.size() < 32) return std::string(1, static_cast<char>(0xa0 | s.size())) + s;
  if (s.size() < 256) return "\xd9" + BE(s.size(), 1) + s;
  return "\xda" + BE(s.size(), 2) + s;
}
std::string F(double d) {
  // The double's bits are copied into an integer, as reading them through a cast pointer would
  // break the aliasing rules. F(2000) becomes cb 40 9f 40 followed by five zero bytes.
  uint64_t u;
  std::memcpy(&u, &d, 8);
  // Appended, not "\xcb" + BE(...): g++ 12 warns falsely on a literal before a temporary.
  std::string out = "\xcb";
  return out += BE(u, 8);
}
// The nine-byte form, used whatever the size of the value: I64(5) is d3, seven zero bytes and 05.
// Fields that expect this form are pinned to it even when one byte would do.
std::string I64(int64_t v) {
  std::string out = "\xd3";
  return out += BE(static_cast<uint64_t>(v), 8);
}
std::string B(bool b) { return b ? "\xc3" : "\xc2"; }
// The mark of a value that is not set. It differs from an empty list, 90, and an empty map, 80,
// and the tests below rely on that difference.
const std::string kNil = "\xc0";
// The one-byte map header has room for 15 pairs at most; a larger n would spill into the type
// bits. The symbol rules record uses exactly 15, so one more field there needs another header
// form.
std::string M(size_t n) { return std::string(1, static_cast<char>(0x80 | n)); }
std::string A(size_t n) { return std::string(1, static_cast<char>(0x90 | n)); }
// The argument must lie between -32 and 127, or be the raw byte of such a value: Fix(0xff) yields
// the byte ff, which reads as -1.
std::string Fix(int v) { return std::string(1, static_cast<char>(v)); }  // positive or negative fixint
// Only the key is encoded here. The value must already be MessagePack bytes, so plain text has to
// pass through S first.
std::string K(const std::string& key, const std::string& value) { return S(key) + value; }

// Bytes are compared as hex so that a mismatch can be read in the test output. The loop takes them
// as unsigned char because a signed one above 7f would give a negative index into the digits.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
    h.push_back(' ');
  }
  return h;
}

template <typename T>
std::string Enc(const T& v) {
  std::string out;
  // A failure is recorded without stopping, since the stopping form cannot be used in a function
  // that returns a value. The caller then compares whatever bytes there are.
  EXPECT_TRUE(EncodeMsgpack(v, &out).ok());
  return out;
}

// Encodes v, compares with want, decodes back and encodes again to the same bytes.
template <typename T>
void Pin(const T& v, const std::string& want, const char* what) {
  SCOPED_TRACE(what);
  const std::string got = Enc(v);
  EXPECT_EQ(Hex(got), Hex(want));
  T back;
  ASSERT_TRUE(DecodeMsgpack(got, &back).ok());
  // The decoded value is judged by encoding it once more, so T needs a default constructor but no
  // comparison. A field that was written but not read back would fall to its default and change
  // these bytes, unless the sample holds that default.
  EXPECT_EQ(Hex(Enc(back)), Hex(got));
}

// The frame a page sends: "Type" first, then the request's fields as given.
std::string PageFrame(const std::string& type, size_t fields, const std::string& body) {
  // The fields argument counts the pairs in body without "Type", which is added here. It has to
  // match body exactly: with 3 the header is 84, and a wrong count would make the frame malformed.
  return M(fields + 1) + K("Type", S(type)) + body;
}

SIStruct SampleSI() {
  SIStruct si;
  si.Symbol = "ETHUSDT";
  si.StatusTRADING = true;
  si.BaseAsset = "ETH";
  si.BasePrecision = 8;
  si.QuoteAsset = "USDT";
  // At 200 the value no longer fits the one-byte form, so it is expected as cc c8, while the 8 in
  // BasePrecision stays one byte. Together they show that plain integers take their shortest form.
  si.QuotePrecision = 200;
  si.OrderTypesLIMIT = true;
  si.MinPrice = 0.01;
  si.TickSize = 0.01;
  si.MinQty = 0.0001;
  si.StepSize = 0.0001;
  si.MinNotional = 5;
  si.PermissionsSPOT = false;
  si.BaseCommissionPrecision = 8;
  si.QuoteCommissionPrecision = 0;
  return si;
}

std::string SampleSIBytes() {
  // The pairs follow the record's field list. Moving, adding or renaming a field there changes
  // these bytes, and the header count has to change with them.
  return M(15) + K("Symbol", S("ETHUSDT")) + K("StatusTRADING", B(true)) + K("BaseAsset", S("ETH")) +
         K("BasePrecision", Fix(8)) + K("QuoteAsset", S("USDT")) + K("QuotePrecision", "\xcc\xc8") +
         K("OrderTypesLIMIT", B(true)) + K("MinPrice", F(0.01)) + K("TickSize", F(0.01)) + K("MinQty", F(0.0001)) +
         K("StepSize", F(0.0001)) + K("MinNotional", F(5)) + K("PermissionsSPOT", B(false)) +
         K("BaseCommissionPrecision", Fix(8)) + K("QuoteCommissionPrecision", Fix(0));
}

OrderHistoryStruct SampleOrder() {
  // The numbers agree with each other: 0.25 executed at 1999.5 makes 499.875, and the commission
  // is a thousandth of 0.25. The encoding does not depend on it, and each amount is exact enough
  // to compare bit for bit.
  OrderHistoryStruct o;
  o.Symbol = "ETHUSDT";
  o.OrderID = 5;
  o.Price = 2000;
  o.PriceEnd = 1999.5;
  o.OrigQuantity = 0.5;
  o.ExecutedQuantity = 0.25;
  o.OrigQuoteOrderQty = 0;
  o.CummulativeQuoteQuantity = 499.875;
  o.Commission = 0.00025;
  o.CommissionAsset = "ETH";
  o.Status = "PARTIALLY_FILLED";
  o.Side = "BUY";
  o.Time = 1700000000000;
  o.UpdateTime = 0;
  return o;
}

std::string SampleOrderBytes() {
  // OrderID and both times use the nine-byte form, even for 5 and 0, and whole amounts such as
  // 2000 stay floats. A page that reads by type thus sees the same type for a field in each order.
  return M(14) + K("Symbol", S("ETHUSDT")) + K("OrderID", I64(5)) + K("Price", F(2000)) + K("PriceEnd", F(1999.5)) +
         K("OrigQuantity", F(0.5)) + K("ExecutedQuantity", F(0.25)) + K("OrigQuoteOrderQty", F(0)) +
         K("CummulativeQuoteQuantity", F(499.875)) + K("Commission", F(0.00025)) + K("CommissionAsset", S("ETH")) +
         K("Status", S("PARTIALLY_FILLED")) + K("Side", S("BUY")) + K("Time", I64(1700000000000)) +
         K("UpdateTime", I64(0));
}

}  // namespace

TEST(GUICatalogue, RequestTableHoldsEveryTypeOnceInItsOrder) {
  // The page's requests as the handlers enter them, numbered 1 to 38.
  const std::vector<std::string> order = {
      "GetApplicationVersion", "GUISettingsLoad", "GUISettingsSave", "DB_Manager", "GUIChartLoad",
      "GUIChartSave", "BotLoad", "BotSave", "BotStart", "BotReSession", "Price", "NNList", "NNListTraining",
      "NNLoad", "NNSave", "NNDelete", "NNClone", "NNClearTraining", "NNSetCreateDefault", "GeneratorInputData",
      "GeneratorOutputData", "NormalizationIn", "NormalizationOut", "NNStartTrain", "CancelProcess",
      "TestingTrainedNN", "ExchangeInformation", "Authorization", "AuthorizationDelete", "GetAPIKeyPermission",
      "\xd0\xa1onnectBinanceStatus", "UpdateAI", "UpdateOrderHistory", "CreateOrder", "OrderCancel",
      "GetExternalIP", "CheckExternalIP", "BeforeClose_R"};
  // Comparing whole lists checks order, number and spelling at once; a type entered twice or left
  // out would shift the rest.
  std::vector<std::string> table;
  for (const GUIRequest& r : kGUIRequests) table.emplace_back(r.type);
  EXPECT_EQ(table, order);
  // The handler map is global, so entries from elsewhere are removed first. The size check that
  // follows then speaks only of what the initialisation has entered.
  MessageHandlers.clear();
  InitializationWebsocketMessageHandleFunc();
  EXPECT_EQ(MessageHandlers.size(), order.size());
  for (const GUIRequest& r : kGUIRequests) {
    auto it = MessageHandlers.find(std::string(r.type));
    ASSERT_NE(it, MessageHandlers.end()) << r.type;
    // target() gives a null pointer unless the stored callable is exactly this kind of function
    // pointer. Handlers must therefore be registered as plain functions: wrapping one in a lambda
    // would make this line dereference null.
    EXPECT_EQ(*it->second.target<void (*)(const std::vector<uint8_t>&)>(), r.handler) << r.type;
  }
  // The link-status request begins with the Cyrillic С; the Latin C is no request.
  EXPECT_EQ(MessageHandlers.count("ConnectBinanceStatus"), 0u);
  MessageHandlers.clear();
}

TEST(GUICatalogue, MessagesOfSettingsChartsAndVersion) {
  // The expected version comes from the record's default value, so raising the version means
  // changing the number here as well.
  Pin(ApplicationVersionMsg{}, M(2) + K("Type", S("ApplicationVersion")) + K("ApplicationVersion", F(0.631)),
      "ApplicationVersion");

  GUIGetSettingsMsg gs;
  // The values are given by position, so the order of the fields in the settings record matters
  // both here and in the bytes.
  gs.GUISettings = {"gray", "ETHUSDT", "BTCUSDT", {"ETHUSDT", "BTCUSDT"}, true, "203.0.113.7", false, "en"};
  Pin(gs,
      M(2) + K("Type", S("GUI_GetSettings_R")) +
          K("GUISettings", M(8) + K("GUI_Theme", S("gray")) + K("OrderSymbol", S("ETHUSDT")) +
                               K("ManualTradeSymbol", S("BTCUSDT")) + K("TopSymbol", A(2) + S("ETHUSDT") + S("BTCUSDT")) +
                               K("Online", B(true)) + K("IP", S("203.0.113.7")) + K("CheckIP", B(false)) +
                               K("L", S("en"))),
      "GUI_GetSettings_R");

  GUIChartLoadMsg chart;
  // A table that was not set travels as nil and not as an empty map, and decoding must keep it
  // unset or the second encoding would differ.
  Pin(chart, M(2) + K("Type", S("GUIChartLoad_R")) + K("GUIChart", kNil), "GUIChartLoad_R nil");
  // The colours 255 and 0 are whole numbers but are still expected as floats, because the field's
  // type decides the form and not its value.
  chart.GUIChart = GUIChartTable{{"PriceETHUSDT", GUIChartStruct{true, "Kline", 255, 0, 12.5, 0.5}}};
  Pin(chart,
      M(2) + K("Type", S("GUIChartLoad_R")) +
          K("GUIChart", M(1) + S("PriceETHUSDT") +
                            (M(6) + K("Visible", B(true)) + K("Type", S("Kline")) + K("ColorR", F(255)) +
                             K("ColorG", F(0)) + K("ColorB", F(12.5)) + K("ColorA", F(0.5)))),
      "GUIChartLoad_R");

  // Only the first list is filled. The other two keep their keys and carry nil, so the map has
  // three pairs whatever is set.
  DBManagerData db;
  db.ListFile = std::vector<std::string>{"NN.db", "User.db"};
  Pin(InfoGUI{"InfoGUI", "DB_Manager", db},
      M(3) + K("Type", S("InfoGUI")) + K("ID", S("DB_Manager")) +
          K("Data", M(3) + K("ListFile", A(2) + S("NN.db") + S("User.db")) + K("ListKey1", kNil) + K("ListKey2", kNil)),
      "InfoGUI DB_Manager");
  // Data takes another shape for each ID: a record above, a bool here, a list of strings below.
  // Decoding has to keep the shape it finds, or the second encoding would not match.
  Pin(InfoGUI{"InfoGUI", "Authorization_R", true},
      M(3) + K("Type", S("InfoGUI")) + K("ID", S("Authorization_R")) + K("Data", B(true)), "InfoGUI Authorization_R");
  Pin(InfoGUI{"InfoGUI", "\xd0\xa1onnectBinanceStatus", false},
      M(3) + K("Type", S("InfoGUI")) + K("ID", S("\xd0\xa1onnectBinanceStatus")) + K("Data", B(false)),
      "InfoGUI СonnectBinanceStatus");
  Pin(InfoGUI{"InfoGUI", "NNListTraining", std::vector<std::string>{"a"}},
      M(3) + K("Type", S("InfoGUI")) + K("ID", S("NNListTraining")) + K("Data", A(1) + S("a")), "InfoGUI NNListTraining");
}

TEST(GUICatalogue, MessagesOfNNSetsAndCharts) {
  NNListMsg list;
  Pin(list, M(2) + K("Type", S("NNList_R")) + K("NNList", kNil), "NNList_R nil");
  list.NNList = std::vector<std::string>{"Set A", "B"};
  Pin(list, M(2) + K("Type", S("NNList_R")) + K("NNList", A(2) + S("Set A") + S("B")), "NNList_R");

  // Records of other folders travel inside as they declare them.
  NNLoad_R_Struct load;
  load.NNSet.Name = "n";
  // The expected bytes of the inner set come from the encoder itself, so this pins the envelope
  // around it and not the set's own field list.
  Pin(load, M(2) + K("Type", S("NNLoad_R")) + K("NNSet", Enc(load.NNSet)), "NNLoad_R");
  InputDataStatisticMsg in;
  in.NameNN = "n";
  Pin(in, M(3) + K("Type", S("InputDataStatistic")) + K("NameNN", S("n")) + K("StatisticIn", Enc(in.StatisticIn)),
      "InputDataStatistic");
  OutputDataStatisticMsg out;
  out.NameNN = "n";
  out.StatisticOut.NTS = 5;
  const std::string out_bytes = Enc(out.StatisticOut);
  // Since the inner bytes are built by the encoder, this search is what pins the form of NTS: the
  // key must be followed directly by the single byte 05. The nine-byte form would have d3 in that
  // place.
  EXPECT_NE(out_bytes.find(K("NTS", Fix(5))), std::string::npos) << "NTS is a plain integer";
  Pin(out, M(3) + K("Type", S("OutputDataStatistic")) + K("NameNN", S("n")) + K("StatisticOut", out_bytes),
      "OutputDataStatistic");

  // Data holds whole numbers, among them -1, and each must appear as a nine-byte float. As an
  // integer -1 would be the single byte ff.
  DataForChartStruct block{"DataForChart_R", "OrderPrice", "ETHUSDT", "", "ETHUSDT", "time", "Order", {1, 2000, -1}};
  Pin(block,
      M(8) + K("Type", S("DataForChart_R")) + K("Name1", S("OrderPrice")) + K("Name2", S("ETHUSDT")) +
          K("Name3", S("")) + K("Yunit", S("ETHUSDT")) + K("Xunit", S("time")) + K("Info", S("Order")) +
          K("Data", A(3) + F(1) + F(2000) + F(-1)),
      "DataForChart_R");

  Pin(BeforeCloseMsg{"BeforeClose", true, false},
      M(3) + K("Type", S("BeforeClose")) + K("Training", B(true)) + K("Trading", B(false)), "BeforeClose");
}

TEST(GUICatalogue, MessagesOfTheExchangeAccountAndOrders) {
  ExchangeInformationMsg ei;
  Pin(ei, M(2) + K("Type", S("ExchangeInformation_R")) + K("SI", kNil), "ExchangeInformation_R nil");
  // The symbol appears twice in the result, once as the map key and once as the record's own first
  // field.
  ei.SI = SymbolRulesTable{{"ETHUSDT", SampleSI()}};
  Pin(ei, M(2) + K("Type", S("ExchangeInformation_R")) + K("SI", M(1) + S("ETHUSDT") + SampleSIBytes()),
      "ExchangeInformation_R");

  UpdateAIMsg ai;
  ai.AI.MakerCommission = 0.001;
  ai.AI.TakerCommission = 0.001;
  ai.AI.CanTrade = true;
  ai.AI.CanDeposit = true;
  ai.AI.AccountType = "SPOT";
  ai.AI.UpdateTime = 1700000000000;
  // BalancesLocked is left alone and must come out as an empty map, not as nil; only BH and Error
  // in this message can be nil.
  ai.AI.BalancesFree = {{"USDT", 1000}};
  ai.AI.PermissionsSPOT = true;
  // These bytes are shared by the three checks below, so between them only BH and Error change.
  const std::string ai_bytes =
      M(13) + K("MakerCommission", F(0.001)) + K("TakerCommission", F(0.001)) + K("BuyerCommission", F(0)) +
      K("SellerCommission", F(0)) + K("CanTrade", B(true)) + K("CanWithdraw", B(false)) + K("CanDeposit", B(true)) +
      K("AccountType", S("SPOT")) + K("UpdateTime", I64(1700000000000)) + K("DownloadTime", I64(0)) +
      K("BalancesFree", M(1) + S("USDT") + F(1000)) + K("BalancesLocked", M(0)) + K("PermissionsSPOT", B(true));
  Pin(ai, M(4) + K("Type", S("UpdateAI")) + K("AI", ai_bytes) + K("BH", kNil) + K("Error", kNil), "UpdateAI without history");
  // One history entry with a free balance and no locked one. Its Time of 7 is expected in the
  // nine-byte form and the missing balances as an empty map.
  ai.BH = std::vector<BalanceHistoryStruct>{{Fixed64(7), {{"BTC", 0.5}}, {}}};
  const std::string bh_bytes = A(1) + M(3) + K("Time", I64(7)) + K("Free", M(1) + S("BTC") + F(0.5)) + K("Locked", M(0));
  Pin(ai, M(4) + K("Type", S("UpdateAI")) + K("AI", ai_bytes) + K("BH", bh_bytes) + K("Error", kNil), "UpdateAI");
  // A refusal can travel together with the account and its history, so an error does not replace
  // the data. Its empty Reason is sent as an empty string beside the text.
  ai.Error = AccountRefusal{"", "binance HTTP error: 400"};
  Pin(ai,
      M(4) + K("Type", S("UpdateAI")) + K("AI", ai_bytes) + K("BH", bh_bytes) +
          K("Error", M(2) + K("Reason", S("")) + K("Text", S("binance HTTP error: 400"))),
      "UpdateAI stored, with why");

  UpdateOrderHistoryMsg oh;
  Pin(oh, M(2) + K("Type", S("UpdateOrderHistory")) + K("OH", kNil), "UpdateOrderHistory nil");
  oh.OH = std::vector<OrderHistoryStruct>{SampleOrder()};
  Pin(oh, M(2) + K("Type", S("UpdateOrderHistory")) + K("OH", A(1) + SampleOrderBytes()), "UpdateOrderHistory");

  // The order id is text in this message, "5" rather than a number. The refused order below keeps
  // the key and sends nil, so the page can tell that there is no id.
  Pin(CreateOrderInfoMsg{"CreateOrderInfo", "Ордер создан. ID 5", "5"},
      M(3) + K("Type", S("CreateOrderInfo")) + K("Info", S("Ордер создан. ID 5")) + K("OrderID", S("5")), "CreateOrderInfo");
  Pin(CreateOrderInfoMsg{"CreateOrderInfo", "Не удалось создать ордер.", std::nullopt},
      M(3) + K("Type", S("CreateOrderInfo")) + K("Info", S("Не удалось создать ордер.")) + K("OrderID", kNil),
      "CreateOrderInfo refused");

  APIKeyPermissionMsg perm;
  // Given by position, with the creation time second. Three flags are next to each other after it,
  // so a swap of EnableReading with one of its neighbours shows here.
  perm.APIKeyPermission = {true, Fixed64(0), true, false, false};
  Pin(perm,
      M(2) + K("Type", S("APIKeyPermission")) +
          K("APIKeyPermission", M(5) + K("IPRestrict", B(true)) + K("CreateTime", I64(0)) +
                                    K("EnableReading", B(true)) + K("EnableSpotAndMarginTrading", B(false)) +
                                    K("EnableWithdrawals", B(false))),
      "APIKeyPermission");

  Pin(ExternalIPMsg{"ExternalIP", "Ошибка"}, M(2) + K("Type", S("ExternalIP")) + K("ExternalIP", S("Ошибка")),
      "ExternalIP");
}

TEST(GUICatalogue, RequestRecords) {
  // Request records hold no "Type", so the header counts only their own fields. The page puts
  // "Type" in front, which PageFrame imitates in the next test.
  GUISettingsSaveRequest gs;
  gs.GUISettings = {"black", "A", "B", {}, false, "", true, "ru"};
  // An empty TopSymbol is a list of length zero, 90, unlike the optional lists in the messages to
  // the page, which become nil when unset.
  Pin(gs,
      M(1) + K("GUISettings", M(8) + K("GUI_Theme", S("black")) + K("OrderSymbol", S("A")) +
                                  K("ManualTradeSymbol", S("B")) + K("TopSymbol", A(0)) + K("Online", B(false)) +
                                  K("IP", S("")) + K("CheckIP", B(true)) + K("L", S("ru"))),
      "GUISettingsSave");
  Pin(DBManagerRequest{"Copy", "User.db", "GUISettings", "NN.db"},
      M(4) + K("Action", S("Copy")) + K("SelectFile1", S("User.db")) + K("SelectKey1", S("GUISettings")) +
          K("SelectFile2", S("NN.db")),
      "DB_Manager");
  GUIChartSaveRequest chart;
  chart.GUIChart = GUIChartTable{{"x", GUIChartStruct{false, "Line", 1, 2, 3, 1}}};
  Pin(chart,
      M(1) + K("GUIChart", M(1) + S("x") +
                               (M(6) + K("Visible", B(false)) + K("Type", S("Line")) + K("ColorR", F(1)) +
                                K("ColorG", F(2)) + K("ColorB", F(3)) + K("ColorA", F(1)))),
      "GUIChartSave");
  BotSaveRequest bot;
  Pin(bot, M(1) + K("Bot", Enc(bot.Bot)), "BotSave");
  // Both times are zero and still take nine bytes each, as the fixed-width fields do everywhere.
  Pin(PriceRequest{"ETHUSDT", "SUBSCRIBE", Fixed64(0), Fixed64(0)},
      M(4) + K("Symbol", S("ETHUSDT")) + K("Action", S("SUBSCRIBE")) + K("StartTime", I64(0)) + K("EndTime", I64(0)),
      "Price");
  // One record serves several requests that carry only a name under "Name". Others use "NameNN"
  // for the same kind of value, so the two records cannot stand in for each other.
  Pin(NNNameRequest{"set"}, M(1) + K("Name", S("set")), "NNLoad, NNDelete, NNClone");
  NNSaveRequest save;
  save.OldName = "old";
  Pin(save, M(2) + K("OldName", S("old")) + K("NNSet", Enc(save.NNSet)), "NNSave");
  Pin(NNSetNameRequest{"set"}, M(1) + K("NameNN", S("set")), "requests of one set name");
  Pin(NNSetCreateDefaultRequest{"new"}, M(1) + K("NewName", S("new")), "NNSetCreateDefault");
  // SelectOutput is a plain integer and takes one byte for 5, while the OrderID of 5 in
  // OrderCancel takes nine.
  Pin(GeneratorOutputDataRequest{"set", 5}, M(2) + K("NameNN", S("set")) + K("SelectOutput", Fix(5)),
      "GeneratorOutputData");
  Pin(CancelProcessRequest{"TraineNNset"}, M(1) + K("NameProcess", S("TraineNNset")), "CancelProcess");
  Pin(AuthorizationRequest{"k", "s"}, M(2) + K("APIKey", S("k")) + K("SecretKey", S("s")), "Authorization");
  Pin(UpdateOrderHistoryRequest{"ETHUSDT"}, M(1) + K("Symbol", S("ETHUSDT")), "UpdateOrderHistory");
  // Price and quantity are sent as text, so the digits arrive as they were written, without
  // rounding through a float.
  Pin(CreateOrderRequest{"ETHUSDT", "BUY", "2000.5", "0.01"},
      M(4) + K("Symbol", S("ETHUSDT")) + K("Side", S("BUY")) + K("Price", S("2000.5")) + K("Quantity", S("0.01")),
      "CreateOrder");
  Pin(OrderCancelRequest{Fixed64(5), "ETHUSDT"}, M(2) + K("OrderID", I64(5)) + K("Symbol", S("ETHUSDT")), "OrderCancel");
  Pin(BeforeCloseReply{"Close"}, M(1) + K("CloseApp", S("Close")), "BeforeClose_R");
}

TEST(GUICatalogue, PageFramesDecodeByTheirRules) {
  // Integers in any form, "Type" and unknown keys skipped.
  OrderCancelRequest oc;
  // OrderID comes in one byte although the encoder writes nine. The unknown key holds a list, so
  // skipping it means passing over the whole nested value; stopping too early would leave the
  // reader out of step.
  ASSERT_TRUE(DecodeMsgpack(PageFrame("OrderCancel", 3, K("OrderID", Fix(7)) + K("Symbol", S("ETHUSDT")) +
                                                            K("Extra", A(1) + kNil)),
                            &oc)
                  .ok());
  EXPECT_EQ(oc.OrderID.value, 7);
  EXPECT_EQ(oc.Symbol, "ETHUSDT");
  PriceRequest pr;
  // StartTime is the single byte ff, which reads as -1. EndTime is cd 01 00, that is 1 * 256 + 0 =
  // 256; its length is given because the zero byte would otherwise end the literal early.
  ASSERT_TRUE(DecodeMsgpack(PageFrame("Price", 4, K("Symbol", S("BTCUSDT")) + K("Action", S("SUBSCRIBE")) +
                                                      K("StartTime", Fix(0xff)) + K("EndTime", std::string("\xcd\x01\x00", 3))),
                            &pr)
                  .ok());
  EXPECT_EQ(pr.StartTime.value, -1);
  EXPECT_EQ(pr.EndTime.value, 256);
  // A float in an integer field, or a text where a list stands, makes the frame unreadable.
  EXPECT_FALSE(DecodeMsgpack(PageFrame("OrderCancel", 1, K("OrderID", F(7))), &oc).ok());
  GeneratorOutputDataRequest go;
  EXPECT_FALSE(DecodeMsgpack(PageFrame("GeneratorOutputData", 1, K("SelectOutput", F(1))), &go).ok());
  GUISettingsSaveRequest gs;
  // The wrong type sits one level down, inside the settings record, and must still make the whole
  // frame fail.
  EXPECT_FALSE(DecodeMsgpack(PageFrame("GUISettingsSave", 1, K("GUISettings", M(1) + K("TopSymbol", S("x")))), &gs).ok());
  // A float field takes whole numbers sent as integers.
  GUIChartSaveRequest chart;
  // ColorR arrives as the integer 9 and the other fields are absent, which does not make the frame
  // unreadable.
  ASSERT_TRUE(DecodeMsgpack(PageFrame("GUIChartSave", 1, K("GUIChart", M(1) + S("s") + (M(1) + K("ColorR", Fix(9))))),
                            &chart)
                  .ok());
  // The table is optional, so it is checked before it is dereferenced.
  ASSERT_TRUE(chart.GUIChart);
  EXPECT_EQ(chart.GUIChart->at("s").ColorR, 9.0);
}

}  // namespace zentrova
