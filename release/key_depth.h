// How deep the manifest's dotted keys go, measured on its text before it is
// parsed.
#pragma once

#include "release_plan.h"
#include "toml_depth.h"

#include <QByteArray>

namespace release {

// No key of a manifest has more than two parts (see toml_depth.h).
constexpr int kMaxKeyParts = tomltext::kMaxKeyParts;

// Where the first key (or table header) of more than kMaxKeyParts dotted
// parts starts, or line 0 when there is none. Outside strings and comments,
// only a key joins more than a few words with dots (a float has one), so
// counting the dot-joined parts of every run of bare words and quoted
// strings finds them without parsing. Columns count characters, as toml++'s.
SourcePos tooDeepKey(const QByteArray &text);

} // namespace release
