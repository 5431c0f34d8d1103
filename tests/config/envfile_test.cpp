/*
 * Feeds whole file texts to ParseEnvFile and compares the assignments it returns, or the empty
 * optional that marks a malformed file. One table serves two tests, first as written and then with
 * each LF turned into CRLF, so a row without a CR of its own is checked under both line ends. The
 * last test builds its texts at run time to show that the growth caused by references is limited
 * over the file as a whole.
 */
#include "config/envfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace config {
namespace {

// The views point at string literals, which live as long as the program. An empty EnvAssignments
// is a good file without settings and differs from nullopt.
struct Case {
    std::string_view label;
    std::string_view text;
    std::optional<EnvAssignments> want;  // nullopt: the file is malformed
};

const std::optional<EnvAssignments> kMalformed = std::nullopt;

// U+00A0 and U+0085 as they appear in the file's bytes.
#define NBSP "\xC2\xA0"
// Macros rather than constants, so the compiler can join them with neighbouring literals. The
// separate pieces also end the hex escape: written as one literal, \xA0 followed by A would be
// read as the longer escape \xA0A.
#define NEL "\xC2\x85"

// After an unquoted value has begun, the last # that follows a blank starts the comment: "a # b #
// c" keeps "a # b", while "#x" is a value. References see only earlier lines of the file, so B=$A
// before A=x gives an empty B. A name without a separator is let pass on the last line but spoils
// the file anywhere else.
const Case kCases[] = {
    {"comment after blank", "KEY=abc # note", EnvAssignments{{"KEY", "abc"}}},
    {"hash inside word", "KEY=abc#note", EnvAssignments{{"KEY", "abc#note"}}},
    {"last comment wins", "KEY=a # b # c", EnvAssignments{{"KEY", "a # b"}}},
    {"hash opens value", "A=#x\nB= #y", EnvAssignments{{"A", "#x"}, {"B", "#y"}}},
    {"colon separator", "KEY: value", EnvAssignments{{"KEY", "value"}}},
    {"export prefix", "export KEY=value", EnvAssignments{{"KEY", "value"}}},
    {"export glued to name", "exportKEY=value", EnvAssignments{{"exportKEY", "value"}}},
    {"export as a name", "export=1", EnvAssignments{{"export", "1"}}},
    {"blanks in and after name", "  MY KEY \t= v  \n", EnvAssignments{{"MY KEY", "v"}}},
    {"empty values", "A=\nB=   \nC=''", EnvAssignments{{"A", ""}, {"B", ""}, {"C", ""}}},
    {"comments and blank lines", "# head\n\n\t# indented\nA=1\n  \n# tail",
     EnvAssignments{{"A", "1"}}},
    {"expand both forms", "A=x\nB=${A}-$A", EnvAssignments{{"A", "x"}, {"B", "x-x"}}},
    {"unknown reference", "B=$HOME", EnvAssignments{{"B", ""}}},
    {"reference to file's own", "HOME=/h\nB=$HOME/x",
     EnvAssignments{{"HOME", "/h"}, {"B", "/h/x"}}},
    {"later assignment unseen", "B=$A\nA=x", EnvAssignments{{"B", ""}, {"A", "x"}}},
    {"latest earlier value", "A=1\nB=$A\nA=2", EnvAssignments{{"A", "2"}, {"B", "1"}}},
    {"no expansion in single quotes", "A=x\nB='$A'", EnvAssignments{{"A", "x"}, {"B", "$A"}}},
    {"escaped dollar double", "A=x\nB=\"\\$A\"", EnvAssignments{{"A", "x"}, {"B", "$A"}}},
    {"escaped dollar unquoted", "A=x\nB=a\\b\\$A$A", EnvAssignments{{"A", "x"}, {"B", "a\\b$Ax"}}},
    {"dollar not a reference", "B=$a $ ${A ${} $(echo hi) ${a}",
     EnvAssignments{{"B", "$a $ ${A ${} $(echo hi) ${a}"}}},
    {"double quotes newline", "B=\"line1\\nline2\"", EnvAssignments{{"B", "line1\nline2"}}},
    {"single quotes keep backslash", "B='line1\\nline2'", EnvAssignments{{"B", "line1\\nline2"}}},
    {"double quote escapes", "B=\"q\\\"t\\\\b\\tz\\r\"", EnvAssignments{{"B", "q\"t\\btz\r"}}},
    {"single quote escaped quote", "B='it\\'s'", EnvAssignments{{"B", "it\\'s"}}},
    {"quotes across lines", "A=\"l1\nl2 $X\"\nB='m1\nm2'\nC=3",
     EnvAssignments{{"A", "l1\nl2 "}, {"B", "m1\nm2"}, {"C", "3"}}},
    {"comment after quote", "A=\"x # y\"  # c\nB='z'#c",
     EnvAssignments{{"A", "x # y"}, {"B", "z"}}},
    {"blanks kept in quotes", "A=\"  x  \"", EnvAssignments{{"A", "  x  "}}},
    {"last assignment wins", "A=1\nB=2\nA=3", EnvAssignments{{"A", "3"}, {"B", "2"}}},
    {"bare name on last line", "A=1\nword", EnvAssignments{{"A", "1"}}},
    {"lone CR ends value", "A=x\rB=y", EnvAssignments{{"A", "x"}, {"B", "y"}}},
    {"CRLF read as LF", "A=x\r\nB=\"p\r\nq\"\r\n", EnvAssignments{{"A", "x"}, {"B", "p\nq"}}},
    {"unicode blanks", NBSP "A" NBSP "=" NBSP "x" NEL NBSP "#" NBSP "c\nB=" NEL "y" NBSP,
     EnvAssignments{{"A", "x"}, {"B", "y"}}},
    {"empty file", "", EnvAssignments{}},
    {"unclosed double quote", "A=1\nB=\"open\nC=2", kMalformed},
    {"unclosed single quote", "A=1\nB='open", kMalformed},
    {"escaped closing quote", "A=\"x\\\"", kMalformed},
    {"text after closing quote", "A=1\nB=\"x\" y", kMalformed},
    {"dash in name", "A=1\nKEY-1=x", kMalformed},
    {"word line then more", "A=1\nword\nB=2", kMalformed},
    {"export then line break", "export \nA=1", kMalformed},
    {"empty name", "A=1\n=x", kMalformed},
    {"byte-order mark",
     "\xEF\xBB\xBF"
     "A=1",
     kMalformed},
    {"non-ASCII name", "A=1\nN\xC3\xA4ME=x", kMalformed},
};

// The row with B=$HOME wants an empty B, so a parser that looked at the environment would return
// /from/process and fail.
TEST(ParseEnvFileTest, Cases) {
    // The file must never see the process environment; make sure there is something to leak.
    ::setenv("HOME", "/from/process", 1);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ParseEnvFile(c.text), c.want);
    }
}

// Windows line ends must read exactly like Unix ones, quoted line breaks included.
TEST(ParseEnvFileTest, CrLfReadsAsLf) {
    for (const Case& c : kCases) {
        // Such rows already test CR themselves; converting them would turn an existing CRLF into
        // CR CR LF, a different text.
        if (c.text.find('\r') != std::string_view::npos) continue;
        SCOPED_TRACE(c.label);
        std::string crlf;
        // The expected values stay unchanged, so a line break inside quotes must come back as a
        // bare LF even though the input now holds two bytes there.
        for (char ch : c.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(ParseEnvFile(crlf), c.want);
    }
}

// Each line may double the one before; the file must be refused long before memory runs out.
TEST(ParseEnvFileTest, ReferencesAreBoundedOverTheFile) {
    // 524288 bytes. One reference to it is accepted, while three, 1572864 bytes, are too many.
    const std::string half(std::size_t{1} << 19, 'x');
    const std::string head = "A=" + half + "\n";
    EXPECT_EQ(ParseEnvFile(head + "B=$A"), (EnvAssignments{{"A", half}, {"B", half}}));
    EXPECT_EQ(ParseEnvFile(head + "B=$A$A$A"), kMalformed);
    // Each line here expands no more than the accepted one above; only their sum is too large. The
    // total must therefore be carried from line to line, for quoted, bare and braced references
    // alike.
    EXPECT_EQ(ParseEnvFile(head + "B=$A\nC=\"$A\"\nD=${A}"), kMalformed);

    std::string doubling = "A=xxxxxxxxxxxxxxxx\n";
    // Starting from 16 bytes, 64 doublings would need 2 to the power of 68 bytes, so the test can
    // finish only if the limit stops the expansion on the way and not after the last line.
    for (int i = 0; i < 64; ++i) doubling += "A=$A$A\n";
    EXPECT_EQ(ParseEnvFile(doubling), kMalformed);
}

}  // namespace
}  // namespace config
