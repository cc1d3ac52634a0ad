#pragma once
// The trading simulation that scores trigger levels: one imaginary account replayed over
// candles and a pair of buy and sell signals. Pure; safe on any thread.

#include <cstdint>
#include <vector>

#include "app/Record.h"
#include "storage/BDPrice.h"

namespace zentrova {

// Every group is Max, Min, Avg, N. Waits and widths in ms (60000 per candle), incomes in percent
// of the starting amount.
struct StatisticOutStruct {
  double WaitOrder_Max = 0, WaitOrder_Min = 0, WaitOrder_Avg = 0, WaitOrder_N = 0;
  double WidthSignalSale_Max = 0, WidthSignalSale_Min = 0, WidthSignalSale_Avg = 0, WidthSignalSale_N = 0;
  double WidthSignalBuy_Max = 0, WidthSignalBuy_Min = 0, WidthSignalBuy_Avg = 0, WidthSignalBuy_N = 0;
  double IncomeOrder_Max = 0, IncomeOrder_Min = 0, IncomeOrder_Avg = 0, IncomeOrder_N = 0;
  double IncomeOrder_Sum = 0;
  int64_t NTS = 0;                 // trading sessions: the start plus every loss; 0 with no-loss
  std::vector<double> OrderType;   // per candle: the signal of its last order, 0 for none
  std::vector<double> OrderPrice;  // per candle: the price of that order, 0 for none
};
ZENTROVA_RECORD(StatisticOutStruct, WaitOrder_Max, WaitOrder_Min, WaitOrder_Avg, WaitOrder_N, WidthSignalSale_Max,
                WidthSignalSale_Min, WidthSignalSale_Avg, WidthSignalSale_N, WidthSignalBuy_Max, WidthSignalBuy_Min,
                WidthSignalBuy_Avg, WidthSignalBuy_N, IncomeOrder_Max, IncomeOrder_Min, IncomeOrder_Avg,
                IncomeOrder_N, IncomeOrder_Sum, NTS, OrderType, OrderPrice);

// Replays buy (strong when low) and sell (strong when high) signals over the candles: all in on
// a buy at the candle's low, all out on a sale at its high, 0.1 % fee each. A buy fires at
// buy <= triggerBuy, a sale at sell >= triggerSale; lower and upper are the signals' full
// strengths. noLoss refuses an exchange that returns less than the previous one into the same
// currency. Candles whose valid flag is off are skipped. The lists must hold at least
// candles.size() elements (shorter lists are read as far as they go). Allocates only the two
// per-candle lists of the result.
StatisticOutStruct StatisticOut(const std::vector<BDPriceStruct>& candles, const std::vector<double>& buy,
                                const std::vector<double>& sell, double triggerBuy, double triggerSale, double lower,
                                double upper, bool noLoss, const std::vector<bool>& valid);

// The Income score's minimum of the trigger choice for an n × n matrix of incomes (row-major):
// per cell, the smallest income of the cells within d rows and d columns of it, the square
// clipped at the matrix's edges. Cells that are not a number are passed over and the result is
// never above the largest finite double (what a square of such cells gives). A running minimum
// along the rows, then along the columns: O(n²) for any d (d < 0 counts as 0).
std::vector<double> SquareMinimum(const std::vector<double>& values, size_t n, int64_t d);

// The same by scanning every square: O(n² d²). The reference the quick form is measured against.
std::vector<double> SquareMinimumScan(const std::vector<double>& values, size_t n, int64_t d);

}  // namespace zentrova
