#include "secret_buffer.h"

#include "crypto.h"

#include <utility>

namespace imagelib {

Secret::Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_ = QByteArray();
}

Secret &Secret::operator=(Secret &&other) noexcept
{
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_ = QByteArray();
    }
    return *this;
}

void Secret::take(QByteArray &bytes)
{
    copy(bytes);
    wipe(bytes);
}

void Secret::copy(const QByteArray &bytes)
{
    clear();
    // constData() keeps the caller's buffer unshared: wiping one never
    // reaches the other.
    bytes_ = QByteArray(bytes.constData(), bytes.size());
}

void Secret::clear()
{
    wipe(bytes_);
}

} // namespace imagelib
