// The console's words for a failure: the library gives a kind, a sentence
// and its facts; common/cli adds the "Error: ", the line break and the
// colour, byte for byte as the programs have always printed them.
#include "console_sink.h"
#include "crypto.h"
#include "deterministic_ecdsa.h"
#include "digest_signer.h"
#include "ec_crypto.h"
#include "external_command.h"
#include "image_layout.h"
#include "image_plan.h"
#include "messages.h"
#include "provider_keys.h"
#include "status_text.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using imagelib::FailureKind;
using imagelib::Message;
using imagelib::Status;
using imagelib::Wording;

std::string text(const Status &s)
{
    return cli::errorText(s).toStdString();
}

// What the console prints, colour on or off as asked.
template <typename F>
std::string printed(bool colour, F &&print)
{
    const char *was = std::getenv("NO_COLOR");
    const std::string saved = was ? was : "";
    setenv("NO_COLOR", colour ? "" : "1", 1);
    StdoutCapture capture;
    print();
    const std::string out = capture.finish();
    if (was)
        setenv("NO_COLOR", saved.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    return out;
}

TEST(StatusText, EachFormOfAFailureIsWordedAsTheProgramsPrintIt)
{
    imagelib::CollectingSink told;
    told.errorOpening("Reading Device file fails: ");
    told.say("/k.pem", MSG_ERROR);
    told.say("\n", MSG_ERROR);
    // A failure a backend's lines have shown already, as the token session
    // marks one: only its cause is left for a report.
    Status shown;
    shown.ok = false;
    shown.kind = FailureKind::Token;
    shown.shown = true;
    shown.cause = "C_Sign: CKR_DEVICE_ERROR";
    const struct {
        const char *name;
        Status status;
        const char *console;
        const char *oneLine;
    } cases[] = {
        {"sentence", Status::fail(FailureKind::Input, "reading binary file fails: a.bin", "a.bin"),
         "Error: reading binary file fails: a.bin\n", "reading binary file fails: a.bin"},
        {"trailing blank", Status::fail(FailureKind::Signature, "signing fails "), "Error: signing fails \n",
         "signing fails"},
        {"bare", Status::fail(FailureKind::Usage, "Authentication is mondatory for FSBL encryption ").withWording(Wording::Bare),
         "Authentication is mondatory for FSBL encryption \n", "Authentication is mondatory for FSBL encryption"},
        {"hint", Status::fail(FailureKind::Usage, "invalid -pubk command, for header version 1").withHint("Try to use only 1 key ."),
         "Error: invalid -pubk command, for header version 1\nTry to use only 1 key .\n",
         "invalid -pubk command, for header version 1; Try to use only 1 key ."},
        {"call and cause", Status::failedCall(FailureKind::Pin, "cannot log in to the token", "C_Login", "CKR_PIN_INCORRECT"),
         "Error: cannot log in to the token\n", "cannot log in to the token; C_Login: CKR_PIN_INCORRECT"},
        {"messages", Status::toldIn(FailureKind::Key, told.messages),
         "Error: Reading Device file fails: /k.pem\n", "Reading Device file fails:; /k.pem"},
        {"shown already", shown, "", "C_Sign: CKR_DEVICE_ERROR"},
        {"success", Status::success(), "", ""},
        // A failure with neither sentence nor messages tells nothing: no
        // text is made up for it.
        {"no words", Status::fail(FailureKind::Internal, QString()), "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.status), c.console);
        EXPECT_EQ(c.status.oneLine().toStdString(), c.oneLine);
        for (const Message &m : cli::errorMessages(c.status))
            EXPECT_EQ(m.kind, MSG_ERROR);
    }
    EXPECT_TRUE(Status::fail(FailureKind::Usage, "x").withHelp().showHelp);
}

// The console sink prints an error sentence as one coloured message, the
// same bytes as the whole text handed to MessageOut; a plain error line is
// written without colour.
TEST(StatusText, TheConsoleSinkPrintsTheSameBytesAsTheWholeText)
{
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "no colour");
        EXPECT_EQ(printed(colour, [] { cli::printError(Status::fail(FailureKind::Key, "unknown message digest ")); }),
                  printed(colour, [] { MessageOut("Error: unknown message digest \n", MSG_ERROR); }));
        EXPECT_EQ(printed(colour,
                          [] {
                              cli::consoleSink().errorOpening("Reading Device file fails: ");
                              cli::consoleSink().say("/k.pem", MSG_ERROR);
                          }),
                  printed(colour, [] {
                      MessageOut("Error: Reading Device file fails: ", MSG_ERROR);
                      MessageOut("/k.pem", MSG_ERROR);
                  }));
        EXPECT_EQ(printed(colour, [] { cli::consoleSink().errorLine("converting public Key to DER Format fails "); }),
                  "Error: converting public Key to DER Format fails \n");
    }
}

TEST(StatusText, LibraryFailuresCarryTheirKindAndCall)
{
    imagelib::CollectingSink sink;
    imagelib::ImageSettings v1;
    v1.numberOfKeys = 2;
    imagelib::ImagePlan plan;
    const Status twoKeys = imagelib::planImage(v1, sink, &plan);
    EXPECT_EQ(twoKeys.kind, FailureKind::Usage);
    EXPECT_TRUE(twoKeys.showHelp);
    EXPECT_EQ(text(twoKeys), "Error: invalid -pubk command, for header version 1\nTry to use only 1 key .\n");

    imagelib::ImageSettings fsbl;
    fsbl.headerVersion = 2;
    fsbl.optionFlags = layout::v2::kFlagFsblEncryption; // without authentication
    const Status noAuthentication = imagelib::planImage(fsbl, sink, &plan);
    EXPECT_EQ(noAuthentication.kind, FailureKind::Usage);
    EXPECT_EQ(text(noAuthentication), "Authentication is mondatory for FSBL encryption \n");

    EC_Crypto none(sink, 0);
    ossl::PKey key;
    const Status generated = none.KeyGen(key);
    EXPECT_EQ(generated.kind, FailureKind::Key);
    EXPECT_EQ(text(generated), "Error: generating a key pair fails: unsupported curve NID 0\n");

    Status why;
    EXPECT_EQ(imagelib::ProviderSet::load({"no-such-provider"}, &why), nullptr);
    EXPECT_EQ(why.kind, FailureKind::Provider);
    EXPECT_EQ(why.call, "OSSL_PROVIDER_load");
    EXPECT_EQ(text(why).rfind("Error: cannot load the OpenSSL provider no-such-provider: error:", 0), 0u) << text(why);

    const Status shortDigest = imagelib::signDigestDeterministically(nullptr, QByteArray(31, 'x'), nullptr);
    EXPECT_EQ(shortDigest.kind, FailureKind::Signature);
    EXPECT_EQ(text(shortDigest), "Error: deterministic signing needs a 32-byte digest\n");

    extcmd::Request request;
    request.command = QStringLiteral("exit 3");
    QByteArray output;
    const Status ran = extcmd::run(request, &output);
    EXPECT_EQ(ran.kind, FailureKind::Command);
    EXPECT_EQ(text(ran), "Error: the signing command exited with status 3\n");

    // A key file that is not there: the reason told in the messages the
    // crypto object said, one error line.
    imagelib::ErrorsApart out(sink);
    EC_Crypto ec(out, kNidPrime256v1);
    QByteArray xy;
    EXPECT_EQ(ec.GetPubKeyBin(QStringLiteral("/nonexistent/k.pem"), xy), -1);
    const Status unread = out.failure(FailureKind::Key);
    EXPECT_EQ(unread.kind, FailureKind::Key);
    EXPECT_EQ(text(unread), "Error: Reading Device file fails: /nonexistent/k.pem\nError: reading public key fails \n");
    EXPECT_EQ(unread.oneLine(), "Reading Device file fails:; /nonexistent/k.pem; reading public key fails");
}

} // namespace
