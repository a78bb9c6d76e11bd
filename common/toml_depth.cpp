#include "toml_depth.h"

namespace tomltext {

// Outside strings and comments, only a key joins more than a few words with
// dots (a float has one), so counting the dot-joined parts of every run of
// bare words and quoted strings finds them without parsing. Columns count
// characters, as toml++'s.
Position tooDeepKey(const QByteArray &text)
{
    const char *p = text.constData();
    const char *const end = p + text.size();
    int line = 1;
    int column = 1;
    int parts = 0;          // of the run so far
    bool afterPart = false; // a word or string ended the run; a dot may follow
    Position start;
    const auto advance = [&](const char *&q) {
        if (*q == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
            ++column;
        }
        ++q;
    };
    const auto isBare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    // A word or string: the next part of the run after a dot, else a new run.
    const auto part = [&](Position at) {
        if (afterPart || parts == 0) {
            parts = 0;
            start = at;
        }
        ++parts;
        afterPart = true;
        return parts > kMaxKeyParts;
    };
    while (p < end) {
        const char c = *p;
        const Position at{line, column};
        if (c == '#') {
            while (p < end && *p != '\n')
                advance(p);
            parts = 0;
            afterPart = false;
        } else if (c == '"' || c == '\'') {
            const bool multi = end - p >= 3 && p[1] == c && p[2] == c;
            const int quotes = multi ? 3 : 1;
            for (int i = 0; i < quotes; ++i)
                advance(p);
            while (p < end) {
                if (c == '"' && *p == '\\' && p + 1 < end) {
                    advance(p);
                    advance(p);
                    continue;
                }
                if (*p == c && (!multi || (end - p >= 3 && p[1] == c && p[2] == c)))
                    break;
                if (!multi && *p == '\n')
                    break; // unterminated: toml++ says so
                advance(p);
            }
            for (int i = 0; i < quotes && p < end && *p == c; ++i)
                advance(p);
            if (part(at))
                return start;
        } else if (isBare(c)) {
            while (p < end && isBare(*p))
                advance(p);
            if (part(at))
                return start;
        } else if (c == '.') {
            advance(p);
            if (!afterPart)
                parts = 0;
            afterPart = false;
        } else if (c == ' ' || c == '\t') {
            advance(p);
        } else {
            advance(p);
            parts = 0;
            afterPart = false;
        }
    }
    return {};
}

} // namespace tomltext
