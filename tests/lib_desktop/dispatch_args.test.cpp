// Argument decoding through the dispatcher: names, keys, types, ranges and the
// order in which arguments are judged. A refused call never reaches a device.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "lib_desktop/args.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::Call;

// Puts a real dispatcher in front of a simulated bus, so a test can check both the answer text and
// whether the bus was touched. Each test gets its own fixture, so the bus counters start afresh
// and count the work of that test alone.
class DispatchArgsTest : public ::testing::Test {
 protected:
  // One controller is attached so that there is a device on the bus. With an empty bus, the zero
  // transfer counts below would say little about whether a refused call was stopped in time.
  DispatchArgsTest() { bus.attach(std::make_shared<sim::Controller>()); }

  // Sends arguments as JSON text and leaves the other payload fields of Call at their defaults.
  // Tests that need raw_payload or bulk_bytes fill in a Call themselves.
  app_lib::Answer call(const std::string& name, const std::string& json) {
    Call c;
    c.name = name;
    c.args_json = json;
    return dispatcher.invoke_sync(std::move(c));
  }

  // Declaration order matters here. The bus is built from the clock and the dispatcher from both,
  // and members are constructed from top to bottom and destroyed in reverse. Moving the dispatcher
  // up would hand it objects that do not exist yet.
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  app_lib::Dispatcher dispatcher{app_lib::Env{bus, clock, nullptr}};
};

// Two kinds of refusal share this table. An unknown name answers "Command ... not found" with the
// name copied as it came, so the trailing space in "list_devices " leaves two spaces in the text.
// A bad argument names the argument, the command and the reason.
TEST_F(DispatchArgsTest, RefusedCallsAnswerTheExactTextAndTouchNothing) {
  // Integers fail in two ways. A whole number outside the range is an "invalid value", as 256 is
  // for u8, while a number with a fraction or exponent is an "invalid type", even when it is
  // whole: 1e2 is reported as floating point `100.0`. 18446744073709551616 is 2^64, one more than
  // a u64 holds, so it too is read as floating point and printed rounded, as
  // `18446744073709552000.0`.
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
      // The optional expect: decoded after options, an object of two integers.
      {"flash_mva", R"({"expect":"x","bus":1,"address":1,"path":"/x","options":null})",
       "invalid args `options` for command `flash_mva`: invalid type: null, expected struct FlashOptions"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":"x"})",
       "invalid args `expect` for command `flash_mva`: invalid type: string \"x\", expected struct Expect"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":[64,4660]})",
       "invalid args `expect` for command `flash_mva`: invalid type: sequence, expected struct Expect"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":64}})",
       "invalid args `expect` for command `flash_mva`: missing field `crc`"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"crc":1}})",
       "invalid args `expect` for command `flash_mva`: missing field `size`"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":64,"crc":65536}})",
       "invalid args `expect` for command `flash_mva`: invalid value: integer `65536`, expected u16"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":-1,"crc":1}})",
       "invalid args `expect` for command `flash_mva`: invalid value: integer `-1`, expected u64"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":"64","crc":1}})",
       "invalid args `expect` for command `flash_mva`: invalid type: string \"64\", expected u64"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":64,"crc":1.0}})",
       "invalid args `expect` for command `flash_mva`: invalid type: floating point `1.0`, expected u16"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":64,"crc":1,"crc":2}})",
       "invalid args `expect` for command `flash_mva`: duplicate field `crc`"},
  };
  // The cases run one after another on the same dispatcher and bus, so the counters read after the
  // loop cover the whole table. The trace carries the name and JSON of the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.json);
    // Decoding stops at the first argument refused in table order. With
    // {"len":"x","kind":5,"bus":300} three values are wrong and address is absent, yet the answer
    // speaks of bus alone.
    auto a = call(c.name, c.json);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.error);
    // A refused argument is the caller's mistake (the CLI's usage exit); an unknown command is not an argument.
    const bool argument = std::string(c.error).rfind("invalid args ", 0) == 0;
    // The expected kind follows from the expected text: rfind with position 0 tests for a prefix.
    // "Command List_devices not found" lacks "invalid args " and must give Other, while the texts
    // that begin with it must give Invalid.
    EXPECT_EQ(a.kind, argument ? tv::ErrorKind::Invalid : tv::ErrorKind::Other);
  }
  // Both counters are needed. A call could open a handle and then fail before it transferred
  // anything, which the transfer count alone would not show.
  EXPECT_EQ(bus.transfer_count(), 0u);
  EXPECT_EQ(bus.open_handles_total(), 0);
}

// A raw byte payload has no keys, so an argument cannot be looked up in it. get_report therefore
// fails at bus, its first argument, and a command that takes no arguments is unaffected.
TEST_F(DispatchArgsTest, ARawBytesPayloadFailsTheFirstArgumentOnly) {
  Call c;
  c.name = "get_report";
  c.raw_payload = std::vector<std::uint8_t>{1, 2, 3};
  // The call is passed without std::move because c is used again below with the same raw_payload
  // and another name.
  auto a = dispatcher.invoke_sync(c);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "invalid args `bus` for command `get_report`: command get_report expected a value for key bus but the "
            "IPC call used a bytes payload");
  // Without arguments there is nothing to decode: the command runs.
  c.name = "hid_check_device";
  // The three raw bytes are still attached here, so success shows that the payload form is judged
  // when an argument is looked up and not when the call arrives.
  a = dispatcher.invoke_sync(c);
  EXPECT_TRUE(a.ok);
  // The body is the JSON text of the command's result. A result of false is still a successful
  // call, which is why ok is true.
  EXPECT_EQ(a.body, "false");
  EXPECT_EQ(bus.transfer_count(), 0u);
}

// An absent vendorId and an explicit null are both accepted, and so is 34952, which fits a u16.
// The "state" object matches no argument and is passed over, although its value is not a simple
// one.
TEST_F(DispatchArgsTest, OptionalVendorIdAndStrayMembersAreAccepted) {
  for (const char* json : {R"({"known":["1:1"],"timeoutMs":0})", R"({"known":["1:1"],"timeoutMs":0,"vendorId":null})",
                           R"({"known":["1:1"],"timeoutMs":0,"vendorId":34952,"state":{"x":1}})"}) {
    SCOPED_TRACE(json);
    auto a = call("wait_for_boot", json);
    EXPECT_TRUE(a.ok) << a.body;
    // The body null together with ok means that the arguments were decoded and the command itself
    // ran to an answer, with timeoutMs at 0.
    EXPECT_EQ(a.body, "null");
  }
}

TEST_F(DispatchArgsTest, MalformedJsonIsRefusedBeforeAnyWork) {
  // Each text holds a complete, valid set of arguments for its command; only
  // the fault around them decides.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The json member is a std::string and not a pointer because the deeply nested case is put
  // together at run time. Its 70 brackets sit inside the outer object, which makes 71 levels.
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"get_report", R"({"bus":1,"address":)"},
      // Broken values of members that no argument names.
      {"get_report", R"({"zz":[},"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":[1,],"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":{"a" 1},"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":{"a":1,},"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":tru,"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":nul,"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":01,"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":1e999,"bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":"\q","bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":"\ud800","bus":1,"address":1,"kind":"input","len":8})"},
      {"get_report", R"({"zz":)" + deep + R"(,"bus":1,"address":1,"kind":"input","len":8})"},
      // Anything after the object.
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":8}{"bus":2})"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":8} {})"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":8}})"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":8},)"},
      {"get_report", R"({"bus":1,"address":1,"kind":"input","len":8,})"},
      // A refused value followed by broken text: the text is judged first.
      {"send_report", R"({"bus":1,"address":1,"kind":"output","data":[1,"a",],"padTo":0})"},
      {"send_report", R"({"bus":1,"address":1,"kind":"output","data":[300,[}],"padTo":0})"},
      {"wait_for_boot", R"({"known":[1,{]],"timeoutMs":0})"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{"dry_run":1,"x":[}})"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":[true,false,true,false,}]})"},
      {"flash_mva", R"({"bus":1,"address":1,"path":"/x","options":{},"expect":{"size":1,"x":[}})"},
      {"hid_check_device", "{,}"},
      {"hid_check_device", "{} {}"},
      {"get_report", "[1,]"},
      {"get_report", R"("a" "b")"},
  };
  // The table shows that the text as a whole is parsed before a value is judged. [1,"a",] has both
  // a wrong element type and a trailing comma, and the comma decides. hid_check_device is here
  // because even a command without arguments has its text parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.json.substr(0, 90));
    auto a = call(c.name, c.json);
    EXPECT_FALSE(a.ok);
    // A syntax fault answers "invalid args for command" with no argument name between, unlike the
    // refusal of a value, which reads "invalid args `bus` for command". This tells the two stages
    // apart. Only the prefix is compared, so the parser's own wording after the colon may change
    // without breaking the test.
    EXPECT_EQ(a.body.rfind(std::string("invalid args for command `") + c.name + "`: ", 0), 0u) << a.body;
    EXPECT_EQ(a.kind, tv::ErrorKind::Invalid);
  }
  EXPECT_EQ(bus.transfer_count(), 0u);
  EXPECT_EQ(bus.open_handles_total(), 0);

  // Nesting well within the limit, in a member no argument names, is read through.
  const std::string nested = std::string(60, '[') + std::string(60, ']');
  // With the outer object this text is 61 levels deep, against 71 in the refused case above. The
  // limit must lie between the two, and the test does not fix it more closely.
  auto a = call("hid_check_device", R"({"zz":)" + nested + "}");
  EXPECT_TRUE(a.ok) << a.body;
}

// Four separate limits are tested one step beyond their edge or further: the number of strings in
// a list, the bytes in one string, the bytes in a byte array and the size of the whole JSON text.
// The last part then shows that a full list of strings is still taken.
TEST_F(DispatchArgsTest, OversizedArgumentsAreRefusedWithTheLimit) {
  using app_lib::args::kMaxBytes;
  using app_lib::args::kMaxJsonText;
  using app_lib::args::kMaxStringBytes;
  using app_lib::args::kMaxStrings;
  // Builds a JSON array of n strings, each len letters long. strings(2, 3) gives ["kkk","kkk"],
  // and the comma goes before each element except the first.
  auto strings = [](std::size_t n, std::size_t len) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string(len, 'k') + "\"";
    return s + "]";
  };
  // The text is well formed and its two arguments are valid, so its size alone is at fault. The
  // filler sits in a member that no argument names. The characters around it add 35 bytes, so with
  // a limit of 41943040 the text has 41943075 bytes, and that is the number the message must show.
  const std::string padded = R"({"known":[],"timeoutMs":0,"pad":")" + std::string(kMaxJsonText, ' ') + R"("})";
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"wait_for_boot", R"({"known":)" + strings(kMaxStrings + 1, 3) + R"(,"timeoutMs":0})",
       "invalid args `known` for command `wait_for_boot`: invalid length 4097, expected at most 4096 strings"},
      {"wait_for_boot", R"({"known":)" + strings(1, kMaxStringBytes + 1) + R"(,"timeoutMs":0})",
       "invalid args `known` for command `wait_for_boot`: invalid length 65537, expected at most 65536 bytes in a "
       "string"},
      {"inspect_mva", R"({"path":")" + std::string(kMaxStringBytes + 1, 'p') + R"("})",
       "invalid args `path` for command `inspect_mva`: invalid length 65537, expected at most 65536 bytes in a "
       "string"},
      {"wait_for_boot", padded,
       fmt::format("invalid args for command `wait_for_boot`: {} bytes of JSON arguments, more than the 41943040 "
                   "accepted",
                   padded.size())},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because one of these texts is over 40 MB, and a failure
    // would otherwise print all of it.
    SCOPED_TRACE(c.json.substr(0, 60));
    auto a = call(c.name, c.json);
    EXPECT_FALSE(a.ok);
    // Limits appear as plain numbers in the expected texts: 4097 against 4096, 65537 against
    // 65536. The inputs are built from the constants, so changing a constant makes this comparison
    // fail until the text is changed too.
    EXPECT_EQ(a.body, c.error);
    // A refused argument is the caller's mistake (the CLI's usage exit); an unknown command is not an argument.
    const bool argument = std::string(c.error).rfind("invalid args ", 0) == 0;
    // The prefix "invalid args " also fits the message for an oversized text, which names no
    // argument, so all four cases expect Invalid.
    EXPECT_EQ(a.kind, argument ? tv::ErrorKind::Invalid : tv::ErrorKind::Other);
  }

  // The same limit holds for bytes that the bridge expanded.
  Call bulk;
  bulk.name = "save_temp_mva";
  // One byte over the limit, 16777217 in all, held under the key of the argument it stands for.
  // args_json is left unset, so the refusal must come from the bulk bytes and not from JSON text.
  bulk.bulk_bytes["bytes"] = std::vector<std::uint8_t>(kMaxBytes + 1, 1);
  auto a = dispatcher.invoke_sync(std::move(bulk));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "invalid args `bytes` for command `save_temp_mva`: invalid length 16777217, expected at most 16777216 "
            "bytes");

  // At the limits everything is taken.
  const app_lib::args::ArgDef def[] = {{"known", app_lib::args::Kind::Strings}};
  app_lib::args::Payload p;
  const std::string at_limit = R"({"known":)" + strings(kMaxStrings, 3) + "}";
  p.json = at_limit;
  // decode is called directly here because the answer of wait_for_boot would not show how many
  // strings arrived. The small table with one entry is enough, since decode judges the arguments
  // it is given.
  auto r = app_lib::args::decode("wait_for_boot", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  // Results stand in the order of the table, so index 0 is "known". std::get throws if the value
  // holds another type, which makes this a check of the type as well as the count.
  EXPECT_EQ(std::get<std::vector<std::string>>((*r)[0]).size(), kMaxStrings);
  EXPECT_EQ(bus.transfer_count(), 0u);
}

// An 8 MiB firmware in its widest JSON form ("255," per byte) stays within the
// limits; the release benchmark decodes one in full.
static_assert(app_lib::args::kMaxJsonText >= std::size_t{4} * (8u << 20) + 64);
// 8u << 20 is 8388608 bytes, half of the 16777216 accepted. The text bound above comes to 4 *
// 8388608 + 64 = 33554496, which is below 41943040. Lowering either constant too far stops the
// build here instead of failing at run time.
static_assert(app_lib::args::kMaxBytes >= (8u << 20));

// The decoded values themselves, for the forms whose result a body cannot show.
TEST(DecodeArgs, FlashOptionsFormsAndOptionalValues) {
  using app_lib::args::FlashOptionFlags;
  using app_lib::args::Kind;
  const app_lib::args::ArgDef def[] = {{"options", Kind::FlashOptions}};
  // The flags in expect are filled by position, so these rows depend on the order of the fields in
  // FlashOptionFlags. The array form of the options uses that order too, and flags not given are
  // false: [true] sets the first and leaves two unset. In the object form "dryRun" is just an
  // unknown member, so dry_run stays false in that row.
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
    // This has to be an ASSERT and not an EXPECT, because the next step reads the value out of r
    // and there is none after a failed decode.
    ASSERT_TRUE(r.ok()) << r.error();
    auto got = std::get<FlashOptionFlags>((*r)[0]);
    EXPECT_EQ(got.dry_run, c.expect.dry_run);
    EXPECT_EQ(got.allow_flashboot, c.expect.allow_flashboot);
    EXPECT_EQ(got.ignore_flags, c.expect.ignore_flags);
  }

  const app_lib::args::ArgDef wait[] = {{"timeoutMs", Kind::U64}, {"vendorId", Kind::OptU16}};
  app_lib::args::Payload p;
  // Both values are the largest their types accept. 18446744073709551615 is 2^64 - 1, and one more
  // is refused as floating point in the table of refused calls.
  p.json = R"({"timeoutMs":18446744073709551615,"vendorId":65535})";
  auto r = app_lib::args::decode("wait_for_boot", wait, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<std::uint64_t>((*r)[0]), UINT64_MAX);
  // A present OptU16 is range checked as a u16 but stored as a std::uint64_t. Asking the variant
  // for a 16-bit type here would not match.
  EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 65535u);

  // expect: absent or null is no check; other members are ignored; the chip
  // may be left out or null.
  const app_lib::args::ArgDef expect[] = {{"expect", Kind::OptExpect}};
  // An empty want means that decoding succeeds and yields no ExpectFields. That differs from {0,
  // 0}, where size and crc were given and happen to be zero. The defaults on chip and sha256 let
  // rows leave them out.
  struct ExpectCase {
    const char* json;
    std::optional<std::pair<std::uint64_t, std::uint16_t>> want;
    std::optional<std::string> chip = std::nullopt;
    std::optional<std::string> sha256 = std::nullopt;
  } expect_cases[] = {
      {"{}", std::nullopt},
      {R"({"expect":null})", std::nullopt},
      {R"({"expect":{"crc":65535,"size":18446744073709551615,"name":"fw.mva"}})",
       std::pair<std::uint64_t, std::uint16_t>{UINT64_MAX, 0xFFFF}},
      {R"({"expect":{"size":0,"crc":0}})", std::pair<std::uint64_t, std::uint16_t>{0, 0}},
      {R"({"expect":{"size":1,"crc":2,"chip":"MT166"}})", std::pair<std::uint64_t, std::uint16_t>{1, 2}, "MT166"},
      {R"({"expect":{"chip":null,"size":1,"crc":2}})", std::pair<std::uint64_t, std::uint16_t>{1, 2}},
      {R"({"expect":{"size":1,"crc":2,"sha256":null}})", std::pair<std::uint64_t, std::uint16_t>{1, 2}},
      {R"({"expect":{"size":1,"crc":2,"sha256":"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}})",
       std::pair<std::uint64_t, std::uint16_t>{1, 2}, std::nullopt,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : expect_cases) {
    SCOPED_TRACE(c.json);
    p.json = c.json;
    auto e = app_lib::args::decode("flash_mva", expect, p);
    ASSERT_TRUE(e.ok()) << e.error();
    // get_if gives null when the value holds something other than ExpectFields, which is how an
    // absent or null expect shows itself.
    const auto* got = std::get_if<app_lib::args::ExpectFields>(&(*e)[0]);
    // The ASSERT ties got to want: past this line either both are present or neither is, so
    // reading want inside the if is valid.
    ASSERT_EQ(got != nullptr, c.want.has_value());
    if (got) {
      EXPECT_EQ(got->size, c.want->first);
      EXPECT_EQ(got->crc, c.want->second);
      EXPECT_EQ(got->chip, c.chip);
      // The digest row is written in upper case and expected in lower case, so decode must bring
      // the digits to one form. A null sha256 counts as not given.
      EXPECT_EQ(got->sha256, c.sha256);
    }
  }
  // A pinned SHA-256 is never dropped for being malformed: it is refused.
  for (const char* sha : {R"("abc")", "5", R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a")"}) {
    SCOPED_TRACE(sha);
    // Each sha already carries its own JSON quotes, so "abc" goes in as a string and 5 as a
    // number. The third has 63 hex digits, one fewer than the 64 of a SHA-256.
    const std::string text = std::string(R"({"expect":{"size":1,"crc":2,"sha256":)") + sha + "}}";
    p.json = text;
    EXPECT_FALSE(app_lib::args::decode("flash_mva", expect, p).ok());
  }
  // A chip that is not a string is refused like any other member.
  p.json = R"({"expect":{"size":1,"crc":2,"chip":5}})";
  auto bad_chip = app_lib::args::decode("flash_mva", expect, p);
  ASSERT_FALSE(bad_chip.ok());
  EXPECT_EQ(bad_chip.error(),
            "invalid args `expect` for command `flash_mva`: invalid type: integer `5`, expected a string");
}

TEST(DecodeArgs, BulkBytesStandForTheKeyAndALaterDuplicateKeyWins) {
  using app_lib::args::Kind;
  // Two entries, so that one can come from the bulk map and the other from the JSON text in the
  // same decode. Their order here fixes the indexes used on the result.
  const app_lib::args::ArgDef def[] = {{"data", Kind::Bytes}, {"padTo", Kind::U64}};
  std::map<std::string, std::vector<std::uint8_t>> bulk = {{"data", {7, 8, 9}}};
  app_lib::args::Payload p;
  // A repeated argument key is accepted and the last one counts, so padTo is 64. Inside options or
  // expect a repeated field is refused as a duplicate instead. The text has no "data" key, which
  // leaves that one to the bulk map.
  p.json = R"({"padTo":1,"padTo":64})";
  // The payload holds just a pointer to the map, so the map must outlive the decode call.
  p.bulk = &bulk;
  auto r = app_lib::args::decode("send_report", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*r)[0]), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 64u);

  // Straight from the JSON text, every value of the range and the empty array.
  std::string big = R"({"padTo":0,"data":[)";
  // Writes 0 to 255 with a comma before each number but the first, so each value a byte can hold
  // passes through the text parser once.
  for (int i = 0; i < 256; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]}";
  p.json = big;
  // The payload is reused, so the bulk map has to be detached. Otherwise its entry for "data" from
  // the first half would still be in play and the array in the text would not be what is tested.
  p.bulk = nullptr;
  r = app_lib::args::decode("send_report", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  // This is a reference into r and not a copy, so it must not be used after r is assigned again
  // further down.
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
    // In these layouts padTo follows the array, so a correct 3 also shows that reading went on
    // from the right place after the closing bracket.
    EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 3u);
  }
  // Forms JSON forbids are refused, not read as bytes.
  for (const char* bad : {R"({"data":[01],"padTo":3})", R"({"data":[1,],"padTo":3})", R"({"data":[1 2],"padTo":3})"}) {
    SCOPED_TRACE(bad);
    app_lib::args::Payload p;
    p.json = bad;
    // A leading zero, a trailing comma and two numbers without a comma are tried. The check is
    // that decode fails, not which message it gives.
    EXPECT_FALSE(app_lib::args::decode("send_report", def, p).ok());
  }
}

}  // namespace

// Bulk bytes under a key that is not a bytes argument answer exactly as the
// same numbers written as a JSON array would.
TEST(DecodeArgs, BulkBytesForAnotherTypeAreJudgedAsTheirArray) {
  using app_lib::args::Kind;
  // bytes and json must describe the same numbers, because the test compares the two routes with
  // each other and not with a fixed text.
  struct Case {
    Kind kind;
    std::vector<std::uint8_t> bytes;
    const char* json;
  };
  // No row uses Kind::Bytes, the one type for which bulk bytes are the natural form. An empty
  // array and a list of four flags are included because there the length could matter as well as
  // the element type.
  const Case cases[] = {
      {Kind::U8, {1}, "[1]"},
      {Kind::String, {7}, "[7]"},
      {Kind::Strings, {7}, "[7]"},
      {Kind::Strings, {}, "[]"},
      {Kind::OptU16, {1}, "[1]"},
      {Kind::FlashOptions, {1}, "[1]"},
      {Kind::FlashOptions, {0, 0, 0, 0}, "[0,0,0,0]"},
  };
  for (const auto& c : cases) {
    const app_lib::args::ArgDef def[] = {{"x", c.kind}};
    std::map<std::string, std::vector<std::uint8_t>> bulk = {{"x", c.bytes}};
    app_lib::args::Payload typed;
    // The JSON object is empty, so "x" can be found in the bulk map alone.
    typed.json = "{}";
    typed.bulk = &bulk;
    app_lib::args::Payload plain;
    const std::string text = std::string(R"({"x":)") + c.json + "}";
    plain.json = text;
    auto a = app_lib::args::decode("cmd", def, typed);
    auto b = app_lib::args::decode("cmd", def, plain);
    // Comparing ok first means that error() is read only when both routes failed. If both succeed,
    // the test is content with that and does not compare the decoded values.
    ASSERT_EQ(a.ok(), b.ok()) << c.json;
    if (!a.ok()) {
      EXPECT_EQ(a.error(), b.error()) << c.json;
    }
  }
}
