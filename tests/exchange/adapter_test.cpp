// The account snapshot with its balance history, the bot's order states and the GUI's rows of a
// placed or cancelled order, from hand-made replies and from the loopback exchange.
#include <gtest/gtest.h>

#include <functional>

#include "exchange/Account_Pack.h"
#include "storage/BD.h"
#include "tests/exchange/adapter_fixture.h"

namespace zentrova {

namespace {

// Builds an account reply with fixed commissions, rights and time, so that a test varies only the
// balances. CanWithdraw is left unset on purpose: the test below expects it to come out false.
AccountStruct Reply(std::vector<AccountBalanceStruct> balances) {
  AccountStruct a;
  // Commissions arrive as whole ten-thousandths and Wrapper turns them into fractions: 10 becomes
  // 0.001, 25 becomes 0.0025 and 1 becomes 0.0001.
  a.MakerCommission = 10;
  a.TakerCommission = 25;
  a.BuyerCommission = 1;
  a.SellerCommission = 0;
  a.CanTrade = true;
  a.CanDeposit = true;
  a.UpdateTime = 1700000000123;
  a.AccountType = "SPOT";
  a.Balances = std::move(balances);
  a.Permissions = {"MARGIN", "SPOT"};
  return a;
}

TEST(Wrapper, CommissionsBalancesAndTheirLogLines) {
  LogCapture cap;
  // A clock that has had no synchronisation with the exchange. With it installed, Wrapper cannot
  // stamp the snapshot, so DownloadTime stays 0 and the time error is logged, while the rest of
  // the reply is still converted and err stays ok.
  ExchangeClock unsynchronised(&RealClock(), {});
  SetSignedClock(&unsynchronised);
  Status err;
  // The four assets cover the four combinations: free only, locked only, both, and neither.
  AIStruct ai = Reply({{"BTC", "0.50000000", "0.00000000"},
                       {"ETH", "0.00000000", "1.50000000"},
                       {"USDT", "1000.10000000", "2.00000000"},
                       {"BNB", "0.00000000", "0.00000000"}})
                    .Wrapper(&err);
  // The signed clock is shared by the whole process and points at a local here, so it has to be
  // taken out again before this test returns.
  SetSignedClock(nullptr);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(ai.MakerCommission, 0.001);
  EXPECT_EQ(ai.TakerCommission, 0.0025);
  EXPECT_EQ(ai.BuyerCommission, 0.0001);
  EXPECT_EQ(ai.SellerCommission, 0.0);
  EXPECT_TRUE(ai.CanTrade && ai.CanDeposit && !ai.CanWithdraw && ai.PermissionsSPOT);
  EXPECT_EQ(ai.AccountType, "SPOT");
  EXPECT_EQ(ai.UpdateTime, 1700000000123);
  // Zero amounts are left out of both maps: ETH is missing from the free one, BTC from the locked
  // one, and BNB from both. Code that reads these maps must treat a missing asset as zero.
  EXPECT_EQ(ai.BalancesFree, (std::map<std::string, double>{{"BTC", 0.5}, {"USDT", 1000.1}}));
  EXPECT_EQ(ai.BalancesLocked, (std::map<std::string, double>{{"ETH", 1.5}, {"USDT", 2.0}}));
  EXPECT_TRUE(cap.Contains("   Текущий баланс (список):"));
  EXPECT_TRUE(cap.Contains("       Валюта - BTC, Доступно 0.50000000, Заблокировано (в ордере) 0.00000000"));
  EXPECT_TRUE(cap.Contains("       Валюта - USDT, Доступно 1000.10000000, Заблокировано (в ордере) 2.00000000"));
  // Only assets with a free amount are listed.
  EXPECT_FALSE(cap.Contains("Валюта - ETH"));
  EXPECT_EQ(ai.DownloadTime, 0);
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!  Время не синхронизировано с сервером."));

  // Without SPOT among the permissions.
  AccountStruct margin = Reply({});
  margin.Permissions = {"MARGIN"};
  // The error pointer is optional; this call leaves it out.
  EXPECT_FALSE(margin.Wrapper().PermissionsSPOT);
}

TEST(Wrapper, AnAmountThatDoesNotReadIsReportedNotTakenForZero) {
  LogCapture cap;
  // An amount has to read as a number from its first character to its last. The list holds empty
  // text, a decimal comma, a trailing space, letters, a value beyond the range of a double, and
  // "nan", which many number parsers would accept.
  for (const char* bad : {"", "1,5", "0.5 ", "abc", "1e400", "nan"}) {
    SCOPED_TRACE(bad);
    Status err;
    AIStruct ai = Reply({{"BTC", bad, "0"}, {"USDT", "10", "0"}}).Wrapper(&err);
    EXPECT_FALSE(err.ok());
    // The unreadable asset is absent, not present with 0, and reading goes on after it: USDT comes
    // later in the list and still gets its 10.
    EXPECT_EQ(ai.BalancesFree.count("BTC"), 0u);
    EXPECT_EQ(ai.BalancesFree.at("USDT"), 10.0);
  }
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!  Преобразование типов: parsing \"1,5\": invalid syntax"));
}

// Both status tables: the state a new-order reply gives and the one an order query gives.
TEST(WrapperBot, StatusTables) {
  // One status text and what is expected of it on both paths. State 0 is an order that has ended,
  // 1 one still open, 2 one filled, and -1 a status that is not known. The two tables are not the
  // same: REJECTED gives 1 from a new-order reply but 0 from a query.
  struct Row {
    const char* status;
    int placed;
    int polled;
    bool placed_line;  // "обработки сообщения" logged for a new-order reply
  } rows[] = {
      {"NEW", 1, 1, false},      {"PARTIALLY_FILLED", 1, 1, false}, {"FILLED", 2, 2, false},
      {"CANCELED", 0, 0, false}, {"EXPIRED", 0, 0, false},          {"REJECTED", 1, 0, false},
      {"PENDING_CANCEL", 1, 1, false}, {"EXPIRED_IN_MATCH", 0, 0, true}, {"PENDING_NEW", -1, -1, true},
      {"", -1, -1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    // A capture for each row, so that a line logged for an earlier status cannot satisfy or spoil
    // the checks of this one.
    LogCapture cap;
    OrderNewStruct placed;
    placed.OrderID = 77;
    placed.TransactTime = 1700000000000;
    placed.Status = r.status;
    OrderPlacedBot b = placed.WrapperBot();
    EXPECT_EQ(b.OrderID, 77);
    EXPECT_EQ(b.TransactTime, 1700000000000);
    EXPECT_EQ(static_cast<int>(b.State), r.placed);
    // Checked before the query is converted, so the line can only come from the new-order reply.
    // EXPIRED_IN_MATCH shows that the line and the state are separate matters: it is logged, yet
    // the state is 0 and not -1.
    EXPECT_EQ(cap.Contains("ОШИБКА!!!  обработки сообщения (Статус ордера)."), r.placed_line);

    OrderIdStruct q;
    q.Status = r.status;
    // Both quantities must be readable here, because a query with an unreadable one gives an error
    // before its status counts; the next test shows that.
    q.ExecutedQuantity = "0.25000000";
    q.CummulativeQuoteQuantity = "5000.50000000";
    OrderPolledBot p = q.WrapperBot();
    EXPECT_EQ(static_cast<int>(p.State), r.polled);
    EXPECT_EQ(p.ExecutedQuantity, 0.25);
    EXPECT_EQ(p.CummulativeQuoteQuantity, 5000.5);
    // For a query an unknown status is reported in three places: the state, the Error field and
    // the log.
    if (r.polled == -1) {
      EXPECT_EQ(p.Error.message(), "Invalid Status");
      EXPECT_TRUE(cap.Contains(std::string("ОШИБКА!!!  Неизвестный статус: ") + r.status));
    } else {
      EXPECT_TRUE(p.Error.ok());
    }
  }
}

TEST(WrapperBot, AnOrderQueryWhoseQuantitiesDoNotReadIsAnError) {
  LogCapture cap;
  OrderIdStruct q;
  q.Status = "FILLED";
  q.ExecutedQuantity = "x";
  q.CummulativeQuoteQuantity = "10";
  OrderPolledBot p = q.WrapperBot();
  // The quantities outrank the status: FILLED would give 2, but the unreadable "x" leaves the
  // state at 0 with Error set. Conversion ends there, so the second quantity stays 0 although "10"
  // reads well.
  EXPECT_EQ(static_cast<int>(p.State), 0);
  EXPECT_FALSE(p.Error.ok());
  EXPECT_EQ(p.CummulativeQuoteQuantity, 0.0);

  q.ExecutedQuantity = "0.5";
  q.CummulativeQuoteQuantity = "";
  p = q.WrapperBot();
  EXPECT_EQ(static_cast<int>(p.State), 0);
  // The first quantity was read before the second failed and is kept. A result with Error set can
  // therefore be partly filled in.
  EXPECT_EQ(p.ExecutedQuantity, 0.5);
  EXPECT_FALSE(p.Error.ok());

  // A failed query answers an empty record: it must not pass for an order that ended.
  p = OrderIdStruct{}.WrapperBot();
  // State 0 is also what an ended order gives, so the state alone cannot tell the two apart: a
  // caller has to look at Error first.
  EXPECT_EQ(static_cast<int>(p.State), 0);
  EXPECT_FALSE(p.Error.ok());
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!  Преобразование типов: "));
}

TEST(WrapperGUI, PlacedOrderWithThreeFills) {
  OrderNewStruct o;
  o.Symbol = "BTCUSDT";
  o.OrderID = 12;
  o.TransactTime = 1700000000999;
  o.Price = "25000.00000000";
  o.OrigQuantity = "0.00300000";
  o.ExecutedQuantity = "0.00300000";
  o.CummulativeQuoteQuantity = "74.99000000";
  o.Status = "FILLED";
  o.Side = "BUY";
  // Three fills with different prices and commission assets show which fill each column comes
  // from: the commission adds up all three whatever their asset, its asset is that of the first
  // fill, BNB, and PriceEnd is the price of the last, 24997.5.
  o.Fills = {{"24999.00000000", "0.001", "0.1", "BNB", 1},
             {"24998.00000000", "0.001", "0.2", "BTC", 2},
             {"24997.50000000", "0.001", "0.3", "USDT", 3}};
  Status err;
  OrderHistoryStruct h = o.WrapperGUI(&err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(h.Symbol, "BTCUSDT");
  EXPECT_EQ(h.OrderID, 12);
  EXPECT_EQ(h.Price, 25000.0);
  EXPECT_EQ(h.OrigQuantity, 0.003);
  EXPECT_EQ(h.ExecutedQuantity, 0.003);
  EXPECT_EQ(h.CummulativeQuoteQuantity, 74.99);
  // The ordered value is the limit price times the ordered quantity, about 75, not the 74.99
  // actually paid. The expectation repeats the multiplication because the comparison is exact.
  EXPECT_EQ(h.OrigQuoteOrderQty, 25000.0 * 0.003);
  EXPECT_EQ(h.Commission, 0.1 + 0.2 + 0.3);  // the float sum, in order
  EXPECT_EQ(h.PriceEnd, 24997.5);
  EXPECT_EQ(h.CommissionAsset, "BNB");
  EXPECT_EQ(h.Status, "FILLED");
  EXPECT_EQ(h.Side, "BUY");
  // The reply carries one time, TransactTime, and the row uses it for both columns.
  EXPECT_EQ(h.Time, 1700000000999);
  EXPECT_EQ(h.UpdateTime, 1700000000999);

  // An order that has not traded yet has no fills: the columns taken from them must fall back to
  // zero and empty text instead of reading a first or last fill.
  o.Fills.clear();
  h = o.WrapperGUI();
  EXPECT_EQ(h.PriceEnd, 0.0);
  EXPECT_EQ(h.Commission, 0.0);
  EXPECT_EQ(h.CommissionAsset, "");

  LogCapture cap;
  // The first commission reads and the second has a decimal comma: one bad fill is enough to set
  // the error for the whole row.
  o.Fills = {{"1", "1", "0.1", "BNB", 1}, {"1", "1", "0,2", "BNB", 2}};
  o.WrapperGUI(&err);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!  Преобразование типов: parsing \"0,2\": invalid syntax"));
}

TEST(WrapperGUI, CancelledOrder) {
  OrderCancelStruct c;
  c.Symbol = "ETHUSDT";
  c.OrderID = 99;
  c.Price = "2000.00000000";
  c.OrigQuantity = "0.50000000";
  c.ExecutedQuantity = "0.10000000";
  c.CummulativeQuoteQuantity = "200.00000000";
  c.Status = "CANCELED";
  c.Side = "SELL";
  Status err;
  OrderHistoryStruct h = c.WrapperGUI(&err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(h.Symbol, "ETHUSDT");
  EXPECT_EQ(h.OrderID, 99);
  // 2000 times the ordered 0.5, so the value of the whole order; the 200 that was executed has its
  // own column.
  EXPECT_EQ(h.OrigQuoteOrderQty, 1000.0);
  EXPECT_EQ(h.ExecutedQuantity, 0.1);
  EXPECT_EQ(h.CummulativeQuoteQuantity, 200.0);
  EXPECT_EQ(h.Status, "CANCELED");
  EXPECT_EQ(h.Side, "SELL");
  // The reply set up here has no fills and no time, so the columns that depend on them keep their
  // defaults.
  EXPECT_EQ(h.PriceEnd, 0.0);
  EXPECT_EQ(h.Commission, 0.0);
  EXPECT_EQ(h.CommissionAsset, "");
  EXPECT_EQ(h.Time, 0);
  EXPECT_EQ(h.UpdateTime, 0);
}

// ---------------------------------------------------------------------------------------------
// Against the loopback exchange.

class Adapters : public SignedApiTest {
 protected:
  // The raw text stored under a key of the "Account" database, so that tests can tell whether a
  // record was rewritten with other content. Any failed load gives "<absent>", not only a missing
  // key.
  std::string Stored(const std::string& key) {
    std::string json;
    return DBLoadJson("Account", key, &json).ok() ? json : "<absent>";
  }
};

TEST_F(Adapters, BalanceHistoryGrowsOnlyWhenTheAccountChanged) {
  AIStruct ai;
  std::vector<BalanceHistoryStruct> history;
  ASSERT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  EXPECT_EQ(ai.MakerCommission, 0.001);
  EXPECT_EQ(ai.UpdateTime, ex_.AccountUpdateTime());
  EXPECT_GT(ai.DownloadTime, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Time, ai.UpdateTime);
  EXPECT_EQ(history[0].Free, (std::map<std::string, double>{{"BTC", 0.5}, {"USDT", 1000.0}}));
  EXPECT_TRUE(history[0].Locked.empty());
  AIStruct stored;
  ASSERT_TRUE(DBLoad("Account", "AccountInformation", &stored).ok());
  // Compared as printed records, which covers the fields in one check and shows the differences
  // when it fails.
  EXPECT_EQ(PrintRecord(stored), PrintRecord(ai));

  // Unchanged: the stored (JSON round-tripped) last entry equals the new one.
  const std::string before = Stored("BalanceHistory");
  ASSERT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(Stored("BalanceHistory"), before);

  // An order locks funds: the account changes, one entry more.
  OrderNewStruct o;
  // Buying 0.01 at 20000 locks 200 USDT, which moves from the free 1000 and leaves 800.
  ASSERT_TRUE(OrderNew("BTCUSDT", "BUY", "20000", "0.01", &o));
  ASSERT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Free.at("USDT"), 800.0);
  EXPECT_EQ(history[1].Locked.at("USDT"), 200.0);
  std::vector<BalanceHistoryStruct> reloaded;
  ASSERT_TRUE(DBLoad("Account", "BalanceHistory", &reloaded).ok());
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_TRUE(reloaded[0] == history[0] && reloaded[1] == history[1]);
}

TEST_F(Adapters, AFailedFetchStoresNothing) {
  AIStruct ai;
  std::vector<BalanceHistoryStruct> history;
  // Nothing stored yet and the link down: an error, not an empty snapshot passing for the account.
  SetLinkUp(false);
  Status st = UpDateAccountInformation(&ai, &history);
  EXPECT_FALSE(st.ok());
  // With no stored snapshot to fall back on, the caller's record keeps its defaults.
  EXPECT_EQ(ai.UpdateTime, 0);
  EXPECT_TRUE(cap_.Contains(" Не получилось обновить информацию об аккаунте на Binace."));
  EXPECT_TRUE(cap_.Contains(" В БД не было сохраненной информации об аккаунте на Binace.: "));
  EXPECT_EQ(Stored("AccountInformation"), "<absent>");
  EXPECT_EQ(Stored("BalanceHistory"), "<absent>");

  SetLinkUp(true);
  ASSERT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  // The reference for the failures below: each of them must give back this snapshot and leave both
  // stored texts as they are now.
  const AIStruct good = ai;
  const std::string info = Stored("AccountInformation"), balances = Stored("BalanceHistory");

  // Link down, a missing key, an HTML error page: the stored snapshot comes back without an
  // error and neither record changes. An amount that does not read: the stored snapshot too,
  // with an error naming the field, so that the caller can tell the balances did not update.
  auto bad_amount = [&] {
    FakeExchange::Account a;
    // Only the USDT amount is unreadable. The BTC one reads, but the snapshot is still refused as
    // a whole, so balances of two different moments do not mix.
    a.balances = {{"BTC", "0.5", "0"}, {"USDT", "1,000.00", "0"}};
    ex_.SetAccount(a);
  };
  struct Failure {
    const char* name;
    std::function<void()> fail;
    const char* error;  // "" for none
  };
  // The bad amount has to stay last: the loop puts back the link, the keys and the fault after
  // each case, but not the account that this one replaces.
  const std::vector<Failure> failures = {
      {"link down", [] { SetLinkUp(false); }, ""},
      {"no secret", [] { SetAPIKeys({kTestKey, ""}); }, ""},
      {"html", [&] { ex_.SetFault("/api/v3/account", FakeExchange::Fault::kHtml5xx); }, ""},
      {"bad amount", bad_amount, "balances[USDT].free: parsing \"1,000.00\": invalid syntax"},
  };
  for (const auto& [name, fail, error] : failures) {
    SCOPED_TRACE(name);
    fail();
    // Fresh and empty for each case, so that matching contents can only have come from the
    // database.
    AIStruct got;
    std::vector<BalanceHistoryStruct> list;
    Status st = UpDateAccountInformation(&got, &list);
    EXPECT_EQ(st.ok() ? "" : st.message(), error);
    EXPECT_EQ(PrintRecord(got), PrintRecord(good));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(Stored("AccountInformation"), info);
    EXPECT_EQ(Stored("BalanceHistory"), balances);
    // All three are put back whichever one the case changed, so that the next case fails for its
    // own reason alone.
    SetLinkUp(true);
    SetAPIKeys({kTestKey, kTestSecret});
    ex_.SetFault("/api/v3/account", FakeExchange::Fault::kNone);
  }
}

TEST_F(Adapters, AnUnreadableBalanceHistoryIsNotReplaced) {
  // The array is cut off after its first entry and does not parse. The update still succeeds and
  // saves the account snapshot, but the history text must stay as it was, since writing a new list
  // would lose the entries it may still hold.
  ASSERT_TRUE(DBSaveJson("Account", "BalanceHistory", "[{\"Time\":1,\"Free\":{\"BTC\":1}},").ok());
  AIStruct ai;
  std::vector<BalanceHistoryStruct> history;
  EXPECT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  EXPECT_EQ(Stored("BalanceHistory"), "[{\"Time\":1,\"Free\":{\"BTC\":1}},");
  EXPECT_NE(Stored("AccountInformation"), "<absent>");
}

// A LIMIT order through its life on the exchange, as the bot and the GUI read it.
TEST_F(Adapters, OrderLifeAsTheBotAndTheGuiSeeIt) {
  // Half fills at placement at a better price, the rest later in two steps.
  ex_.ScriptNextOrder({.at_placement = {{FakeExchange::OrderStep::Kind::kFill, "0.01", "19990"}},
                       .later = {{FakeExchange::OrderStep::Kind::kFill, "0.005", ""},
                                 {FakeExchange::OrderStep::Kind::kFill, "", ""}}});
  OrderNewStruct placed;
  ASSERT_TRUE(OrderNew("BTCUSDT", "BUY", "20000", "0.02", &placed));
  OrderPlacedBot b = placed.WrapperBot();
  EXPECT_EQ(b.OrderID, placed.OrderID);
  EXPECT_EQ(static_cast<int>(b.State), 1);
  OrderHistoryStruct row = placed.WrapperGUI();
  EXPECT_EQ(row.Status, "PARTIALLY_FILLED");
  EXPECT_EQ(row.PriceEnd, 19990.0);
  EXPECT_EQ(row.Commission, 0.00001);  // taker 10/10000 of 0.01 BTC
  EXPECT_EQ(row.CommissionAsset, "BTC");
  // 0.01 at the better price of 19990, not at the limit of 20000.
  EXPECT_EQ(row.CummulativeQuoteQuantity, 199.9);

  // Holds placed by reference, so after a later OrderNew into the same record it asks about the
  // newer order.
  auto poll = [&] {
    OrderIdStruct q;
    EXPECT_TRUE(GetOrderId("BTCUSDT", placed.OrderID, &q).ok());
    return q.WrapperBot();
  };
  OrderPolledBot p = poll();
  EXPECT_EQ(static_cast<int>(p.State), 1);
  EXPECT_EQ(p.ExecutedQuantity, 0.01);
  ASSERT_TRUE(ex_.AdvanceOrder(placed.OrderID));
  // 0.01 from placement and 0.005 from the first later step.
  EXPECT_EQ(poll().ExecutedQuantity, 0.015);
  ASSERT_TRUE(ex_.AdvanceOrder(placed.OrderID));
  p = poll();
  EXPECT_EQ(static_cast<int>(p.State), 2);
  EXPECT_EQ(p.ExecutedQuantity, 0.02);
  // 199.9 from placement, then the remaining 0.01 at the limit price of 20000 for another 200.
  EXPECT_EQ(p.CummulativeQuoteQuantity, 399.9);
  // The script has no step left once the order is filled.
  EXPECT_FALSE(ex_.AdvanceOrder(placed.OrderID));

  // The account paid 399.9 USDT, got 0.02 BTC less commission, and has nothing locked.
  AIStruct ai;
  std::vector<BalanceHistoryStruct> history;
  ASSERT_TRUE(UpDateAccountInformation(&ai, &history).ok());
  // 1000 at the start less the 399.9 paid.
  EXPECT_EQ(ai.BalancesFree.at("USDT"), 600.1);
  // The two commissions are 0.00001 for the half filled at placement and the same for the two
  // later steps together. The balance is reached through several roundings, so this comparison
  // allows for the last digits where the others are exact.
  EXPECT_DOUBLE_EQ(ai.BalancesFree.at("BTC"), 0.5 + 0.02 - 0.00001 - 0.00001);
  EXPECT_TRUE(ai.BalancesLocked.empty());

  // An order the exchange expires ends (0); one cancelled by the user comes back as its row.
  ex_.ScriptNextOrder({.later = {{FakeExchange::OrderStep::Kind::kExpire}}});
  ASSERT_TRUE(OrderNew("BTCUSDT", "SELL", "30000", "0.1", &placed));
  EXPECT_EQ(static_cast<int>(placed.WrapperBot().State), 1);
  ASSERT_TRUE(ex_.AdvanceOrder(placed.OrderID));
  EXPECT_EQ(static_cast<int>(poll().State), 0);
  ASSERT_TRUE(OrderNew("BTCUSDT", "SELL", "30000", "0.1", &placed));
  OrderCancelStruct cancel;
  ASSERT_TRUE(OrderCancel("BTCUSDT", placed.OrderID, &cancel));
  row = cancel.WrapperGUI();
  EXPECT_EQ(row.Status, "CANCELED");
  // 30000 times 0.1, although nothing of the order was executed.
  EXPECT_EQ(row.OrigQuoteOrderQty, 3000.0);
  EXPECT_EQ(static_cast<int>(poll().State), 0);

  // Refused at placement: a failed OrderNew, whose empty reply tells nothing of the order.
  ex_.ScriptNextOrder({.reject_code = -2010, .reject_msg = "Account has insufficient balance for requested action."});
  EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "20000", "0.01", &placed));
  // The record still held the cancelled order before this call. An unknown state shows that the
  // failed call left none of that order's status behind, which would have read as an open order.
  EXPECT_EQ(placed.WrapperBot().State, kStateUnknown);
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  обработки сообщения (Статус ордера)."));
}

}  // namespace

}  // namespace zentrova
