#include "cloud.h"

Cloud::Cloud() = default;

Cloud::~Cloud() = default;

void Cloud::postJsonDoc(QJsonDocument jsonDoc)
{
    Q_UNUSED(jsonDoc)
}
