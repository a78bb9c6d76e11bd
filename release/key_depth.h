// How deep the manifest's dotted keys go, measured on its text before it is
// parsed.
#pragma once

#include "release_plan.h"

#include <QByteArray>

namespace release {

// toml++ descends once per part of a dotted key or table header, on the
// stack: a key of a few hundred thousand parts ends the process. No key of a
// manifest has more than two parts, so a longer one is refused before parsing.
constexpr int kMaxKeyParts = 32;

// Where the first key (or table header) of more than kMaxKeyParts dotted
// parts starts, or line 0 when there is none. Outside strings and comments,
// only a key joins more than a few words with dots (a float has one), so
// counting the dot-joined parts of every run of bare words and quoted
// strings finds them without parsing. Columns count characters, as toml++'s.
SourcePos tooDeepKey(const QByteArray &text);

} // namespace release
