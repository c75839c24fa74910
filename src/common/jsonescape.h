#pragma once

// The JSON library's escape of an ASCII character that cannot stand as it
// is in a string ('"', '\\' or a control character), written at `o`; returns
// the end of what was written.
inline char *writeJsonEscape(char *o, unsigned c)
{
    const auto lowerHex = [](unsigned u) { return char(u < 10 ? '0' + u : 'a' + u - 10); };
    *o++ = '\\';
    switch (c) {
    case '"':
        *o++ = '"';
        break;
    case '\\':
        *o++ = '\\';
        break;
    case 0x8:
        *o++ = 'b';
        break;
    case 0xc:
        *o++ = 'f';
        break;
    case 0xa:
        *o++ = 'n';
        break;
    case 0xd:
        *o++ = 'r';
        break;
    case 0x9:
        *o++ = 't';
        break;
    default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = lowerHex(c >> 4);
        *o++ = lowerHex(c & 0xf);
    }
    return o;
}
