// The anchor header's identifiers and the refusals of its writer; the
// values themselves are compiled and compared end to end.
#include "anchor_header.h"

#include <gtest/gtest.h>

namespace {

TEST(AnchorIdentifier, FromANameOrWhyNot)
{
    struct Case {
        const char *name;
        const char *identifier; // empty: refused
        const char *why;
    } cases[] = {
        {"rom", "ROM", ""},
        {"kms-2.boot", "KMS_2_BOOT", ""},
        {"_rom", "", "C reserves"}, // "_" then a capital once upper-cased
        {"_9", "_9", ""},
        {"__x", "", "C reserves"},
        {"9lives", "", "begins with a digit"},
        {"", "", "empty"},
        {"a b", "", "' ' is not"},
        {"r\u00f6m", "", "is not a letter"},
        {"a*/b", "", "'*' is not"},
    };
    for (const Case &c : cases) {
        QString why;
        const QString id = anchorheader::identifierFor(QString::fromUtf8(c.name), &why);
        const bool refused = *c.identifier == '\0';
        EXPECT_EQ(id.isEmpty(), refused) << c.name;
        if (refused)
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.name << ": " << why.toStdString();
        else
            EXPECT_EQ(id, QLatin1String(c.identifier)) << c.name;
    }
}

TEST(AnchorHeader, RefusesWhatWouldNotCompile)
{
    anchorheader::Anchor a;
    a.keySet = QStringLiteral("a");
    a.identifier = QStringLiteral("A");
    a.keys = 8;
    a.value = QByteArray(32, '\x11');
    EXPECT_FALSE(anchorheader::headerText({a}, QStringLiteral("x"), QStringLiteral("t")).isEmpty());

    anchorheader::Anchor words = a; // A_WORDS would be defined twice
    words.identifier = QStringLiteral("A_WORDS");
    anchorheader::Anchor shortValue = a;
    shortValue.value.chop(1);
    for (const QVector<anchorheader::Anchor> &set :
         {QVector<anchorheader::Anchor>{a, a}, QVector<anchorheader::Anchor>{a, words}, QVector<anchorheader::Anchor>{shortValue}})
        EXPECT_TRUE(anchorheader::headerText(set, QStringLiteral("x"), QStringLiteral("t")).isEmpty());
}

} // namespace
