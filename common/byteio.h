// Little-endian writing and bounds-checked reading of binary layouts. Every
// image field is written through ByteWriter and read through ByteReader; no
// native struct is ever copied in or out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Writes into a caller-owned buffer of fixed size. A write outside the buffer
// is a programming error and throws std::out_of_range.
class ByteWriter {
public:
    ByteWriter(uint8_t *data, size_t size) : data_(data), size_(size) {}

    void le32(size_t offset, uint32_t value)
    {
        check(offset, 4);
        for (int i = 0; i < 4; ++i)
            data_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void bytes(size_t offset, const void *src, size_t length)
    {
        check(offset, length);
        const auto *s = static_cast<const uint8_t *>(src);
        for (size_t i = 0; i < length; ++i)
            data_[offset + i] = s[i];
    }
    void fill(size_t offset, size_t length, uint8_t value)
    {
        check(offset, length);
        for (size_t i = 0; i < length; ++i)
            data_[offset + i] = value;
    }
    void u8(size_t offset, uint8_t value) { fill(offset, 1, value); }
    size_t size() const { return size_; }

private:
    void check(size_t offset, size_t length) const
    {
        if (offset > size_ || length > size_ - offset)
            throw std::out_of_range("ByteWriter: write outside the buffer");
    }
    uint8_t *data_;
    size_t size_;
};

// Reads from a caller-owned buffer. Every access is checked; the first failed
// access is remembered with an explanation, later accesses return zeros, so a
// run of fields can be read and checked once.
class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Whether [offset, offset + length) lies inside the buffer (overflow-safe).
    bool has(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

    // Records "truncated image: <what> at 0x<offset> needs <length> bytes, file has 0x<size>"
    // and returns false when the range is outside the buffer.
    bool require(size_t offset, size_t length, const char *what)
    {
        if (has(offset, length))
            return true;
        if (error_.empty())
            error_ = "truncated image: " + std::string(what) + " at 0x" + hex(offset) + " needs " +
                     std::to_string(length) + " bytes, file has 0x" + hex(size_);
        return false;
    }

    uint32_t le32(size_t offset, const char *what = "field")
    {
        if (!require(offset, 4, what))
            return 0;
        return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
               static_cast<uint32_t>(data_[offset + 2]) << 16 | static_cast<uint32_t>(data_[offset + 3]) << 24;
    }
    uint8_t u8(size_t offset, const char *what = "field")
    {
        return require(offset, 1, what) ? data_[offset] : 0;
    }
    // Pointer to length bytes at offset, or nullptr (with the error recorded).
    const uint8_t *bytes(size_t offset, size_t length, const char *what = "field")
    {
        return require(offset, length, what) ? data_ + offset : nullptr;
    }

    // Records a format error of the caller's own (first error wins).
    void fail(const std::string &message)
    {
        if (error_.empty())
            error_ = message;
    }

    static std::string hex(size_t v)
    {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        do {
            s.insert(s.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        return s;
    }

private:
    const uint8_t *data_;
    size_t size_;
    std::string error_;
};
