// The outcome of a library call: success, or the facts of a failure. The
// library never words a failure for the console: it says what kind of
// failure it was, which call failed and why (the call's own answer), what it
// was about, and one sentence. The front ends (common/cli/status_text.h)
// put the error prefix ("Error" and a colon) before it, the colour and the line break after it.
#pragma once

#include "message_sink.h"

#include <QString>

#include <utility>
#include <vector>

namespace imagelib {

// What went wrong, for a caller that acts on it (a PIN asked again, a
// password refused, an exit status) without reading the sentence.
enum class FailureKind {
    None,        // success
    Usage,       // an option or setting refused before anything was done
    Input,       // a file to read: missing, unreadable, not what it should be
    Output,      // a file or folder to write
    Key,         // a key: unreadable, of the wrong curve, not matching
    Password,    // a private key's password was not accepted
    Pin,         // a token refused its PIN (CKR_PIN_*)
    Token,       // a PKCS#11 module, slot, token or object
    Provider,    // an OpenSSL provider, or a key kept by one (a TPM)
    Command,     // a signing command
    Signature,   // a signature not made, or one that does not verify
    Image,       // an image that is not well formed or fails a check
    Policy,      // a policy refused the image
    Log,         // the signing log
    Interrupted, // a signal ended the run
    Internal,    // a library or system call failed for none of the above
};

// How a console shows the sentence of a failure.
enum class Wording {
    Error, // the error prefix, the sentence and a line break, as an error message
    Bare,  // the sentence and a line break, as an error message (a text without the prefix)
};

struct Status {
    bool ok = true;
    FailureKind kind = FailureKind::None;
    // One sentence: no error prefix before it, no line break after it. Blanks
    // the programs have always printed before the line break stay.
    QString sentence;
    // A line of advice the console shows under the sentence, in the same
    // message ("Try to use only 1 key ."); empty for none.
    QString hint;
    Wording wording = Wording::Error;
    // The call that failed ("C_Login", "EVP_DigestSignFinal"), when one did.
    QString call;
    // What that call answered ("CKR_PIN_INCORRECT", OpenSSL's reason). Set
    // only when the sentence does not carry it already.
    QString cause;
    // What the failure is about: a path, a key set, a field.
    QString subject;
    // showHelp asks a console front end to print its help after the reason.
    bool showHelp = false;
    // A reason told in several messages of their own kinds (each printed as
    // one, in its colour), in place of the sentence.
    std::vector<Message> messages;
    // A failure the backend's own lines on the sink (a token's transcript)
    // have shown whole: a console prints nothing more, a report takes the
    // cause.
    bool shown = false;

    static Status success() { return {}; }
    static Status fail(FailureKind kind, QString sentence, QString subject = QString())
    {
        Status s;
        s.ok = false;
        s.kind = kind;
        s.sentence = std::move(sentence);
        s.subject = std::move(subject);
        return s;
    }
    // A failed call and what it answered.
    static Status failedCall(FailureKind kind, QString sentence, QString call, QString cause)
    {
        Status s = fail(kind, std::move(sentence));
        s.call = std::move(call);
        s.cause = std::move(cause);
        return s;
    }
    // The same failure told in several messages (each shown as one, in its
    // colour); sentence, when given, is its one-line form for a report.
    static Status toldIn(FailureKind kind, std::vector<Message> told, QString sentence = QString())
    {
        Status s = fail(kind, std::move(sentence));
        s.messages = std::move(told);
        return s;
    }
    Status withCause(QString text) const { return with(&Status::cause, std::move(text)); }
    Status withHelp() const { return with(&Status::showHelp, true); }
    // The call that failed, for a sentence that carries its answer already.
    Status withCall(QString name) const { return with(&Status::call, std::move(name)); }
    Status withHint(QString text) const { return with(&Status::hint, std::move(text)); }
    Status withWording(Wording w) const { return with(&Status::wording, w); }
    Status withSubject(QString text) const { return with(&Status::subject, std::move(text)); }
    // Every message of the reason, in order: its own messages, or its
    // sentence as one error message (an error sentence, or for Wording::Bare
    // the sentence and its line break), the hint in the same message on a
    // line of its own.
    std::vector<Message> told() const;
    // The reason in one line, for a report: the sentence and its hint (or
    // each message without its line breaks), "; " between them, then the
    // call and its cause when the sentence does not carry them.
    QString oneLine() const;
    explicit operator bool() const { return ok; }

private:
    // A copy with one fact set.
    template <typename T>
    Status with(T Status::*field, T value) const
    {
        Status s = *this;
        s.*field = std::move(value);
        return s;
    }
};

} // namespace imagelib
