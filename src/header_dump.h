// The header dump: prints the header of an image file and, for header
// version 2, its extension headers, in a fixed text layout on standard output.
// It checks nothing about the contents (magic, checksum, signature, hashes);
// it prints what the file holds. A file that cannot be read, or whose header
// cannot be parsed, gets what could be printed followed by one error line.
#pragma once

#include "message_sink.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// Dumps the image file at path. False when the file cannot be read or its
// header is incomplete or malformed (the caller then exits with status 1),
// after its error sentence is said on errors.
bool decode_file(const QString &path, imagelib::MessageSink &errors);

// The same for an image already in memory.
bool decode_image(const uint8_t *data, size_t size, imagelib::MessageSink &errors);
