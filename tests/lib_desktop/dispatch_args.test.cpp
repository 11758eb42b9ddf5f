// Argument decoding through the dispatcher: names, keys, types, ranges and the
// order in which arguments are judged. A refused call never reaches a device.
#include <gtest/gtest.h>

#include <array>

#include "lib_desktop/args.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::Call;

class DispatchArgsTest : public ::testing::Test {
 protected:
  DispatchArgsTest() { bus.attach(std::make_shared<sim::Controller>()); }

  app_lib::Answer call(const std::string& name, const std::string& json) {
    Call c;
    c.name = name;
    c.args_json = json;
    return dispatcher.invoke_sync(std::move(c));
  }

  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  app_lib::Dispatcher dispatcher{app_lib::Env{bus, clock, nullptr}};
};

TEST_F(DispatchArgsTest, RefusedCallsAnswerTheExactTextAndTouchNothing) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      // Names match exactly.
      {"List_devices", "{}", "Command List_devices not found"},
      {"list_devices ", "{}", "Command list_devices  not found"},
      {"", "{}", "Command  not found"},
      // A missing key, named after the ones before it were accepted.
      {"get_report", R"({"bus":1,"address":1,"kind":"input"})",
       "invalid args `len` for command `get_report`: command get_report missing required key len"},
      {"get_report", "[1,1,\"input\",8]",
       "invalid args `bus` for command `get_report`: command get_report missing required key bus"},
      {"inspect_mva", "{\"Path\":\"/x\"}",
       "invalid args `path` for command `inspect_mva`: command inspect_mva missing required key path"},
      // Integers: range, sign and form.
      {"get_report", R"({"bus":256,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid value: integer `256`, expected u8"},
      {"get_report", R"({"bus":-1,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid value: integer `-1`, expected u8"},
      {"get_report", R"({"bus":1.0,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: floating point `1.0`, expected u8"},
      {"get_report", R"({"bus":1e2,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: floating point `100.0`, expected u8"},
      {"get_report", R"({"bus":"1","address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: string \"1\", expected u8"},
      {"get_report", R"({"bus":true,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: boolean `true`, expected u8"},
      {"get_report", R"({"bus":null,"address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: null, expected u8"},
      {"get_report", R"({"bus":1,"address":{},"kind":"input","len":8})",
       "invalid args `address` for command `get_report`: invalid type: map, expected u8"},
      {"get_report", R"({"bus":1,"address":1,"kind":["input"],"len":8})",
       "invalid args `kind` for command `get_report`: invalid type: sequence, expected a string"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":-1})",
       "invalid args `len` for command `get_report`: invalid value: integer `-1`, expected u64"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":18446744073709551616})",
       "invalid args `len` for command `get_report`: invalid type: floating point `18446744073709552000.0`, "
       "expected u64"},
      {"hid_request_device", R"({"vendorId":65536,"productId":1})",
       "invalid args `vendorId` for command `hid_request_device`: invalid value: integer `65536`, expected u16"},
      {"hid_receive_feature_report", R"({"reportId":1,"length":0.5})",
       "invalid args `length` for command `hid_receive_feature_report`: invalid type: floating point `0.5`, "
       "expected u64"},
      {"reset_to_boot", R"({"bus":1,"address":1,"payloadLen":"256"})",
       "invalid args `payloadLen` for command `reset_to_boot`: invalid type: string \"256\", expected u64"},
      // Strings are quoted with their escapes.
      {"get_report", R"({"bus":"a\"b\\c\n","address":1,"kind":"input","len":8})",
       "invalid args `bus` for command `get_report`: invalid type: string \"a\\\"b\\\\c\\n\", expected u8"},
      // Byte arrays, element by element.
      {"send_report", R"({"bus":1,"address":1,"kind":"output","data":[1,2,300],"padTo":0})",
       "invalid args `data` for command `send_report`: invalid value: integer `300`, expected u8"},
      {"send_report", R"({"bus":1,"address":1,"kind":"output","data":[1,-2],"padTo":0})",
       "invalid args `data` for command `send_report`: invalid value: integer `-2`, expected u8"},
      {"hid_send_report", R"({"reportId":0,"data":[1,"a"]})",
       "invalid args `data` for command `hid_send_report`: invalid type: string \"a\", expected u8"},
      {"hid_send_report", R"({"reportId":0,"data":[[1]]})",
       "invalid args `data` for command `hid_send_report`: invalid type: sequence, expected u8"},
      {"save_temp_mva", R"({"bytes":"AAEC"})",
       "invalid args `bytes` for command `save_temp_mva`: invalid type: string \"AAEC\", expected a sequence"},
      {"save_temp_mva", R"({"bytes":{"0":1}})",
       "invalid args `bytes` for command `save_temp_mva`: invalid type: map, expected a sequence"},
      // Lists of strings.
      {"wait_for_boot", R"({"known":"1:2","timeoutMs":10})",
       "invalid args `known` for command `wait_for_boot`: invalid type: string \"1:2\", expected a sequence"},
      {"wait_for_boot", R"({"known":["1:2",3],"timeoutMs":10})",
       "invalid args `known` for command `wait_for_boot`: invalid type: integer `3`, expected a string"},
      // The optional vendorId is judged when present.
      {"wait_for_boot", R"({"known":[],"timeoutMs":10,"vendorId":"x"})",
       "invalid args `vendorId` for command `wait_for_boot`: invalid type: string \"x\", expected u16"},
      {"wait_for_boot", R"({"known":[],"timeoutMs":10,"vendorId":70000})",
       "invalid args `vendorId` for command `wait_for_boot`: invalid value: integer `70000`, expected u16"},
      // FlashOptions.
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":null})",
       "invalid args `options` for command `flash_mva`: invalid type: null, expected struct FlashOptions"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x"})",
       "invalid args `options` for command `flash_mva`: command flash_mva missing required key options"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{"dry_run":true,"dry_run":false}})",
       "invalid args `options` for command `flash_mva`: duplicate field `dry_run`"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{"ignore_flags":1}})",
       "invalid args `options` for command `flash_mva`: invalid type: integer `1`, expected a boolean"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":[true,"no"]})",
       "invalid args `options` for command `flash_mva`: invalid type: string \"no\", expected a boolean"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":[true,false,true,false]})",
       "invalid args `options` for command `flash_mva`: invalid length 4, expected fewer elements in array"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":"dry_run"})",
       "invalid args `options` for command `flash_mva`: invalid type: string \"dry_run\", expected struct "
       "FlashOptions"},
      // The first argument in table order is judged first, wherever it sits in the text.
      {"get_report", R"({"len":"x","kind":5,"bus":300})",
       "invalid args `bus` for command `get_report`: invalid value: integer `300`, expected u8"},
      {"flash_mva", R"({"options":null,"path":7,"bus":1,"address":1})",
       "invalid args `path` for command `flash_mva`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.json);
    auto a = call(c.name, c.json);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.error);
  }
  EXPECT_EQ(bus.transfer_count(), 0u);
  EXPECT_EQ(bus.open_handles_total(), 0);
}

TEST_F(DispatchArgsTest, ARawBytesPayloadFailsTheFirstArgumentOnly) {
  Call c;
  c.name = "get_report";
  c.raw_payload = std::vector<std::uint8_t>{1, 2, 3};
  auto a = dispatcher.invoke_sync(c);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "invalid args `bus` for command `get_report`: command get_report expected a value for key bus but the "
            "IPC call used a bytes payload");
  // Without arguments there is nothing to decode: the command runs.
  c.name = "hid_check_device";
  a = dispatcher.invoke_sync(c);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "false");
  EXPECT_EQ(bus.transfer_count(), 0u);
}

TEST_F(DispatchArgsTest, OptionalVendorIdAndStrayMembersAreAccepted) {
  for (const char* json : {R"({"known":["1:1"],"timeoutMs":0})", R"({"known":["1:1"],"timeoutMs":0,"vendorId":null})",
                           R"({"known":["1:1"],"timeoutMs":0,"vendorId":34952,"state":{"x":1}})"}) {
    SCOPED_TRACE(json);
    auto a = call("wait_for_boot", json);
    EXPECT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, "null");
  }
}

TEST_F(DispatchArgsTest, MalformedJsonIsRefusedBeforeAnyWork) {
  auto a = call("get_report", R"({"bus":1,"address":)");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body.rfind("invalid args for command `get_report`: ", 0), 0u) << a.body;
  EXPECT_EQ(bus.transfer_count(), 0u);
}

// The decoded values themselves, for the forms whose result a body cannot show.
TEST(DecodeArgs, FlashOptionsFormsAndOptionalValues) {
  using app_lib::args::FlashOptionFlags;
  using app_lib::args::Kind;
  const app_lib::args::ArgDef def[] = {{"options", Kind::FlashOptions}};
  struct Case {
    const char* json;
    FlashOptionFlags expect;
  } cases[] = {
      {R"({"options":{}})", {false, false, false}},
      {R"({"options":[]})", {false, false, false}},
      {R"({"options":[true]})", {true, false, false}},
      {R"({"options":[false,true,true]})", {false, true, true}},
      {R"({"options":{"ignore_flags":true,"dryRun":true,"x":[1]}})", {false, false, true}},
      {R"({"options":{"allow_flashboot":true,"dry_run":true}})", {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    app_lib::args::Payload p;
    p.json = c.json;
    auto r = app_lib::args::decode("flash_mva", def, p);
    ASSERT_TRUE(r.ok()) << r.error();
    auto got = std::get<FlashOptionFlags>((*r)[0]);
    EXPECT_EQ(got.dry_run, c.expect.dry_run);
    EXPECT_EQ(got.allow_flashboot, c.expect.allow_flashboot);
    EXPECT_EQ(got.ignore_flags, c.expect.ignore_flags);
  }

  const app_lib::args::ArgDef wait[] = {{"timeoutMs", Kind::U64}, {"vendorId", Kind::OptU16}};
  app_lib::args::Payload p;
  p.json = R"({"timeoutMs":18446744073709551615,"vendorId":65535})";
  auto r = app_lib::args::decode("wait_for_boot", wait, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<std::uint64_t>((*r)[0]), UINT64_MAX);
  EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 65535u);
}

TEST(DecodeArgs, BulkBytesStandForTheKeyAndALaterDuplicateKeyWins) {
  using app_lib::args::Kind;
  const app_lib::args::ArgDef def[] = {{"data", Kind::Bytes}, {"padTo", Kind::U64}};
  std::map<std::string, std::vector<std::uint8_t>> bulk = {{"data", {7, 8, 9}}};
  app_lib::args::Payload p;
  p.json = R"({"padTo":1,"padTo":64})";
  p.bulk = &bulk;
  auto r = app_lib::args::decode("send_report", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*r)[0]), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 64u);

  // Straight from the JSON text, every value of the range and the empty array.
  std::string big = R"({"padTo":0,"data":[)";
  for (int i = 0; i < 256; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]}";
  p.json = big;
  p.bulk = nullptr;
  r = app_lib::args::decode("send_report", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& data = std::get<std::vector<std::uint8_t>>((*r)[0]);
  ASSERT_EQ(data.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(data[static_cast<size_t>(i)], i);
  p.json = R"({"data":[],"padTo":0})";
  r = app_lib::args::decode("send_report", def, p);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>((*r)[0]).empty());
}

TEST(DecodeArgs, ByteArraysReadTheSameInEveryLayout) {
  using app_lib::args::Kind;
  const app_lib::args::ArgDef def[] = {{"data", Kind::Bytes}, {"padTo", Kind::U64}};
  const char* layouts[] = {
      R"({"data":[5,0,255],"padTo":3})",
      "\n{ \"data\" :\t[ 5 ,0,\r\n255 ] , \"padTo\" : 3 }\n",
      R"({"d\u0061ta":[5,0,255],"padTo":3})",                                        // escaped key
      R"({"note":"a]}\",\"b","x":{"y":[1,{"z":"]"}]},"data":[5,0,255],"padTo":3})",  // skipped members
      R"({"data":"none","data":[5,0,255],"padTo":3})",                               // the last duplicate counts
  };
  for (const char* json : layouts) {
    SCOPED_TRACE(json);
    app_lib::args::Payload p;
    p.json = json;
    auto r = app_lib::args::decode("send_report", def, p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*r)[0]), (std::vector<std::uint8_t>{5, 0, 255}));
    EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 3u);
  }
  // Forms JSON forbids are refused, not read as bytes.
  for (const char* bad : {R"({"data":[01],"padTo":3})", R"({"data":[1,],"padTo":3})", R"({"data":[1 2],"padTo":3})"}) {
    SCOPED_TRACE(bad);
    app_lib::args::Payload p;
    p.json = bad;
    EXPECT_FALSE(app_lib::args::decode("send_report", def, p).ok());
  }
}

}  // namespace
