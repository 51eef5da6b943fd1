// JSON texts that the quick walk of the grammar and the token reader must
// read alike: whitespace everywhere, escapes, repeated keys, runs of plain
// integers and of empty items with a different item after them, members a
// shape reads past, and a byte out of place at each step of the grammar.
#pragma once

#include <string>
#include <vector>

#include "internal/json/parse.hpp"

namespace quinda::testsupport {

inline std::vector<std::string> QuickReadTexts() {
  std::string run_ints = "[";
  std::string run_empty = "[";
  for (int i = 0; i < 40; ++i) {
    run_ints += (i ? (i % 7 == 0 ? " , " : ",") : "") + std::to_string(i * 37);
    run_empty += (i ? (i % 5 == 0 ? ", " : ",") : "") + std::string(i % 3 == 0 ? "{ }" : "[]");
  }
  run_ints += ",1.5,-2,\"x\"]";
  run_empty += ",{\"a\":[]}]";
  return {
      " {\n\t\"a\" :\r [ 1 , -0 , 2.50e+3 , true , false , null , \"s\" ] ,\"b\":{ } , \"c\" : [ ] "
      "} ",
      R"({"k\u0065y":"v\n","key":[{"x":1},{"x":2}],"\"q\"":"\u00e9"})",
      R"({"a":{"deep":[1,{"b":2}]},"b":1,"a":[3],"a":"last"})",
      R"({"":0,"a":1,"":2})",
      "{\"runs\":" + run_ints + ",\"empty\":" + run_empty + "}",
      R"({"a":[[[[{"b":[[{}]]}]]]]})",
      R"({"long":"abcdefghijklmnopqrstuvwxyz","n":123456789012345678901234567890})",
      "{\"a\":1} x",
      "{\"a\":1} {\"b\":2}",
      R"({"a":[1,2,)",
      R"({"a":1,"a":2})",
      R"({"a":[1,]})",
      R"({"a":tru})",
      R"({"a":"\ud83d\ude00\ud800"})",
      R"({"a" 1})",
      "{\"a\":\"\xFF\"}",
      // Members that a shape builds and members it reads past.
      R"({"id":1,"items":[{"k":1,"z":[1,{"q":2}]},{"k":[1,2]}],"tags":{"t":{"x":1,"y":2}},)"
      R"("name":"n","other":{"deep":[[[]]],"s":"\u00e9"},"id":[2]})",
      R"({"other":[1,2,})",
      R"({"other":[[[[[1]]]]],"id":0})",
      "{\"other\":\"\xFF\",\"id\":0}",
      R"({"items":[{"k":{"a":1,"a":2}},{"z":{"b":1,"b":2}}]})",
  };
}

// The options they are read under: repeated keys refused, merged or kept,
// any bytes in strings, values after the first, a shallow depth.
inline std::vector<json::ParseOptions> QuickReadOptions() {
  std::vector<json::ParseOptions> sets(5);
  sets[1].duplicates = json::Duplicates::LastWins;
  sets[2].duplicates = json::Duplicates::Keep;
  sets[2].require_utf8 = false;
  sets[3].duplicates = json::Duplicates::LastWins;
  sets[3].allow_trailing = true;
  sets[4].duplicates = json::Duplicates::LastWins;
  sets[4].max_depth = 5;
  return sets;
}

}  // namespace quinda::testsupport
