#pragma once

#include <QByteArray>
#include <QString>

// application/x-www-form-urlencoded serialisation of one value, as browsers
// do it: ASCII alphanumerics and "*-._" kept, space as "+", every other byte
// of the UTF-8 text as "%XX" in upper-case hexadecimal.
QByteArray formEncode(const QString &value);

// The same for a value that is UTF-8 already (a document's compact text),
// appended to `out`: no detour through UTF-16 and back.
void appendFormEncoded(QByteArray &out, const char *utf8, qsizetype size);
