#pragma once

#include <QByteArray>
#include <QString>

// The compact text of a frame and its "dataType", straight from the frame's
// bytes: one validating pass of a streaming JSON reader, with no document
// tree, no UTF-16 strings and no second writing pass. On an event's
// documents this is several times cheaper than the JSON library's parse and
// writing, which were most of what a document cost the link's thread.
//
// The text is byte for byte what the JSON library writes for the frame in
// its compact form. Members come in any order: each object's members are
// put in the library's order of keys (the order of their code points) once
// the object ends. A number is written as the library writes the value its
// parser reads from the number's text (1.0 as 1, -0 as 0, an exponent
// written out), found with the library's own conversions. The pass only
// takes frames for which that follows from the bytes alone; for every other
// frame it declines, and the caller parses the frame with the library as
// before. It declines on:
// - anything the reader finds malformed, including invalid UTF-8 and a
//   surrogate escape that is not part of a pair;
// - a root that is neither an object nor an array, or nesting deeper than
//   MaxDepth;
// - two members of one object with the same key (Qt 6 keeps the last; Qt 5
//   keeps either, as its unstable sort happens to leave them);
// - an object with one key holding a character past U+FFFF and one holding
//   a character of U+E000 to U+FFFF (the library orders such keys by code
//   points or by UTF-16 units, depending on whether they were escaped);
// - a number the library's parser rejects (its magnitude beyond the
//   doubles, or one that only rounds to 0);
// - a string or key whose text begins with U+FEFF (the library drops that
//   mark in some forms of the string and keeps it in others);
// - a NUL byte in the frame outside a string escape.
// A scoring server's serializer writes members in the order its program
// declares them, decimal scores and, now and then, indented documents: all
// of them take this path.
struct CompactText
{
    QByteArray text;
    // The root object's "dataType" when it is a string; empty otherwise.
    QString dataType;
};

namespace CompactTextLimits {
// Well within the library's own nesting limit.
constexpr int MaxDepth = 256;
} // namespace CompactTextLimits

// True with `out` filled when the frame takes this path; false, with `out`
// unspecified, when the library must parse it.
bool compactTextFromFrame(const QByteArray &frame, CompactText *out);
