// An image header as a JSON object, its fields by name (numbers as numbers,
// byte fields as lower-case hex), as image_verifier and image_signer's dump
// report it.
#pragma once

#include "image_reader.h"

#include <QJsonObject>

namespace program {

// Empty when the image has no parsed base header.
QJsonObject headerJson(const image::ParsedImage &p);

} // namespace program
