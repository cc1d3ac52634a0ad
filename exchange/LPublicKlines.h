#pragma once
// The klines reply decoder: one pass over the body, no document built. It accepts exactly the
// texts a strict JSON parser accepts (RFC 8259: one value, nothing but white space after it,
// UTF-8 and escapes checked, a number that overflows a 64-bit float refused), so a reply is
// judged the same however it is decoded. Safe to call from any thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/Status.h"
#include "storage/BDPrice.h"

namespace zentrova {

// Fills candles with the rows of body in reply order: element 0 the open time (a JSON number;
// a fraction is truncated), elements 1 to 5 texts holding decimals; later elements are ignored.
// - body not a JSON list of lists: kCorruption, *bad_element -1, no candles;
// - the first row whose element 0 is not a number in the signed 64-bit range, or one of whose
//   elements 1 to 5 is not a text holding a finite decimal (or is missing): that element's
//   error, *bad_element its index, and the rows before that row in candles;
// - otherwise OK (an empty list gives no candles).
Status DecodeKlinesBody(std::string_view body, std::vector<BDPriceStruct>* candles, int* bad_element);

// The same judgement in two halves, so the reply can be judged before its numbers are read:
// ScanKlinesBody gives what DecodeKlinesBody gives, except that the plain decimal texts (digits
// with at most one point, no escape, no exponent) are left unread, their place in the body
// noted; such a text always reads as a finite decimal. ReadKlinesTexts then reads them from
// the same body, giving exactly the candles DecodeKlinesBody gives.
struct KlinesScan {
  std::vector<BDPriceStruct> candles;
  // Per candle, per field 1 to 5: the text's offset in the body and its length (0: read).
  std::vector<std::array<uint32_t, 5>> offsets;
  std::vector<std::array<uint32_t, 5>> lengths;
};
Status ScanKlinesBody(std::string_view body, KlinesScan* scan, int* bad_element);
void ReadKlinesTexts(std::string_view body, KlinesScan* scan);

}  // namespace zentrova
