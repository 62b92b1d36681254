// Reading the connect request from JSON: both forms, defaults, and the
// reader's exact error texts.
#include <string>

#include <gtest/gtest.h>

#include "console-core/json.h"
#include "src/console/connect_request.h"

namespace orv {
namespace {

// Parses the text and hands the result to the reader; if parsing fails, the expectation records
// the bad text and a default-constructed Json is read instead, so the test still gets a Result to
// check.
Result<ConnectReq> read(const char* text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return connect_req_from_value(v ? *v : Json());
}

// One rejected request: its JSON text and the exact error text the reader must return.
struct ErrorCase {
  const char* json;
  const char* error;
};

// Keeps test names short: a case prints as its request text.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.json; }

class ConnectReqErrors : public ::testing::TestWithParam<ErrorCase> {};

// Compares whole error strings, so any change in the reader's wording, quoting or backticks fails
// these cases.
TEST_P(ConnectReqErrors, FailWithTheReaderText) {
  auto r = read(GetParam().json);
  ASSERT_FALSE(r) << GetParam().json;
  EXPECT_EQ(r.error(), GetParam().error);
}

// Each case runs once through FailWithTheReaderText. The array form is positional: 0 elements is
// reported against the 14 the struct has, and 15 as one too many. The serial member takes an
// object or a 5-element array. An exponent such as 2e1 counts as floating point and prints as
// `20.0`.
INSTANTIATE_TEST_SUITE_P(
    ConnectReq, ConnectReqErrors,
    ::testing::Values(
        ErrorCase{R"({})", "missing field `kind`"},
        ErrorCase{R"({"Kind":"ssh","host":"h"})", "missing field `kind`"},
        // "kind" sorts before "port": the first failing member in byte order wins.
        ErrorCase{R"({"port":"x","kind":1})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"kind":null})", "invalid type: null, expected a string"},
        ErrorCase{R"({"kind":"ssh","host":null})", "invalid type: null, expected a string"},
        ErrorCase{R"({"kind":"ssh","port":65536})", "invalid value: integer `65536`, expected u16"},
        ErrorCase{R"({"kind":"ssh","port":-1})", "invalid value: integer `-1`, expected u16"},
        ErrorCase{R"({"kind":"ssh","port":22.0})", "invalid type: floating point `22.0`, expected u16"},
        ErrorCase{R"({"kind":"ssh","port":22.5})", "invalid type: floating point `22.5`, expected u16"},
        ErrorCase{R"({"kind":"ssh","port":2e1})", "invalid type: floating point `20.0`, expected u16"},
        ErrorCase{R"({"kind":"ssh","port":"22"})", "invalid type: string \"22\", expected u16"},
        ErrorCase{R"({"kind":"ssh","port":null})", "invalid type: null, expected u16"},
        ErrorCase{R"({"kind":"ssh","cols":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"kind":"ssh","rows":true})", "invalid type: boolean `true`, expected u32"},
        ErrorCase{R"({"kind":"ssh","saveSecret":null})", "invalid type: null, expected a boolean"},
        ErrorCase{R"({"kind":"ssh","saveSecret":1})", "invalid type: integer `1`, expected a boolean"},
        ErrorCase{R"({"kind":"ssh","password":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"kind":"ssh","deviceId":[]})", "invalid type: sequence, expected a string"},
        ErrorCase{R"({"kind":"ssh","keyPath":{}})", "invalid type: map, expected a string"},
        ErrorCase{R"({"kind":"serial","serial":{}})", "missing field `baudRate`"},
        ErrorCase{R"({"kind":"serial","serial":[9600,8,"none",1]})",
                  "invalid length 4, expected struct SerialSettings with 5 elements"},
        ErrorCase{R"({"kind":"serial","serial":[9600,8,"none",1,"none",0]})",
                  "invalid length 6, expected fewer elements in array"},
        ErrorCase{R"({"kind":"serial","serial":{"baudRate":9600,"dataBits":300,"parity":"none","stopBits":1,"flowControl":"none"}})",
                  "invalid value: integer `300`, expected u8"},
        ErrorCase{R"({"kind":"serial","serial":"fast"})",
                  "invalid type: string \"fast\", expected struct SerialSettings"},
        ErrorCase{R"([])", "invalid length 0, expected struct ConnectReq with 14 elements"},
        ErrorCase{R"(["telnet","h",0,"","",null,"",null,false,"",null,100,30,null,"extra"])",
                  "invalid length 15, expected fewer elements in array"},
        ErrorCase{R"(["telnet","h",70000])", "invalid value: integer `70000`, expected u16"},
        ErrorCase{R"("ssh")", "invalid type: string \"ssh\", expected struct ConnectReq"},
        ErrorCase{R"(null)", "invalid type: null, expected struct ConnectReq"},
        ErrorCase{R"(7)", "invalid type: integer `7`, expected struct ConnectReq"}));

// A request naming only kind must fill every other member with its default: empty strings, port 0,
// absent optionals, saveSecret false, cols 100 and rows 30.
TEST(ConnectReq, KindAloneTakesEveryDefault) {
  // Unknown names, also one differing only in case, are skipped unexamined.
  auto r = read(R"({"kind":"ssh","Kind":5,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(r) << r.error();
  const ConnectReq& q = *r;
  EXPECT_EQ(q.kind, "ssh");
  EXPECT_EQ(q.host, "");
  EXPECT_EQ(q.port, 0);
  EXPECT_EQ(q.username, "");
  EXPECT_EQ(q.auth, "");
  EXPECT_FALSE(q.password);
  EXPECT_EQ(q.keyPath, "");
  EXPECT_FALSE(q.passphrase);
  EXPECT_FALSE(q.saveSecret);
  EXPECT_EQ(q.comPort, "");
  EXPECT_FALSE(q.serial);
  // 100 columns and 30 rows are the defaults, not zero, so a missing size still gives a usable
  // terminal.
  EXPECT_EQ(q.cols, 100u);
  EXPECT_EQ(q.rows, 30u);
  EXPECT_FALSE(q.deviceId);
}

// Every member is given, with edge values: 65535 for port (the u16 top), 4294967295 for cols (the
// u32 top) and 0 for rows. Port also appears twice.
TEST(ConnectReq, ObjectFormReadsEveryMemberExactly) {
  auto r = read(R"({"kind":"ssh","host":"  Router ","port":65535,"username":" u ","auth":"key",
                    "password":"","keyPath":" /k ","passphrase":" p ","saveSecret":true,"comPort":" ",
                    "serial":[115200,7,"even",2,"hardware"],"cols":4294967295,"rows":0,"deviceId":"",
                    "port":2222})");
  ASSERT_TRUE(r) << r.error();
  const ConnectReq& q = *r;
  EXPECT_EQ(q.host, "  Router ");  // nothing trimmed while reading
  // The later "port":2222 replaces the earlier 65535, so a repeated name is neither an error nor
  // first-wins.
  EXPECT_EQ(q.port, 2222);         // the last of a repeated name counts
  EXPECT_EQ(q.username, " u ");
  EXPECT_EQ(q.auth, "key");
  // An empty string must stay distinct from an absent password; the optional keeps the two apart.
  EXPECT_EQ(q.password, std::optional<std::string>(""));  // present and empty
  EXPECT_EQ(q.keyPath, " /k ");
  EXPECT_EQ(q.passphrase, std::optional<std::string>(" p "));
  EXPECT_TRUE(q.saveSecret);
  EXPECT_EQ(q.comPort, " ");
  ASSERT_TRUE(q.serial);
  // The five-element serial array maps in order to baud rate, data bits, parity, stop bits and
  // flow control.
  EXPECT_EQ(*q.serial, (SerialSettings{115200, 7, "even", 2, "hardware"}));
  EXPECT_EQ(q.cols, 4294967295u);
  EXPECT_EQ(q.rows, 0u);
  EXPECT_EQ(q.deviceId, std::optional<std::string>(""));
}

TEST(ConnectReq, ArrayFormFollowsMemberOrder) {
  // Two elements fill kind and host; a shorter array is allowed, and the remaining positions take
  // the same defaults as the object form.
  auto shortest = read(R"(["telnet","10.0.0.9"])");
  ASSERT_TRUE(shortest) << shortest.error();
  EXPECT_EQ(shortest->kind, "telnet");
  EXPECT_EQ(shortest->host, "10.0.0.9");
  EXPECT_EQ(shortest->port, 0);
  EXPECT_EQ(shortest->cols, 100u);
  EXPECT_EQ(shortest->rows, 30u);

  // All 14 positions in member order: kind, host, port, username, auth, password, keyPath,
  // passphrase, saveSecret, comPort, serial, cols, rows, deviceId. A null in an optional position
  // leaves that member absent.
  auto full = read(R"(["ssh","h",22,"u","password",null,"k",null,false,"COM3",null,80,24,null])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->auth, "password");
  EXPECT_FALSE(full->password);
  EXPECT_EQ(full->keyPath, "k");
  EXPECT_FALSE(full->passphrase);
  EXPECT_EQ(full->comPort, "COM3");
  EXPECT_FALSE(full->serial);
  EXPECT_EQ(full->cols, 80u);
  EXPECT_EQ(full->rows, 24u);
  EXPECT_FALSE(full->deviceId);
}

// connect_req_field returns a member's 1-based position in the array form, so kind is 1,
// saveSecret 9 and deviceId 14. It returns nothing for any name that differs by case or by a
// trailing space.
TEST(ConnectReq, FieldNamesAreExact) {
  EXPECT_EQ(connect_req_field("kind"), 1);
  EXPECT_EQ(connect_req_field("saveSecret"), 9);
  EXPECT_EQ(connect_req_field("deviceId"), 14);
  EXPECT_FALSE(connect_req_field("Kind"));
  EXPECT_FALSE(connect_req_field("kind "));
  EXPECT_FALSE(connect_req_field("keypath"));
}

}  // namespace
}  // namespace orv
