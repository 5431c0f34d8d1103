/*
 * Runs ParseBody over tables of JSON, form, multipart and XML bodies and checks both the status
 * and the fields written. Each row passes through runCases to parse, which binds a fresh record to
 * a field list and turns a failure into its HTTP status, so rows share no state. A 400 means that
 * the type was recognised but the body or boundary was bad, a 422 that the type is not read at
 * all. The multipart helpers are also called directly.
 */
#include "httpserver/body/body_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/body/codecs.h"
#include "httpserver/body/multipart.h"
#include "httpserver/routing/context.h"

namespace httpserver {
namespace {

using namespace std::string_literals;

// A request record as handlers declare it; the starting values show what a parse left alone.
struct Record {
    // Not empty, so that a row expecting "" shows that the field was written and a row expecting
    // "old" that it was not.
    std::string username = "old";
    std::string password = "pw";
    std::string file_name;
};

struct Outcome {
    int status = 0;  // 0 when the parse succeeded
    Record record;
};

Outcome parse(std::string_view content_type,
              std::string_view body,
              std::string_view content_encoding = "") {
    Outcome out;
    // The entries point into out, so ParseBody writes straight into the record that is returned.
    // XML elements must match the second name with its case; in the other formats a key may differ
    // in case.
    const BodyField fields[] = {{"username", "Username", &out.record.username},
                                {"password", "Password", &out.record.password},
                                {"fileName", "FileName", &out.record.file_name}};
    const common::Status status = ParseBody(content_type, content_encoding, body, fields);
    if (!status.ok()) out.status = ErrorStatus(status.error().code);
    return out;
}

// Filled by position. Password comes last and defaults to the record's starting value, so a row
// that leaves it alone can stop at username.
struct Case {
    std::string content_type;
    std::string body;
    int status;            // 0: success
    std::string username;  // expected afterwards; "old" when left alone
    std::string password = "pw";
};

void runCases(const std::vector<Case>& cases, std::string_view content_encoding = "") {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.content_type << " | " << testing::PrintToString(c.body));
        const Outcome got = parse(c.content_type, c.body, content_encoding);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.record.username, c.username);
        // Compared on failing rows too: a body that sets password to "new" and then gives username
        // a number must still leave "pw" here.
        EXPECT_EQ(got.record.password, c.password);
    }
}

const std::string kJson = R"({"username":"kim"})";
const std::string kForm = "username=kim";
const std::string kXml = "<user><Username>kim</Username></user>";

// Parameters are cut first, then a "+" suffix replaces the subtype while the main type stays:
// application/vnd.a+b+json is read as application/json, but image/svg+xml becomes image/xml, which
// gives 422. Case is ignored, blanks are not. A missing boundary is a fault of the body, hence
// 400.
TEST(ParseBody, ChoosesParserByContentType) {
    runCases({
        {"application/json", kJson, 0, "kim"},
        {"Application/JSON; charset=utf-8", kJson, 0, "kim"},
        {"application/json;charset=utf-8", kJson, 0, "kim"},
        {"application/problem+json", kJson, 0, "kim"},
        {"application/vnd.a+b+json; v=1", kJson, 0, "kim"},
        {"text/json", kJson, 0, "kim"},
        {"json", kJson, 0, "kim"},
        // Parameters are cut at ";" without trimming, so a blank before it spoils the type.
        {"application/json ; charset=utf-8", kJson, 422, "old"},
        // A "+" inside the parameters is no suffix.
        {"application/json; profile=a+xml", kJson, 0, "kim"},
        {"application/jsonx", kJson, 422, "old"},
        {"text/plain", kJson, 422, "old"},
        {"", kJson, 422, "old"},
        {"application/x-www-form-urlencoded", kForm, 0, "kim"},
        {"APPLICATION/X-WWW-FORM-URLENCODED; charset=utf-8", kForm, 0, "kim"},
        {"application/x-www-form-urlencoded ", kForm, 422, "old"},
        {"application/x-www-form-urlencodedx", kForm, 422, "old"},
        {"text/xml", kXml, 0, "kim"},
        {"application/xml; charset=utf-8", kXml, 0, "kim"},
        {"application/atom+xml", kXml, 0, "kim"},
        {"text/html+xml", kXml, 0, "kim"},  // read as text/xml
        {"image/svg+xml", kXml, 422, "old"},
        {"application/xhtml", kXml, 422, "old"},
        // The suffix decides even when the body disagrees.
        {"application/json+xml", kJson, 400, "old"},
        {"multipart/form-data", "", 400, "old"},  // no boundary
        {"multipart/mixed; boundary=x", "--x--", 422, "old"},
    });
}

// A later duplicate wins, but null writes nothing: after "a" and then "c", a null leaves "c".
// Unknown keys are skipped, yet their values must be valid, so tru fails. The top level has to be
// an object or null, with only white space around it. The s suffix on the NUL row keeps all three
// characters; a plain literal would end after the first.
TEST(ParseBody, JsonRules) {
    // Never closed, so 400 is right at any depth, and the parser must return it without exhausting
    // the stack. The second use puts the brackets under an unknown key, where the value is
    // skipped.
    const std::string deep(5000, '[');
    runCases({
        {"application/json", R"({"USERNAME":"kim"})", 0, "kim"},
        {"application/json", R"({"username":"a","username":"c"})", 0, "c"},
        {"application/json", R"({"username":"a","UserName":"c","username":null})", 0, "c"},
        {"application/json", R"({"username":null})", 0, "old"},
        {"application/json", R"({"other":5,"nested":{"username":"x"},"list":[1,{"a":null}]})", 0,
         "old"},
        {"application/json", R"({"username":"k\u00e9\ud55c\"\n"})", 0, "ké한\"\n"},
        {"application/json", R"({"username":"a\u0000b"})", 0, "a\0b"s},
        {"application/json", R"({"username":"", "password":"  x  "})", 0, "", "  x  "},
        {"application/json", "null", 0, "old"},
        {"application/json", " \t\r\n{ \"username\" : \"kim\" } \n", 0, "kim"},
        // A wrong type fails the whole parse, leaving fields set before it untouched too.
        {"application/json", R"({"username":5})", 400, "old"},
        {"application/json", R"({"username":true})", 400, "old"},
        {"application/json", R"({"username":{}})", 400, "old"},
        {"application/json", R"({"username":["a"]})", 400, "old"},
        {"application/json", R"({"password":"new","username":5})", 400, "old"},
        {"application/json", "", 400, "old"},
        {"application/json", "  \n", 400, "old"},
        {"application/json", "[]", 400, "old"},
        {"application/json", R"("kim")", 400, "old"},
        {"application/json", "5", 400, "old"},
        {"application/json", kJson + " x", 400, "old"},
        {"application/json", kJson + "{}", 400, "old"},
        {"application/json", kJson + "null", 400, "old"},
        {"application/json", R"({"username":"kim",})", 400, "old"},
        {"application/json", R"({"username":'kim'})", 400, "old"},
        {"application/json", R"({"username":"kim","x":tru})", 400, "old"},
        {"application/json", "{\"username\":\"\xff\"}", 400, "old"},
        {"application/json", "\xef\xbb\xbf" + kJson, 400, "old"},
        {"application/json", deep, 400, "old"},
        {"application/json", R"({"username":"kim","x":)" + deep, 400, "old"},
    });
}

// Among fields whose names differ only in case, a key that names one exactly picks that one.
TEST(ParseBody, JsonExactKeyBeatsCaseFold) {
    std::string lower;
    std::string upper;
    const BodyField fields[] = {{"key", "key", &lower}, {"KEY", "KEY", &upper}};
    // KEY names the second field exactly, so upper gets "u" although lower is listed first. Key
    // matches neither exactly and goes to the first field that folds to it. If folding came first,
    // both values would land in lower and upper would stay empty.
    ASSERT_TRUE(ParseBody("application/json", "", R"({"KEY":"u","Key":"f"})", fields).ok());
    EXPECT_EQ(upper, "u");
    EXPECT_EQ(lower, "f");
}

// Pairs are split at "&" and at the first "=", and both sides are decoded: p%20w+d%2B gives "p w
// d+", as "+" is a blank and %2B a real plus. A key without "=" sets an empty value. An empty body
// succeeds here, unlike in the other formats.
TEST(ParseBody, FormRules) {
    const std::string ct = "application/x-www-form-urlencoded";
    runCases({
        {ct, "username=a&username=c", 0, "c"},
        {ct, "USERNAME=kim&PassWord=p%20w+d%2B", 0, "kim", "p w d+"},
        {ct, "username=&password", 0, "", ""},
        {ct, "&&username=x&&", 0, "x"},
        {ct, "username=a=b;c", 0, "a=b;c"},
        {ct, "username=%ED%95%9C%ea%b8%80", 0, "한글"},
        {ct, "user%6Eame=n", 0, "n"},
        {ct, "other=1&user+name=2", 0, "old"},
        {ct, "", 0, "old"},
        {ct, "username=a&password=%zz", 400, "old"},
        {ct, "username=%4", 400, "old"},
        {ct, "username=%", 400, "old"},
    });
    // runCases does not compare file_name, so it is checked here; the lower-case key still reaches
    // fileName.
    EXPECT_EQ(parse(ct, "filename=f.zip").record.file_name, "f.zip");
}

// Builds one part with its opening delimiter; the caller appends the closing one after the last
// part. The final CRLF belongs to the delimiter that follows, so it is not read as part of the
// value.
std::string part(std::string_view disposition, std::string_view value) {
    return "--XyZ\r\nContent-Disposition: " + std::string(disposition) +
           "\r\nContent-Type: text/plain\r\n\r\n" + std::string(value) + "\r\n";
}

// Only a form-data part without a filename sets a field; even an empty filename makes it a file,
// which is skipped without an error. The line --XyZa stays in the value because a delimiter must
// be followed by blanks and a line end, or by "--". A body that is never closed fails even after a
// complete part.
TEST(ParseBody, MultipartRules) {
    const std::string ct = "multipart/form-data; boundary=XyZ";
    const std::string end = "--XyZ--\r\n";
    const std::string user = part("form-data; name=\"username\"", "kim");
    runCases({
        {ct, user + end, 0, "kim"},
        {ct, user + part("form-data; name=\"USERNAME\"", "lee") + end, 0, "lee"},
        {ct, part("form-data; name=password", "") + end, 0, "old", ""},
        {ct, part("form-data; name=\"username\"; filename=\"a.txt\"", "file") + end, 0, "old"},
        {ct, part("form-data; name=\"username\"; filename=\"\"", "file") + end, 0, "old"},
        {ct, part("attachment; name=\"username\"", "x") + end, 0, "old"},
        {ct, "preamble\r\n" + user + end + "epilogue", 0, "kim"},
        {ct, "--XyZ\r\n\r\nno headers\r\n" + user + "--XyZ--", 0, "kim"},
        {ct, "--XyZ  \r\nContent-Disposition: form-data; name=username\r\n\r\n\r\n--XyZ--", 0, ""},
        {ct, "--XyZ\r\nContent-Disposition: form-data; name=username\r\n\r\n--XyZ--", 0, ""},
        {ct, part("form-data; name=\"username\"", "a\r\n--XyZa\r\n--Xy") + end, 0,
         "a\r\n--XyZa\r\n--Xy"},
        {ct, part("form-data; name=\"user\\name\"", "esc") + end, 0, "esc"},
        {"multipart/form-data; charset=x; boundary=\"a b;c\"",
         "--a b;c\r\nContent-Disposition: form-data; name=username\r\n\r\nq\r\n--a b;c--", 0, "q"},
        // The parse is all or nothing.
        {ct, user, 400, "old"},
        {ct, user + "--XyZ", 400, "old"},
        {ct, user + "--XyZ-", 400, "old"},
        {ct, "", 400, "old"},
        {ct, "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + end, 400, "old"},
        {ct, "--XyZ\r\n folded: header\r\n\r\nx\r\n" + end, 400, "old"},
        {ct, part("form-data; name=\"username", "x") + end, 400, "old"},
        {ct, "--XyZ\r\nContent-Disposition: form-data; name=username\r\n" + end, 400, "old"},
        {"multipart/form-data; boundary=", user + end, 400, "old"},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), user + end, 400, "old"},
        {"multipart/form-data; boundary", user + end, 400, "old"},
    });
}

TEST(MultipartBodyParses, AnswersForTheServer) {
    // Holds a field and a file, as both must pass. Cutting the last two bytes below leaves --XyZ,
    // an unclosed body.
    const std::string body =
        part("form-data; name=a", "1") + part("form-data; name=f; filename=x", "") + "--XyZ--";
    struct Check {
        std::string content_type;
        std::string body;
        bool parses;
    };
    for (const auto& c : std::vector<Check>{
             {"multipart/form-data; boundary=XyZ", body, true},
             {"multipart/form-data; boundary=\"XyZ\"", body, true},
             {"multipart/form-data; boundary=xyz", body, false},  // boundaries are case-sensitive
             {"multipart/form-data", body, false},
             {"multipart/form-data; boundary=XyZ", body.substr(0, body.size() - 2), false},
             {"multipart/form-data; boundary=XyZ", "garbage", false},
         }) {
        SCOPED_TRACE(c.content_type + " | " + c.body);
        EXPECT_EQ(MultipartBodyParses(c.content_type, c.body), c.parses);
    }
    // The server checks exactly the bodies that the parser would read as multipart form data.
    for (const auto& [type, multipart] : std::vector<std::pair<std::string, bool>>{
             {"Multipart/Form-Data; boundary=x", true},
             {"multipart/form-data", true},
             {"multipart/x+form-data", true},  // a suffix names the type here too
             {"multipart/form-data ; boundary=x", false},
             {"multipart/mixed; boundary=x", false},
             {"application/json", false}}) {
        SCOPED_TRACE(type);
        // Only the type is judged: without a boundary this is still true, while
        // MultipartBodyParses is false for the same header.
        EXPECT_EQ(IsMultipartFormData(type), multipart);
    }
}

// Only direct children of the root are fields, so a Username that is the root or lies one level
// deeper sets nothing. Text inside a nested element is left out of the value. An empty element
// sets "", an absent one leaves "old". The reference &#x41; gives A, but &#x110000;, one past the
// last Unicode code point, fails. A DOCTYPE gives 400 even when it declares no entity.
TEST(ParseBody, XmlRules) {
    const std::string ct = "application/xml";
    runCases({
        {ct, "<r><Username>kim</Username><Password>x</Password></r>", 0, "kim", "x"},
        {ct, "<r><username>kim</username></r>", 0, "old"},  // names match with their case
        {ct, "<r><Username>a</Username><Username>c</Username></r>", 0, "c"},
        {ct, "<r><Username>a&amp;b&lt;&#x41;&#66;&quot;&apos;</Username></r>", 0, "a&b<AB\"'"},
        {ct, "<r><Username><![CDATA[<&x>]]></Username></r>", 0, "<&x>"},
        {ct, "<r><Username>a<i>skipped</i>c</Username></r>", 0, "ac"},
        {ct, "<r><x><Username>deep</Username></x></r>", 0, "old"},
        {ct, "<Username>root</Username>", 0, "old"},
        {ct, "<r><Username>  </Username></r>", 0, "  "},
        {ct, "<r><Username/></r>", 0, ""},
        {ct, "<r a=\"&amp;\"><Username>\xed\x95\x9c</Username></r>", 0, "한"},
        {ct,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- & --><?pi & ?>\n"
         "<r><Username>k</Username></r>\n",
         0, "k"},
        {ct, "<r><Username>a</Username><Password>b</r>", 400, "old"},
        {ct, "<r><Username>a</Username>", 400, "old"},
        {ct, "", 400, "old"},
        {ct, "kim", 400, "old"},
        {ct, "<a/><r><Username>two roots</Username></r>", 400, "old"},
        {ct, "text<r><Username>k</Username></r>", 400, "old"},
        {ct, "<r><Username>&e;</Username></r>", 400, "old"},
        {ct, "<r><Username>&#0;</Username></r>", 400, "old"},
        {ct, "<r><Username>&#x110000;</Username></r>", 400, "old"},
        {ct, "<r><Username>a & b</Username></r>", 400, "old"},
        {ct, "<r a=\"&e;\"><Username>k</Username></r>", 400, "old"},
        {ct, "<r><Username>a\0b</Username></r>"s, 400, "old"},
        {ct, "<!DOCTYPE r [<!ENTITY e \"boom\">]><r><Username>&e;</Username></r>", 400, "old"},
        {ct, "<!DOCTYPE r><r><Username>k</Username></r>", 400, "old"},
        {ct,
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<r><Username>&b;</Username></r>",
         400, "old"},
        {ct, "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r><Username>k</Username></r>", 400, "old"},
    });
}

}  // namespace
}  // namespace httpserver
