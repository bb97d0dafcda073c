/*
 * Gives names to the numeric type ids by which PostgreSQL identifies a column's or parameter's
 * type, so code can compare and switch on them without bare numbers.
 */
#pragma once
// Object ids of the PostgreSQL built-in types the engine reads and writes in binary form.

#include <cstdint>

namespace corvane::postgres::oid {

// The server fixes these numbers, so they must match its catalogue exactly. An array type has its
// own id that can't be computed from its element's: kInt4 is 23, kInt4Array is 1007.
inline constexpr std::uint32_t kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21,
                               kInt4 = 23, kText = 25, kJson = 114, kJsonArray = 199,
                               kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBoolArray = 1000,
                               kNameArray = 1003, kInt2Array = 1005, kInt4Array = 1007,
                               kTextArray = 1009, kBpcharArray = 1014, kVarcharArray = 1015,
                               kInt8Array = 1016, kFloat4Array = 1021, kFloat8Array = 1022,
                               kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083,
                               kTimestamp = 1114, kTimestampArray = 1115, kDateArray = 1182,
                               kTimeArray = 1183, kTimestamptz = 1184, kTimestamptzArray = 1185,
                               kNumericArray = 1231, kNumeric = 1700, kUuid = 2950,
                               kUuidArray = 2951, kJsonb = 3802, kJsonbArray = 3807;

}  // namespace corvane::postgres::oid
