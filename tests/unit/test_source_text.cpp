// The words of a token run: each event the token layer tells, rendered as
// the plain lines of image_signer's transcript, byte for byte.
#include "console_sink.h"
#include "source_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using imagelib::TokenEvent;
using Event = imagelib::TokenEvent::Kind;

namespace {

// The bytes the console shows for the event.
std::string shown(const TokenEvent &event)
{
    // Capturing must start before the event is printed and end with GetCapturedStdout, as
    // googletest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    cli::printTokenEvent(event, cli::consoleSink());
    return testing::internal::GetCapturedStdout();
}

// Fills in just the fields a case names and leaves the rest at their defaults. With no fill the
// std::function is empty, and calling it would throw, hence the check.
TokenEvent event(Event kind, const std::function<void(TokenEvent &)> &fill = {})
{
    TokenEvent e;
    e.kind = kind;
    if (fill)
        fill(e);
    return e;
}

// A blank-padded record field with a byte that is not UTF-8: shown as it is.
const QByteArray kPadded = QByteArray("Caf\xe9", 4) + QByteArray(28, ' ');

} // namespace

// Compares whole outputs, so blanks, line breaks and the spelling of each label are part of what
// is fixed here.
TEST(TokenText, EachEventIsShownByteForByte)
{
    const struct {
        const char *name;
        TokenEvent event;
        std::string bytes;
    } cases[] = {
        {"module not loaded", event(Event::ModuleNotLoaded, [](TokenEvent &e) {
             // The lone byte e9 is not valid UTF-8; decoding the path on its way out would replace
             // it and break the match.
             e.modulePath = QByteArray("/opt/m\xe9.so");
             e.loaderReason = "cannot open shared object file";
         }),
         "Error loading pkcs#11 module : /opt/m\xe9.so\nError : cannot open shared object file\n"},
        {"failed call names its code",
         event(Event::Failed, [](TokenEvent &e) {
             // The code of the failed call is shown in place of the sentence, so "C_Login failed"
             // must not appear in the output.
             e.status = imagelib::Status::failedCall(imagelib::FailureKind::Pin, "C_Login failed", "C_Login",
                                                     "CKR_PIN_INCORRECT");
         }),
         "Error: CKR_PIN_INCORRECT\n"},
        {"refusal", event(Event::Failed, [](TokenEvent &e) {
             // No call or code is given here, so the sentence itself follows the prefix.
             e.status = imagelib::Status::fail(imagelib::FailureKind::Token, "no public key object with ID 0x1 found");
         }),
         "Error: no public key object with ID 0x1 found\n"},
        {"bare refusal", event(Event::Failed, [](TokenEvent &e) {
             // Bare wording drops the "Error: " prefix but keeps the line break.
             e.status = imagelib::Status::fail(imagelib::FailureKind::Token, "No available slots")
                            .withWording(imagelib::Wording::Bare);
         }),
         "No available slots\n"},
        {"signing call", event(Event::SigningCallFailed, [](TokenEvent &e) {
             // The line names the step as given, SignInit, and not the call name C_SignInit held
             // in the status.
             e.step = "SignInit";
             e.status = imagelib::Status::failedCall(imagelib::FailureKind::Token, "C_SignInit failed", "C_SignInit",
                                                     "CKR_KEY_FUNCTION_NOT_PERMITTED");
         }),
         "Error: SignInit - CKR_KEY_FUNCTION_NOT_PERMITTED\n"},
        {"initialize", event(Event::InitializeFailed), "Initialize PKCS#11 library failed\n"},
        {"function list", event(Event::FunctionListFailed), "Get functions from PKCS#11 library failed\n"},
        {"library", event(Event::LibraryFound, [](TokenEvent &e) {
             // kPadded is 4 + 28 = 32 bytes, and its trailing blanks must reach the output
             // untrimmed. Each version pair is printed as major, dot, minor: {3, 14} gives 3.14.
             e.description.library = {kPadded, "Module", {3, 14}, {2, 40}};
         }),
         "+++ PKCS#11 interface +++\n\nLibrary Info: \n"
         "   Manufacturer ID    : " + kPadded.toStdString() + "\n"
         "   Library Description: Module\n"
         "   Library Version    : 3.14\n"
         "   CryptoKi Version   : 2.40\n"},
        {"slot count", event(Event::SlotsCounted, [](TokenEvent &e) { e.description.slotCount = 4096; }),
         "   Slots number       : 4096\n"},
        {"slot", event(Event::SlotFound, [](TokenEvent &e) {
             // Version parts are printed as plain numbers without padding: {0, 9} gives 0.9 and
             // not 0.09, and 255 must not come out as a character.
             e.description.slot = {7, "Maker", kPadded, {0, 9}, {255, 0}};
         }),
         "\nSlot Info:\n"
         "   Slot index       : 7\n"
         "   Manufacturer ID  : Maker\n"
         "   Description      : " + kPadded.toStdString() + "\n"
         "   Hardware version : 0.9\n"
         "   Firmware version : 255.0\n"},
        {"token", event(Event::TokenFound, [](TokenEvent &e) {
             // 4294967295 is the largest unsigned 32-bit value and would turn negative if it
             // passed through a signed 32-bit integer. The serial number is text, so 0042 keeps
             // its zeros.
             e.description.token = {"Maker", kPadded, "M1", "0042", 4, 4294967295ul, {1, 0}, {2, 20}};
         }),
         " \nToken Info:\n"
         "   Manufacturer ID  : Maker\n"
         "   Label            : " + kPadded.toStdString() + "\n"
         "   Model            : M1\n"
         "   Serial number    : 0042\n"
         "   PIN min lenght   : 4\n"
         "   PIN max lenght   : 4294967295\n"
         "   Hardware version : 1.0\n"
         "   Firmware version : 2.20\n"},
        {"public key search", event(Event::PublicKeySearch), "\nPublic key search object : \n"},
        {"key searched", event(Event::KeySearched, [](TokenEvent &e) { e.keyId = "1a"; }), "   ID      : 0x1a\n"},
        {"key object", event(Event::KeyObjectFound, [](TokenEvent &e) {
             // The explicit lengths count bytes, not characters: the accented letter takes two of
             // the label's five. The subject is raw binary and is written as it is, with no hex
             // form.
             e.object = {QByteArray("fw \xc3\xa9", 5), QByteArray("\x30\x0b\xff", 3)};
         }),
         "   Label   : fw \xc3\xa9\n   Subject : \x30\x0b\xff\n"},
        {"key object without label or subject", event(Event::KeyObjectFound),
         "   Label   : -\n   Subject : -\n"},
        {"usable", event(Event::KeyObjectUsable), "   State   : OK\n"},
        {"signing", event(Event::Signing, [](TokenEvent &e) { e.keyId = "1234"; }),
         "Signing...\nPrivate key search object : \n   ID      : 0x1234\n"},
        {"verifying", event(Event::Verifying, [](TokenEvent &e) { e.keyId = "1234"; }),
         "\nVerifying...\nPublic key search object : \n   ID      : 0x1234\n"},
        {"not confirmed", event(Event::VerificationFailed), "Signature verification failed\n"},
        {"named key", event(Event::NamedKeyChosen, [](TokenEvent &e) {
             // The name is held as a QString, so unlike the byte fields it has to be encoded as
             // UTF-8 again when shown.
             e.keyName = QString::fromUtf8("\"fw \xc3\xa9\" (ID 0x04) of token \"t\"");
             // The position is printed as given, with nothing added: 5 of 8 appears as "5 of 8".
             e.position = 5;
             e.keyCount = 8;
         }),
         "PKCS#11 key: \"fw \xc3\xa9\" (ID 0x04) of token \"t\", public key 5 of 8\n"},
    };
    for (const auto &c : cases) {
        // Names the case in a failure message; with EXPECT_EQ the loop goes on, so one wrong text
        // does not hide the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.event), c.bytes);
    }
}

// The printer a front end gives the token layer says each event as it comes.
TEST(TokenText, ThePrinterSaysEachEventOnItsSink)
{
    // Declared before the observer, so it is destroyed after it and stays valid for as long as the
    // observer can write to it.
    imagelib::CollectingSink sink;
    const imagelib::TokenObserver observer = cli::sourcePrinter(sink);
    // Two events through one observer show that their texts are joined in order, with nothing
    // added between them. The one-digit ID stays 0x2, without a leading zero.
    observer(event(Event::Signing, [](TokenEvent &e) { e.keyId = "2"; }));
    observer(event(Event::KeyObjectUsable));
    EXPECT_EQ(sink.text(), "Signing...\nPrivate key search object : \n   ID      : 0x2\n   State   : OK\n");
}
