/*
 * Rounds and checks doubles, evaluates a clamped S-curve, and supplies the non-template steps of
 * DebugDecode. There the scan runs first and settles structural faults and non-finite numbers.
 * Only after it returns OK does DebugDecode read the message by JSON rules, and a failure of that
 * read gets its text from the explain step.
 */
#include "app/Tools.h"

#include <cmath>

namespace zentrova {

double RoundFloat(double x, int n) {
  const double p = std::pow(10.0, n);
  const double r = x * p;
  // From 2^52 up a double holds no fraction; an overflowing product must not turn x into Inf.
  if (!std::isfinite(r) || std::fabs(r) >= 4503599627370496.0) return x;
  // RoundFloat(2.25, 1): p = 10, r = 22.5, rounded to 23, result 2.3.
  return std::round(r) / p;
}

Status CheckNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return Status::InvalidArgument("NaN or Inf value");
  return Status::OK();
}

double RationalS(double x, double k, double p) {
  if (std::isnan(x)) return x;
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // The early returns keep 1 - x above zero here. With k = 1, p = 2, x = 0.75 the ratio is 3, its
  // power 1/9, the result 0.9.
  return 1 / (std::pow(k * x / (1 - x), -p) + 1);
}

namespace tools_detail {

Status DebugDecodeScan(std::string_view data, const Status& first, bool* merged, std::string* as_text,
                       std::string* as_json) {
  LOG("⚠️ Ошибка Msgpack: {}. Запускаем глубокий анализ...", first.message());
  record_detail::GenericScan scan = record_detail::ScanGeneric(data);
  if (!scan.st.ok())
    return Status::Corruption("фатальная ошибка: структура данных повреждена, даже map не читается: " + scan.st.message());
  *merged = scan.repeated;
  if (scan.repeated) {
    // The JSON text is written from the generic value, one entry per key read; its reader
    // merges again the keys whose texts are alike.
    *as_text = record_detail::MergeRepeatedKeys(data, scan, false);
    // The merged bytes need their own scan, since repeated_maps counts maps of the message it was
    // read from. It also drops a NaN that a later duplicate key replaced: a = NaN, then a = 1
    // leaves only 1.
    scan = record_detail::ScanGeneric(*as_text);
    if (scan.repeated) *as_json = record_detail::MergeRepeatedKeys(*as_text, scan, true);
  }
  if (!scan.non_finite) return Status::OK();
  record_detail::JsonEncodeCtx c;
  c.FailNumber(scan.first_non_finite);
  return Status::Corruption("ошибка конвертации в JSON для анализа: " + c.error);
}

Status DebugDecodeGeneric(std::string_view data, AnyValue* generic, std::string* json) {
  Status st = DecodeMsgpack(data, generic);
  if (st.ok() && !record_detail::IsGenericMap(*generic)) st = Status::Corruption("msgpack: the message is not a map");
  if (!st.ok())
    return Status::Corruption("фатальная ошибка: структура данных повреждена, даже map не читается: " + st.message());
  json->clear();
  record_detail::JsonWriter w(json);
  record_detail::JsonEncodeCtx c;
  if (!record_detail::WriteJson(w, *generic, c))
    return Status::Corruption("ошибка конвертации в JSON для анализа: " + c.error);
  return Status::OK();
}

Status DebugDecodeExplain(const record_detail::JsonDecodeCtx& c, int64_t offset) {
  // DebugDecode passes -1 as offset when there is no mismatch, so only this branch prints it.
  if (c.mismatch) {
    return Status::Corruption(fmt::format("Невалидное поле структуры:  '{}' Ожидался тип: {} Пришло значение: {} (offset {})\n",
                                          c.field, c.expected, c.found, offset));
  }
  return Status::Corruption("ошибка JSON декодера: " + c.error);
}

}  // namespace tools_detail

}  // namespace zentrova
