#pragma once

#include <QObject>

// The codes the workers hand to the operator's window. The interface
// documents compare them as numbers, so the values are fixed; signals and
// properties carry them as int.
namespace StatusCodes {
Q_NAMESPACE

// The publication indicator.
enum class LinkStatus {
    // The cross: nothing published yet, a request that cannot go, or no
    // answer from the site.
    Failed = -1,
    // The warning sign: the site answered without taking the request.
    Refused = 0,
    // The tick: the site took the last request.
    Published = 1,
};
Q_ENUM_NS(LinkStatus)

// A popup's icon.
enum class PopupIcon {
    Error = -1,
    Warning = 0,
    Information = 1,
};
Q_ENUM_NS(PopupIcon)

} // namespace StatusCodes
