// A password or PIN held in memory: one buffer of its own, never copied
// (move only), wiped when it is cleared or its holder goes. A program keeps
// each secret in one of these from where it reads it to where it is used.
#pragma once

#include <QByteArray>

namespace imagelib {

class Secret {
public:
    Secret() = default;
    ~Secret() { clear(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;

    // The bytes (UTF-8 for a typed password), for the call that uses them.
    const QByteArray &bytes() const { return bytes_; }
    bool isEmpty() const { return bytes_.isEmpty(); }
    // Takes the bytes over and wipes the caller's buffer.
    void take(QByteArray &bytes);
    // A copy of bytes in a buffer of its own; the caller's stays as it is.
    void copy(const QByteArray &bytes);
    void clear();

private:
    QByteArray bytes_;
};

} // namespace imagelib
