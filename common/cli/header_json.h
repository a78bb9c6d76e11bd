// An image header as a JSON object, its fields by name (numbers as numbers,
// byte fields as lower-case hex), as image_verifier and image_signer's dump
// report it. The raw fields that the reports also give as facts keep the
// vocabulary's raw names: "header_version_field" (0x00010000, 0x00020000)
// and "algorithm_code" (1, 2).
#pragma once

#include "image_reader.h"

#include <QJsonObject>

namespace program {

// Empty when the image has no parsed base header.
QJsonObject headerJson(const image::ParsedImage &p);

} // namespace program
