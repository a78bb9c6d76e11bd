// A guard in front of toml++ for the TOML files the programs read (release
// manifests, policies): toml++ descends once per part of a dotted key or
// table header, on the stack, so a key of a few hundred thousand parts ends
// the process. No key of those files has more than two parts, so a longer
// one is refused before parsing.
#pragma once

#include <QByteArray>

namespace tomltext {

// Where a value stands in a TOML text (1-based, as TOML parsers count).
struct Position {
    int line = 0;
    int column = 0;
};

constexpr int kMaxKeyParts = 32;

// Where the first key (or table header) of more than kMaxKeyParts dotted
// parts starts, or line 0 when there is none.
Position tooDeepKey(const QByteArray &text);

} // namespace tomltext
