#pragma once
// SQL Server values as the client library delivers them, turned into JSON, and JSON parameters
// turned into the typed values of an sp_executesql call.

#include <cstddef>
#include <string>

#include <boost/json/value.hpp>

namespace corvane::databases {

// One cell: the client library's type code, its bytes (the library's own structures for numeric
// and date types) and, for decimal and numeric, the column's scale.
struct MssqlCell {
  int type = 0;
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  bool is_null = false;
  int scale = 0;
};

boost::json::value mssql_column_to_json(const MssqlCell& cell);

// One parameter: the client library's type code, its bytes, and its declaration in @params.
struct MssqlParam {
  int type = 0;
  std::string bytes;
  bool is_null = false;
  std::string declaration;
};

// null binds an int NULL, flags bit, integers bigint (above the signed range decimal(20,0), so
// the value arrives whole), other numbers float, texts nvarchar(max), arrays and objects their
// compact JSON text as nvarchar(max).
MssqlParam mssql_param_from_json(const boost::json::value& value);

}  // namespace corvane::databases
