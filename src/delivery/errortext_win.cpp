#include "errortext.h"

#include <cstring>

QString standardErrorText(int errnoCode)
{
    // The C runtime's words: Windows' own codes mean other things.
    return QString::fromLocal8Bit(std::strerror(errnoCode));
}
