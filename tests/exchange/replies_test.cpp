// The exchange's replies as the program reads them (every member under its own key; in the
// rows of the lists, members of another kind, unknown members and list entries of another kind
// left out; a record reply with a value of another kind fails), and the stored order and trade
// tables byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "storage/BD.h"
#include "tests/exchange/adapter_fixture.h"

namespace zentrova {

namespace {

// Fixture for the reply tests: a test first sets a canned reply with Reply, then calls the
// program's own function for that request, and checks the struct it filled or, through Stored, the
// JSON text left in the record store.
class Replies : public SignedApiTest {
 protected:
  // The body is captured by copy because the handler runs later, when a request comes in. It
  // ignores the request's parameters, so whatever symbol or order number a test asks for, it gets
  // this same text.
  void Reply(const char* method, const char* path, std::string body) {
    ex_.server().Route(method, path, [body](const FakeRequest&) {
      FakeResponse r;
      r.body = body;
      return r;
    });
  }
  // Returns the record's raw text, not a decoded table, so that key order, escapes and default
  // values can be compared. A failed load gives "<absent>", which no JSON record can equal, so a
  // missing record shows plainly in the failure message.
  std::string Stored(const std::string& key) {
    std::string json;
    return DBLoadJson("Account", key, &json).ok() ? json : "<absent>";
  }
};

// Joins the fields with bars in a fixed order, so that one comparison covers the whole record and
// shows which place differs. An empty text leaves two bars side by side, an unset number shows as
// 0 and a flag as true or false. A new field needs both a placeholder and an argument: fmt ignores
// surplus arguments, so a forgotten placeholder would go unnoticed.
std::string Text(const OrderAllStruct& d) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", d.Symbol, d.OrderID,
                     d.OrderListId, d.ClientOrderID, d.Price, d.OrigQuantity, d.ExecutedQuantity,
                     d.CummulativeQuoteQuantity, d.Status, d.TimeInForce, d.Type, d.Side, d.StopPrice,
                     d.IcebergQuantity, d.Time, d.UpdateTime, d.IsWorking, d.OrigQuoteOrderQty, d.WorkingTime,
                     d.SelfTradePreventionMode, d.PreventedMatchId, d.PreventedQuantity);
}

// Same form for a trade. The trade's own ID stands before the order's, and the test row gives them
// different values (501 and 77), so reading one under the other's key would show.
std::string Text(const OrderFillStruct& f) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", f.Symbol, f.ID, f.OrderID, f.OrderListId, f.Price,
                     f.Quantity, f.QuoteQuantity, f.Commission, f.CommissionAsset, f.Time, f.IsBuyer, f.IsMaker,
                     f.IsBestMatch);
}

// Members in another order than the record's, unknown members, values of another kind.
constexpr const char* kOrderRow =
    R"({"unknown":[1,{"a":2}],"preventedQuantity":"0.5","preventedMatchId":31,"selfTradePreventionMode":"EXPIRE_MAKER",)"
    R"("workingTime":1600000000030,"origQuoteOrderQty":"0.00000000","isWorking":true,"updateTime":1600000000020,)"
    R"("time":1600000000010,"icebergQty":"0.00000001","stopPrice":"0.00000002","side":"SELL","type":"LIMIT",)"
    R"("timeInForce":"GTC","status":"FILLED","cummulativeQuoteQty":"201.00000000","executedQty":"2.00000000",)"
    R"("origQty":"2.00000000","price":"100.50000000","clientOrderId":"web_abc-1","orderListId":-1,"orderId":77,)"
    R"("symbol":"BTCUSDT"})";
// Only symbol, price, time and updateTime have the right kind here. The others are a number in
// quotes, a fraction, a number for a text, a text for a flag, a null, and 18446744073709551615,
// which is 2^64-1 and does not fit a signed 64-bit integer.
constexpr const char* kOrderRowOddKinds =
    R"({"symbol":"BTCUSDT","orderId":"78","orderListId":1.5,"clientOrderId":7,"price":"1","time":1600000000011,)"
    R"("updateTime":1600000000021,"isWorking":"true","workingTime":null,"preventedMatchId":18446744073709551615})";
// The keys run in the reverse of the record's order, and "extra" is unknown to it. Among the three
// flags isMaker alone is false, so mixing it up with either of the others would show.
constexpr const char* kFillRow =
    R"({"isBestMatch":true,"isMaker":false,"isBuyer":true,"time":1600000000020,"commissionAsset":"BNB",)"
    R"("commission":"0.00010000","quoteQty":"201.00000000","qty":"2.00000000","price":"100.50000000",)"
    R"("orderListId":-1,"orderId":77,"id":501,"symbol":"BTCUSDT","extra":{}})";

TEST_F(Replies, OrderAndTradeListsReadEveryKeyAndAreStoredByteForByte) {
  // The well-formed row goes first and the odd one second; the stored table checked further down
  // holds them the other way round.
  Reply("GET", "/api/v3/allOrders", std::string("[") + kOrderRow + "," + kOrderRowOddKinds + "]");
  Reply("GET", "/api/v3/myTrades", std::string("[") + kFillRow + "]");

  std::vector<OrderAllStruct> all;
  // The call succeeds in spite of the odd second row: a value of another kind costs only that
  // member, neither the row nor the list, hence two entries.
  ASSERT_TRUE(GetOrderAll("BTCUSDT", 0, 0, 1000, &all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Text(all[0]),
            "BTCUSDT|77|-1|web_abc-1|100.50000000|2.00000000|2.00000000|201.00000000|FILLED|GTC|LIMIT|SELL|"
            "0.00000002|0.00000001|1600000000010|1600000000020|true|0.00000000|1600000000030|EXPIRE_MAKER|31|0.5");
  // Traced by place: the quoted "78" and the fraction 1.5 both become 0, the numeric client ID
  // becomes empty, and price stays 1. Nine absent texts follow up to the time. The text "true"
  // gives false, the null working time 0, and the oversized match ID 0.
  EXPECT_EQ(Text(all[1]), "BTCUSDT|0|0||1||||||||||1600000000011|1600000000021|false||0||0|");
  std::vector<OrderFillStruct> fills;
  ASSERT_TRUE(GetOrderFill("BTCUSDT", 0, 0, 1000, &fills));
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(Text(fills[0]),
            "BTCUSDT|501|77|-1|100.50000000|2.00000000|201.00000000|0.00010000|BNB|1600000000020|true|false|true");

  // Nothing is taken from the call itself; its outcome is judged by the two stored records below.
  UpdateOrderHistory("BTCUSDT");
  // An exact comparison, so key order and spacing count. Members that were absent or unreadable
  // are written with their defaults, not left out, and "unknown" is gone. The row with order ID 0
  // comes first although it was second in the reply and its time is one millisecond later (…011
  // against …010).
  EXPECT_EQ(Stored("OrderAll"),
            R"({"BTCUSDT":[{"symbol":"BTCUSDT","orderId":0,"orderListId":0,"clientOrderId":"","price":"1",)"
            R"("origQty":"","executedQty":"","cummulativeQuoteQty":"","status":"","timeInForce":"","type":"",)"
            R"("side":"","stopPrice":"","icebergQty":"","time":1600000000011,"updateTime":1600000000021,)"
            R"("isWorking":false,"origQuoteOrderQty":"","workingTime":0,"selfTradePreventionMode":"",)"
            R"("preventedMatchId":0,"preventedQuantity":""},)"
            R"({"symbol":"BTCUSDT","orderId":77,"orderListId":-1,"clientOrderId":"web_abc-1","price":"100.50000000",)"
            R"("origQty":"2.00000000","executedQty":"2.00000000","cummulativeQuoteQty":"201.00000000",)"
            R"("status":"FILLED","timeInForce":"GTC","type":"LIMIT","side":"SELL","stopPrice":"0.00000002",)"
            R"("icebergQty":"0.00000001","time":1600000000010,"updateTime":1600000000020,"isWorking":true,)"
            R"("origQuoteOrderQty":"0.00000000","workingTime":1600000000030,"selfTradePreventionMode":"EXPIRE_MAKER",)"
            R"("preventedMatchId":31,"preventedQuantity":"0.5"}]})");
  // Prices and amounts are kept as texts with their trailing zeros, never passed through a number,
  // so "2.00000000" must come back digit for digit.
  EXPECT_EQ(Stored("OrderFill"),
            R"({"BTCUSDT":[{"symbol":"BTCUSDT","id":501,"orderId":77,"orderListId":-1,"price":"100.50000000",)"
            R"("qty":"2.00000000","quoteQty":"201.00000000","commission":"0.00010000","commissionAsset":"BNB",)"
            R"("time":1600000000020,"isBuyer":true,"isMaker":false,"isBestMatch":true}]})");

  // Read back as stored.
  OrderAllTable table;
  ASSERT_TRUE(LoadOrderAllTable(&table).ok());
  // Must stop the test on a wrong size, because the [1] below is not range-checked.
  ASSERT_EQ(table.at("BTCUSDT").size(), 2u);
  // Index 1 against index 0: the stored order puts the well-formed row second.
  EXPECT_EQ(Text(table.at("BTCUSDT")[1]), Text(all[0]));
  OrderFillTable fill_table;
  ASSERT_TRUE(LoadOrderFillTable(&fill_table).ok());
  EXPECT_EQ(Text(fill_table.at("BTCUSDT").at(0)), Text(fills[0]));
}

// The stored tables are records of the record store: texts with its escapes, like every record.
TEST_F(Replies, StoredTablesEscapeTextsAsEveryRecord) {
  Reply("GET", "/api/v3/allOrders",
        R"([{"symbol":"BTCUSDT","orderId":5,"clientOrderId":"a<b>&c\u2028","price":"1","origQty":"1",)"
        R"("executedQty":"1","cummulativeQuoteQty":"1","status":"FILLED","time":1600000000010,"updateTime":1600000000020}])");
  UpdateOrderHistory("BTCUSDT");
  const std::string stored = Stored("OrderAll");
  EXPECT_NE(stored.find(R"("clientOrderId":"a\u003cb\u003e\u0026c\u2028")"), std::string::npos) << stored;
  OrderAllTable table;
  ASSERT_TRUE(LoadOrderAllTable(&table).ok());
  EXPECT_EQ(table.at("BTCUSDT").at(0).ClientOrderID, "a<b>&c\u2028");
}

// A record reply reads every member under its key; one value of another kind anywhere in it
// (a member, a list entry) fails the operation, the record kept as far as it was read: every
// other member and entry in its place.
TEST_F(Replies, SingleRepliesReadEveryKeyAndFailOnAValueOfAnotherKind) {
  Reply("GET", "/api/v3/account",
        R"({"makerCommission":15,"takerCommission":16,"buyerCommission":0,"sellerCommission":"1",)"
        R"("commissionRates":{"maker":"0.00150000","taker":"0.00160000","buyer":"0.00000000","seller":1},)"
        R"("canTrade":true,"canWithdraw":false,"canDeposit":true,"brokered":true,"requireSelfTradePrevention":true,)"
        R"("updateTime":123456789,"accountType":"SPOT","balances":[{"asset":"BTC","free":"4723846.89208129",)"
        R"("locked":"0.00000000"},7,null,{"asset":"LTC","free":"4763368.68006011","locked":5}],)"
        R"("permissions":["SPOT",3,"MARGIN"],"uid":354937868})");
  AccountStruct a;
  Status st = GetAccount(&a);
  EXPECT_FALSE(st.ok());
  // Checks only the start of the message. Of the misfit values, sellerCommission is the first and
  // the only text, the later ones being numbers, so "string" shows that the first misfit is the
  // one reported, though reading went on after it.
  EXPECT_EQ(st.message().rfind("json: cannot unmarshal string into field ", 0), 0u) << st.message();
  // The quoted seller commission stays 0 and the numeric seller rate stays empty, seen as two bars
  // before "true". The members after them are still filled in.
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", a.MakerCommission, a.TakerCommission,
                        a.BuyerCommission, a.SellerCommission, a.CommissionRates.Maker, a.CommissionRates.Taker,
                        a.CommissionRates.Buyer, a.CommissionRates.Seller, a.CanTrade, a.CanWithdraw, a.CanDeposit,
                        a.Brokered, a.RequireSelfTradePrevention, a.UpdateTime, a.AccountType),
            "15|16|0|0|0.00150000|0.00160000|0.00000000||true|false|true|true|true|123456789|SPOT");
  // The 7 and the null keep their places as entries 1 and 2, which is why LTC is found at index 3.
  ASSERT_EQ(a.Balances.size(), 4u);
  EXPECT_EQ(a.Balances[0].Asset + "|" + a.Balances[0].Free + "|" + a.Balances[0].Locked, "BTC|4723846.89208129|0.00000000");
  EXPECT_EQ(a.Balances[3].Asset + "|" + a.Balances[3].Free + "|" + a.Balances[3].Locked, "LTC|4763368.68006011|");
  // The 3 turns into an empty text in place; dropping it would shift MARGIN to index 1.
  EXPECT_EQ(a.Permissions, (std::vector<std::string>{"SPOT", "", "MARGIN"}));

  Reply("GET", "/sapi/v1/account/apiRestrictions",
        R"({"ipRestrict":true,"createTime":1698645219000,"enableInternalTransfer":true,"enableFutures":true,)"
        R"("enablePortfolioMarginTrading":true,"enableVanillaOptions":true,"permitsUniversalTransfer":true,)"
        R"("enableReading":true,"enableSpotAndMarginTrading":true,"enableWithdrawals":true,"enableMargin":1})");
  APIKeyPermissionStruct p;
  // enableMargin is the only misfit: a 1 is not taken for true, so the flag stays false and the
  // whole call fails while the other ten members are read.
  EXPECT_FALSE(GetAPIKeyPermission(&p).ok());
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", p.IPRestrict, p.CreateTime, p.EnableInternalTransfer,
                        p.EnableFutures, p.EnablePortfolioMarginTrading, p.EnableVanillaOptions,
                        p.PermitsUniversalTransfer, p.EnableReading, p.EnableSpotAndMarginTrading,
                        p.EnableWithdrawals, p.EnableMargin),
            "true|1698645219000|true|true|true|true|true|true|true|true|false");

  Reply("POST", "/api/v3/order",
        R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"6gCrw2kRUAF9CvJDGP16IP",)"
        R"("transactTime":1507725176595,"price":"0.10000000","origQty":"10.00000000","executedQty":"9.00000000",)"
        R"("cummulativeQuoteQty":"0.90000000","status":"PARTIALLY_FILLED","timeInForce":"GTC","type":"LIMIT",)"
        R"("side":"SELL","workingTime":1507725176596,"selfTradePreventionMode":"NONE","fills":[)"
        R"({"price":"0.10000000","qty":"4.00000000","commission":"0.00000400","commissionAsset":"USDT","tradeId":56},)"
        R"("x",{"price":"0.10000000","qty":"5.00000000","commission":4,"commissionAsset":"USDT","tradeId":57}]})");
  OrderNewStruct n;
  // False here does not mean that the exchange refused the order. The reply describes order 28,
  // partly filled, and the struct holds it, so a caller can still find the order's number there.
  EXPECT_FALSE(OrderNew("BTCUSDT", "SELL", "0.1", "10", &n));
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", n.Symbol, n.OrderID, n.OrderListId,
                        n.ClientOrderID, n.TransactTime, n.Price, n.OrigQuantity, n.ExecutedQuantity,
                        n.CummulativeQuoteQuantity, n.Status, n.TimeInForce, n.Type, n.Side, n.WorkingTime,
                        n.SelfTradePreventionMode),
            "BTCUSDT|28|-1|6gCrw2kRUAF9CvJDGP16IP|1507725176595|0.10000000|10.00000000|9.00000000|0.90000000|"
            "PARTIALLY_FILLED|GTC|LIMIT|SELL|1507725176596|NONE");
  ASSERT_EQ(n.Fills.size(), 3u);
  // Entry 1 stands for the "x" and is passed over. Entry 2 lost only its commission, sent as the
  // number 4, and so shows an empty place between quantity and asset.
  for (std::size_t i : {0u, 2u}) {
    const auto& f = n.Fills[i];
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", f.Price, f.Quantity, f.Commission, f.CommissionAsset, f.TradeId),
              i == 0 ? "0.10000000|4.00000000|0.00000400|USDT|56" : "0.10000000|5.00000000||USDT|57");
  }
  // Failing to read a reply must not bring up this stop message, even though OrderNew returned
  // false.
  EXPECT_FALSE(cap_.Contains("Стоп. Создание нового ордера"));

  Reply("GET", "/api/v3/order",
        R"({"symbol":"LTCBTC","orderId":1,"orderListId":-1,"clientOrderId":"myOrder1","price":"0.1",)"
        R"("origQty":"1.0","executedQty":"0.0","cummulativeQuoteQty":"0.0","status":"NEW","timeInForce":"GTC",)"
        R"("type":"LIMIT","side":"BUY","stopPrice":"0.0","icebergQty":"0.0","time":1499827319559,)"
        R"("updateTime":1499827319560,"isWorking":true,"workingTime":1499827319561,"origQuoteOrderQty":"0.000000",)"
        R"("selfTradePreventionMode":"NONE"})");
  OrderIdStruct q;
  // No misfit in this reply, so the call succeeds. The record takes LTCBTC from the reply although
  // BTCUSDT was asked for: the symbol is not checked against the request.
  ASSERT_TRUE(GetOrderId("BTCUSDT", 1, &q).ok());
  // The three times differ by one millisecond each (…559, …560, …561), so that a swap between them
  // would show.
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", q.Symbol, q.OrderID,
                        q.OrderListId, q.ClientOrderID, q.Price, q.OrigQuantity, q.ExecutedQuantity,
                        q.CummulativeQuoteQuantity, q.Status, q.TimeInForce, q.Type, q.Side, q.StopPrice,
                        q.IcebergQuantity, q.Time, q.UpdateTime, q.IsWorking, q.WorkingTime, q.OrigQuoteOrderQty,
                        q.SelfTradePreventionMode),
            "LTCBTC|1|-1|myOrder1|0.1|1.0|0.0|0.0|NEW|GTC|LIMIT|BUY|0.0|0.0|1499827319559|1499827319560|true|"
            "1499827319561|0.000000|NONE");

  Reply("DELETE", "/api/v3/order",
        R"({"symbol":"LTCBTC","origClientOrderId":"myOrder1","orderId":4,"orderListId":-1,)"
        R"("clientOrderId":"cancelMyOrder1","price":"2.00000000","origQty":"1.00000000","executedQty":"0.00000000",)"
        R"("cummulativeQuoteQty":"0.00000000","status":"CANCELED","timeInForce":"GTC","type":"LIMIT","side":"BUY",)"
        R"("selfTradePreventionMode":"NONE"})");
  OrderCancelStruct c;
  ASSERT_TRUE(OrderCancel("BTCUSDT", 4, &c));
  // A cancel reply carries two client IDs, the cancelled order's and the cancellation's own. They
  // differ here, so that reading one into the other's field fails the comparison.
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", c.Symbol, c.OrigClientOrderId, c.OrderID,
                        c.OrderListId, c.ClientOrderId, c.Price, c.OrigQuantity, c.ExecutedQuantity,
                        c.CummulativeQuoteQuantity, c.Status, c.TimeInForce, c.Type, c.Side,
                        c.SelfTradePreventionMode),
            "LTCBTC|myOrder1|4|-1|cancelMyOrder1|2.00000000|1.00000000|0.00000000|0.00000000|CANCELED|GTC|LIMIT|BUY|"
            "NONE");
}

}  // namespace

}  // namespace zentrova
