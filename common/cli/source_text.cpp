/*
 * Turns the events of work with a PKCS#11 token into lines of text. sourcePrinter wraps a sink in
 * an observer that passes each event to printTokenEvent, which words most kinds itself, sends the
 * four describing kinds to describeLines and a general failure to failureLine. Nothing is
 * remembered between events, so the text comes out in the order in which the events arrive.
 */
#include "source_text.h"

using imagelib::TokenEvent;
using Event = imagelib::TokenEvent::Kind;

namespace cli {

namespace {

QByteArray number(unsigned long value)
{
    // unsigned long is 32 or 64 bits wide depending on the platform; the cast settles on one
    // overload for both.
    return QByteArray::number(static_cast<qulonglong>(value));
}

QByteArray version(const imagelib::TokenVersion &v)
{
    // Both parts are plain decimals without padding: 2 and 5 give "2.5", 2 and 40 give "2.40".
    return QByteArray::number(v.major) + '.' + QByteArray::number(v.minor);
}

// "   Label   : " / "   Subject : " followed by the attribute bytes, or "-".
void valueLine(imagelib::MessageSink &out, const char *heading, const QByteArray &value)
{
    out.line(QByteArray(heading) + (value.isEmpty() ? QByteArray("-") : value));
}

void keyIdLine(imagelib::MessageSink &out, const QString &keyId)
{
    // The prefix is put on here, so keyId has to come without one.
    out.line("   ID      : 0x" + keyId);
}

// A failure of the token: a failed call by its return code, a refusal by
// its sentence (with the error prefix unless it is worded bare).
void failureLine(imagelib::MessageSink &out, const imagelib::Status &failure)
{
    // Bare wording is tested first: such a failure shows its sentence even when it names a call.
    if (failure.wording == imagelib::Wording::Bare)
        out.line(failure.sentence);
    else
        out.errorLine(failure.call.isEmpty() ? failure.sentence : failure.cause);
}

void describeLines(const TokenEvent &event, imagelib::MessageSink &out)
{
    // One description type serves all four kinds, and each case reads only its own part of it:
    // library, slotCount, slot or token.
    const imagelib::TokenDescription &d = event.description;
    switch (event.kind) {
    case Event::LibraryFound:
        out.line("+++ PKCS#11 interface +++\n");
        out.line("Library Info: ");
        out.line("   Manufacturer ID    : " + d.library.manufacturerId);
        out.line("   Library Description: " + d.library.description);
        out.line("   Library Version    : " + version(d.library.libraryVersion));
        out.line("   CryptoKi Version   : " + version(d.library.cryptokiVersion));
        break;
    case Event::SlotsCounted:
        out.line("   Slots number       : " + QByteArray::number(static_cast<qulonglong>(d.slotCount)));
        break;
    case Event::SlotFound:
        out.line("\nSlot Info:");
        out.line("   Slot index       : " + number(d.slot.slotIndex));
        out.line("   Manufacturer ID  : " + d.slot.manufacturerId);
        out.line("   Description      : " + d.slot.description);
        out.line("   Hardware version : " + version(d.slot.hardwareVersion));
        out.line("   Firmware version : " + version(d.slot.firmwareVersion));
        break;
    case Event::TokenFound:
        out.line(" ");
        out.line("Token Info:");
        out.line("   Manufacturer ID  : " + d.token.manufacturerId);
        out.line("   Label            : " + d.token.label);
        out.line("   Model            : " + d.token.model);
        out.line("   Serial number    : " + d.token.serialNumber);
        out.line("   PIN min lenght   : " + number(d.token.minPinLength));
        out.line("   PIN max lenght   : " + number(d.token.maxPinLength));
        out.line("   Hardware version : " + version(d.token.hardwareVersion));
        out.line("   Firmware version : " + version(d.token.firmwareVersion));
        break;
    // printTokenEvent sends only the four kinds above; default stands for the rest of the enum.
    default:
        break;
    }
}

} // namespace

void printTokenEvent(const TokenEvent &event, imagelib::MessageSink &out)
{
    // There is no default here, so a compiler that warns about unhandled enum values can point out
    // a new kind. A kind without a case prints nothing.
    switch (event.kind) {
    case Event::ModuleNotLoaded:
        out.line("Error loading pkcs#11 module : " + event.modulePath);
        out.line("Error : " + event.loaderReason);
        break;
    case Event::InitializeFailed:
        out.line("Initialize PKCS#11 library failed");
        break;
    case Event::FunctionListFailed:
        out.line("Get functions from PKCS#11 library failed");
        break;
    case Event::Failed:
        failureLine(out, event.status);
        break;
    case Event::SigningCallFailed:
        // The step goes before the cause, so that the line tells which part of signing failed:
        // step "A" with cause "B" reads "A - B".
        out.errorLine(event.step + QStringLiteral(" - ") + event.status.cause);
        break;
    case Event::LibraryFound:
    case Event::SlotsCounted:
    case Event::SlotFound:
    case Event::TokenFound:
        describeLines(event, out);
        break;
    // A public key search is printed over several events: this heading, the ID from KeySearched,
    // label and subject from KeyObjectFound, and the state from KeyObjectUsable. An object without
    // a state line is one for which no KeyObjectUsable event came.
    case Event::PublicKeySearch:
        out.line("\nPublic key search object : ");
        break;
    case Event::KeySearched:
        keyIdLine(out, event.keyId);
        break;
    case Event::KeyObjectFound:
        valueLine(out, "   Label   : ", event.object.label);
        valueLine(out, "   Subject : ", event.object.subject);
        break;
    case Event::KeyObjectUsable:
        out.line("   State   : OK");
        break;
    // Unlike the public key search, signing and verifying carry the key ID in the same event, so
    // heading and ID are printed together.
    case Event::Signing:
        out.line("Signing...");
        out.line("Private key search object : ");
        keyIdLine(out, event.keyId);
        break;
    case Event::Verifying:
        out.line("\nVerifying...");
        out.line("Public key search object : ");
        keyIdLine(out, event.keyId);
        break;
    case Event::VerificationFailed:
        out.line("Signature verification failed");
        break;
    case Event::NamedKeyChosen:
        out.line(QStringLiteral("PKCS#11 key: %1, public key %2 of %3").arg(event.keyName).arg(event.position).arg(event.keyCount));
        break;
    }
}

imagelib::TokenObserver sourcePrinter(imagelib::MessageSink &out)
{
    // The observer holds the sink by reference, so the sink must outlive every copy of the
    // returned function.
    return [&out](const TokenEvent &event) { printTokenEvent(event, out); };
}

} // namespace cli
