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
// its compact form. The pass only takes frames for which that follows from
// the bytes alone; for every other frame it declines, and the caller parses
// the frame with the library as before. It declines on:
// - anything the reader finds malformed, including invalid UTF-8 and a
//   surrogate escape that is not part of a pair;
// - a root that is neither an object nor an array, or nesting deeper than
//   MaxDepth;
// - members not in strictly increasing order of their keys, or a key that is
//   not ASCII (the library sorts members by key, and keeps the last of
//   members with one key);
// - a number that is not a plain integer literal of at most 15 digits (the
//   library rewrites the others: 1.0 as 1, -0 as 0, large ones as reals);
// - a string or key whose text begins with U+FEFF (the library drops that
//   mark in some forms of the string and keeps it in others);
// - a NUL byte in the frame outside a string escape.
// The scoring server writes its documents with sorted keys and whole
// numbers, so its documents take this path.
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
