// The tests' schema validator: what it must refuse as much as what it must
// pass, so that the check on every tool output line can fail at all.
#include "support/json_schema.h"
#include "support/process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

const std::string kRoot = SERVICE_ROOT;

// Used as it stands in the cases that must pass, so it shows both forms of offset, +02:00 and Z.
// The end is 07:15Z, before the start: the schemas look at the form of each time and do not
// compare them.
const char* const kEvent =
    R"({"allDay":false,"calendar":"Team","calendarId":"work/team","end":"2026-10-07T09:15:00+02:00",
        "id":"standup","recurring":true,"start":"2026-10-07T09:00:00Z","title":"Stand-up"})";

// The value is kept as text and parsed only for the check, so it must be well-formed JSON even
// where the schema is to refuse it.
struct Case {
    const char* file;
    std::string value;
    bool valid;
};

// Refused values mostly stand near an accepted one that differs in a single point, so that a
// refusal can be put down to that point.
TEST(ToolSchemas, PassAndRefuseTheirCases) {
    std::string event = kEvent;
    // Changes the first match in a copy, so the cases do not affect each other. The text to
    // replace must occur in the event, otherwise std::string::replace throws for the position
    // npos.
    auto eventWith = [&](const std::string& from, const std::string& to) {
        std::string e = event;
        return e.replace(e.find(from), from.size(), to);
    };
    // The count agrees with the list and each event is valid by itself, so only the size of 501 is
    // left to be refused.
    json many = json::parse(R"({"count":501,"events":[],"ok":true})");
    for (int i = 0; i < 501; ++i)
        many["events"].push_back(json::parse(event));
    // Some rules that these cases fix: a failure carries no status of success beside its error;
    // recurring is left out rather than false, and location rather than empty; colours have
    // upper-case digits; base64 needs its padding, so "aGk=" passes and "aGk" does not. An error
    // name and its status number must fit together. For a request, v may be 1.5 or true but not 2.
    const Case cases[] = {
        {"calendar/status.schema.json", R"({"ok":true,"status":"full_access"})", true},
        {"calendar/status.schema.json", R"({"ok":true,"status":"granted"})", false},
        {"calendar/status.schema.json", R"({"ok":true})", false},
        {"calendar/status.schema.json", R"({"error":"x","ok":false})", true},
        {"calendar/status.schema.json", R"({"error":"x","ok":false,"status":"denied"})", false},
        {"calendar/events.schema.json", R"({"count":1,"events":[)" + event + R"(],"ok":true})",
         true},
        {"calendar/events.schema.json", R"({"count":-1,"events":[],"ok":true})", false},
        {"calendar/events.schema.json", many.dump(), false},
        {"calendar/create.schema.json", R"({"event":)" + event + R"(,"ok":true})", true},
        {"calendar/create.schema.json",
         R"({"event":)" + eventWith("09:00:00Z", "09:00:00") + R"(,"ok":true})", false},
        {"calendar/create.schema.json",
         R"({"event":)" + eventWith("\"recurring\":true", "\"recurring\":false") + R"(,"ok":true})",
         false},
        {"calendar/update.schema.json",
         R"({"event":)" + eventWith("\"id\"", "\"location\":\"\",\"id\"") + R"(,"ok":true})",
         false},
        {"calendar/delete.schema.json", R"({"deleted":)" + event + R"(,"ok":true})", true},
        {"calendar/delete.schema.json", R"({"event":)" + event + R"(,"ok":true})", false},
        {"calendar/calendars.schema.json",
         R"({"calendars":[{"allowsModifications":true,"color":"#FF7F00","id":"a/b","source":"a","title":"B"}],"ok":true})",
         true},
        {"calendar/calendars.schema.json",
         R"({"calendars":[{"allowsModifications":true,"color":"#ff7f00","id":"a/b","source":"a","title":"B"}],"ok":true})",
         false},
        {"keychain/reply.schema.json", R"({"ok":true,"v":1})", true},
        {"keychain/reply.schema.json", R"({"ok":true,"v":2})", false},
        {"keychain/reply.schema.json", R"({"ok":true,"version":"1","v":1})", true},
        {"keychain/reply.schema.json", R"({"ok":true,"secret_b64":"abc","v":1})", false},
        {"keychain/reply.schema.json",
         R"({"ok":true,"biometry":"available","device_owner":true,"secure_enclave":false,"v":1})",
         true},
        {"keychain/reply.schema.json",
         R"({"ok":true,"public_key_b64":"BIvRc7NEAvpncnomgcMmQQSfvqcWwMOkMK3k+e1Yj3f2irrKePv1u4jFwnSbMLb7BE2NSVbbxkogMSffqrl7OUU=","created":true,"v":1})",
         true},
        {"keychain/reply.schema.json",
         R"({"ok":true,"public_key_b64":"AIvRc7NEAvpncnomgcMmQQSfvqcWwMOkMK3k+e1Yj3f2irrKePv1u4jFwnSbMLb7BE2NSVbbxkogMSffqrl7OUU=","created":true,"v":1})",
         false},
        {"keychain/reply.schema.json",
         R"({"ok":false,"error":"not_found","message":"no such item","status":-25300,"v":1})",
         true},
        {"keychain/reply.schema.json",
         R"({"ok":false,"error":"not_found","message":"no such item","v":1})", false},
        {"keychain/reply.schema.json",
         R"({"ok":false,"error":"os_error","message":"keychain error","status":-25299,"v":1})",
         true},
        {"keychain/reply.schema.json",
         R"({"ok":false,"error":"denied","message":"access denied","status":-25300,"v":1})", false},
        {"keychain/request.schema.json", R"({"v":1,"op":"probe"})", true},
        {"keychain/request.schema.json", R"({"v":1.5,"op":"probe"})", true},
        {"keychain/request.schema.json", R"({"v":true,"op":"probe"})", true},
        {"keychain/request.schema.json", R"({"v":2,"op":"probe"})", false},
        {"keychain/request.schema.json", R"({"v":1,"op":"get"})", false},
        {"keychain/request.schema.json",
         R"({"v":1,"op":"get","service":")" + kRoot + R"(.mail-2","account":"a"})", true},
        {"keychain/request.schema.json",
         R"({"v":1,"op":"get","service":")" + kRoot + R"(.mail_2","account":"a"})", false},
        {"keychain/request.schema.json",
         R"({"v":1,"op":"get","service":")" + kRoot + R"(","account":"a\tb"})", false},
        {"keychain/request.schema.json",
         R"({"v":1,"op":"set","service":")" + kRoot + R"(","account":"a","secret_b64":"aGk="})",
         true},
        {"keychain/request.schema.json",
         R"({"v":1,"op":"set","service":")" + kRoot + R"(","account":"a","secret_b64":"aGk"})",
         false},
    };
    // check() returns a message, empty when the value fits. The comparison with valid therefore
    // fails both for a good value refused and for a bad one let through, but it does not show why
    // a value was refused.
    for (const Case& c : cases)
        EXPECT_EQ(halvo::test::ToolSchemas().check(c.file, json::parse(c.value)).empty(), c.valid)
            << c.file << " " << c.value;
}

// The value is a string and so meets the type; the only thing to complain about is the keyword.
// Were unknown keywords passed over, a schema could state a rule that no test ever applied. The
// message has to name the keyword.
TEST(ToolSchemas, AKeywordTheValidatorDoesNotKnowFails) {
    halvo::test::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the schema is complete on
    // disk before the set reads it.
    std::ofstream(dir.path() / "s.json") << R"({"type":"string","format":"date-time"})";
    EXPECT_NE(halvo::test::SchemaSet(dir.path()).check("s.json", "x").find("format"),
              std::string::npos);
}

// No output at all passes, and so does one line with its line feed. A line without it, an empty
// second line and a second reply are refused.
TEST(ToolSchemas, OutputIsOneLineOrNone) {
    EXPECT_EQ(halvo::test::CheckCalendarOutput({"status"}, ""), "");
    EXPECT_EQ(halvo::test::CheckCalendarOutput({"status"}, "{\"ok\":true,\"status\":\"denied\"}\n"),
              "");
    // The same value as just before, less the line feed, so the ending alone decides.
    EXPECT_NE(halvo::test::CheckCalendarOutput({"status"}, "{\"ok\":true,\"status\":\"denied\"}"),
              "");
    EXPECT_NE(halvo::test::CheckCalendarOutput({}, "{\"error\":\"a\",\"ok\":false}\n\n"), "");
    // The broker's reply follows the same rule: each of the two lines would be valid alone, but
    // together they are one too many.
    EXPECT_NE(halvo::test::CheckBrokerReply("{\"ok\":true,\"v\":1}\n{\"ok\":true,\"v\":1}\n"), "");
}

} // namespace
