#include "errortext.h"

QString standardErrorText(int errnoCode)
{
    // errno is the system's own code here.
    return qt_error_string(errnoCode);
}
