#pragma once
// One JSON encoder per record; keys in declaration order, integers as numbers,
// absent values as null, byte sequences as arrays of numbers.
#include "lib_desktop/json_encode.hpp"
#include "lib_desktop/mva_info.hpp"
#include "mva/mva.hpp"
#include "proto/basic.hpp"
#include "proto/mini_mva.hpp"
#include "proto/plan.hpp"

namespace app_lib {

json encode(const mva::Block& b);
json encode(const mva::CodeMeta& c);
json encode(const mva::FlashRegion& r);
json encode(const mva::Mva& m);
json encode(const proto::BasicBody& b);
json encode(const proto::PlanEntry& e);
json encode(const proto::MiniMvaInfo& i);
json encode(const MvaInfo& i);

}  // namespace app_lib
