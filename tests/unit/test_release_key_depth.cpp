// The depth of a manifest's dotted keys, found on its text before toml++
// parses it: only words and strings joined by dots count, wherever the key
// stands, and nothing inside a string or a comment does.
#include "key_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string parts(int n, const std::string &part = "a", const std::string &dot = ".")
{
    std::string key = part;
    for (int i = 1; i < n; ++i)
        key += dot + part;
    return key;
}

struct DepthCase {
    const char *name;
    std::string text;
    int line;   // where the deep key starts; 0: none is too deep
    int column;
};

class KeyDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(KeyDepth, FindsTheFirstKeyOfTooManyParts)
{
    const DepthCase &c = GetParam();
    const release::SourcePos at = release::tooDeepKey(QByteArray::fromStdString(c.text));
    EXPECT_EQ(at.line, c.line);
    EXPECT_EQ(at.column, c.column);
}

const int kMax = release::kMaxKeyParts;

INSTANTIATE_TEST_SUITE_P(
    Manifests, KeyDepth,
    testing::Values(
        DepthCase {"AsManyPartsAsAllowed", parts(kMax) + " = 1\n", 0, 0},
        DepthCase {"OnePartTooMany", "x = 1\n  " + parts(kMax + 1) + " = 1\n", 2, 3},
        // Spaces around the dots and quoted parts join a key as bare words do.
        DepthCase {"QuotedPartsWithSpaces", "[[" + parts(kMax + 1, "'a'", " . ") + "]]\n", 1, 3},
        DepthCase {"MixedQuotes", "t = { " + parts(kMax + 1, "\"a\\\"b\"", ".") + " = 1 }\n", 1, 7},
        // Columns count characters, not bytes.
        DepthCase {"AfterTwoByteCharacters", "s = \"\xc3\xa9\xc3\xa9\"; " + parts(kMax + 1) + " = 1\n", 1, 11},
        // Dots inside values and comments are no key's.
        DepthCase {"DotsInAString", "v = \"" + parts(200) + "\"\n", 0, 0},
        DepthCase {"DotsInALiteralString", "v = '" + parts(200) + "'\n", 0, 0},
        DepthCase {"DotsInAMultiLineString", "v = \"\"\"\n" + parts(200) + "\n\"\"\"\n", 0, 0},
        DepthCase {"DotsInAComment", "# " + parts(200) + "\nx = 1\n", 0, 0},
        DepthCase {"FloatsInAnArray", "v = [" + parts(100, "1.5", ", ") + "]\n", 0, 0},
        // A run ends where something else than a dot follows a part.
        DepthCase {"RunsBrokenByEquals", parts(kMax) + " = " + parts(kMax) + "\n", 0, 0},
        DepthCase {"RunsBrokenByLines", parts(kMax) + "\n" + parts(kMax) + "\n", 0, 0}),
    [](const testing::TestParamInfo<DepthCase> &info) { return std::string(info.param.name); });

} // namespace
